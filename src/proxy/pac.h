// Proxy scripts: fetching one (http, https or file address), asking it for
// the proxy of a URL in the sandboxed helper, and reading its answer. Every
// lookup fetches and evaluates the script anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy {

// The proxy the script at scriptAddress names for inputURL: a URL, nothing
// for a direct connection, or why the lookup failed. The script sees
// "scheme://host[:port]" (no path, no query) and the bare host name. Fetching
// and evaluating together end within timing().pacDeadline.
core::Result<std::optional<net::Url>> LookupPAC(std::string_view scriptAddress, std::string_view inputURL);

namespace detail {

// The largest script accepted.
inline constexpr std::size_t kMaxScriptSize = 8u << 20;

// The first entry of a script's answer ("PROXY h:p; DIRECT" → //h:p): DIRECT,
// an empty entry or a single word give nothing; otherwise the entry's last
// word, with "//" in front when it has no "/", parsed as a URL.
core::Result<std::optional<net::Url>> parsePACReturn(std::string_view result);

// The script's text from an http, https (no proxy) or file address.
core::Result<std::string> fetchPACScript(std::string_view address, core::Clock::time_point deadline);

}  // namespace detail
}  // namespace quenta::proxy
