// The proxy the process environment names for a target: HTTPS_PROXY or
// HTTP_PROXY (upper case before lower case) and the exceptions of NO_PROXY.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy {

// HTTPS_PROXY for https (and wss) targets, HTTP_PROXY for http (and ws), none
// for other schemes or when NO_PROXY exempts the target. A value without
// "://" means http://. An error when the value is not a URL.
core::Result<std::optional<net::Url>> ProxyFromEnvironment(const net::Url& target);

namespace detail {

// Whether a NO_PROXY value exempts host (IPv6 without brackets) on port.
// Entries are separated by commas: "*" exempts everything; an IP address or a
// CIDR block matches addresses; "example.com" matches it and its subdomains,
// ".example.com" (or "*.example.com") only the subdomains; any entry may end
// in ":port" ("[v6]:port" for IPv6). localhost is exempt only when listed.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace detail
}  // namespace quenta::proxy
