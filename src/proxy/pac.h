// Proxy scripts: fetching one (http, https or file address), asking it for
// the proxy of a URL in the sandboxed helper, and reading its answer.
// LookupPAC fetches and evaluates anew; the proxy manager fetches a script
// once and keeps its answers.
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

// The script's text from an http, https (never through a proxy) or file
// address, by deadline.
core::Result<std::string> FetchPACScript(std::string_view address, core::Clock::time_point deadline);

// The proxy script names for target, as LookupPAC, evaluating by deadline.
core::Result<std::optional<net::Url>> EvaluatePAC(std::string_view script, const net::Url& target,
                                                  core::Clock::time_point deadline);

namespace detail {

// The largest script accepted.
inline constexpr std::size_t kMaxScriptSize = 8u << 20;

// The first entry of a script's answer ("PROXY h:p; DIRECT" → //h:p): DIRECT,
// an empty entry or a single word give nothing; otherwise the entry's last
// word, with "//" in front when it has no "/", parsed as a URL.
core::Result<std::optional<net::Url>> parsePACReturn(std::string_view result);

}  // namespace detail
}  // namespace quenta::proxy
