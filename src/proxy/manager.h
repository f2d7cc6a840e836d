// The process's proxy choice: none, a fixed proxy, or automatic detection
// (a proxy script or the system settings) checked for reachability, with a
// fallback proxy when the detected one does not answer; and the lookup every
// HTTP client asks (FindProxyForURL), which falls back on the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy {

// Sets the proxy mode from the user's setting: blank → no proxy; "auto" →
// automatic detection, then the reachability test; anything else → that
// address (ParseProxyAddress) as a fixed proxy (one that does not parse
// leaves the mode as it was).
// Calls are serialised; lookups go on meanwhile with the previous mode.
void Init(std::string_view proxyInput);

// The setting as last given to Init ("No proxy" for a blank one); empty
// before the first Init.
std::string Setting();

// A proxy address as the user gives it: one without a scheme ("host:port")
// is an http proxy, as in a proxy script's answer.
core::Result<net::Url> ParseProxyAddress(std::string_view input);

// The fixed proxy, when that is the mode.
std::optional<net::Url> ProxyServerURL();

// The proxy for a target: the current mode's answer, else the environment's
// (env_proxy.h), else none. A net::FindProxyFunc for every client.
core::Result<std::optional<net::Url>> FindProxyForURL(const net::Url& target);

// The proxy the script at scriptAddress names for inputURL: the answer kept
// by the mode in force when that is this script, else a fresh LookupPAC.
core::Result<std::optional<net::Url>> LookupScript(std::string_view scriptAddress, std::string_view inputURL);

// The fallback for a proxy that does not answer: its scheme (if any) and
// host, port 8443, its path; no user name or password.
std::string FallbackProxyUrl(const net::Url& proxyURL);

namespace detail {

// A mode's lookup: the proxy for a target, or none.
using Finder = std::function<std::optional<net::Url>(const net::Url& target)>;

inline constexpr std::string_view kFallbackPort = "8443";

std::string fallbackProxyURL(const net::Url& proxyURL, std::string_view port);

// Init with the port of the fallback proxy as a parameter.
void initProxy(std::string_view proxyInput, std::string_view fallbackPort);

// Reads the system settings and installs the script finder or the system
// finder. An error (and the previous finder stays) when they cannot be read.
core::Err autoDetect();

// After an "auto" Init: checks once per process that the detected proxy
// answers the service's health address, and switches to the fallback proxy
// when only that one does; later detections then use the fallback directly.
void testProxyConnection(std::string_view fallbackPort);

// GET healthURL through proxy alone, within timing().proxyHealthTimeout. Only
// status 200 succeeds; another status is "Invalid health check status".
core::Err testHealthRequest(const net::Url& proxy, const net::Url& healthURL);

// The service's health address: ApiHostUrl() + "/v2/health".
std::string healthURL();

bool ProxyTestComplete();
bool UseModifiedProxy();

#ifdef QUENTA_TEST_HOOKS
// Test builds: back to the state before the first Init; the health address
// to check instead of the service's (empty: the service's).
void ResetForTest();
void SetHealthURLForTest(std::string url);
#endif

}  // namespace detail
}  // namespace quenta::proxy
