// How every libcurl connection of the process is made, for the HTTP clients
// and the realtime channel alike: TLS 1.2 at least (to the proxy too), the
// connection and handshake limit, the trusted certificates, the proxy with a
// tunnel and any authentication it offers (Negotiate single sign-on when the
// proxy address has no user name), and the text of a failure.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "net/url.h"

namespace quenta::net {

// Redirects an exchange follows at most.
inline constexpr long kMaxRedirects = 10;

// Initialises libcurl once per process.
void InitCurl();

// The certificates to trust instead of the system's: test builds read
// QUENTA_TEST_CA_FILE (the test servers' throwaway CA); empty otherwise.
std::string TrustedCAFile();

// Sets the connection options on easy: keep-alive probes, the handshake
// limit of the timing table, the TLS policy, caFile when not empty, and the
// proxy (none, or a tunnel through proxy with its credentials, or with the
// user's Kerberos credentials when it names no user). Fails on a proxy
// scheme that cannot be used.
core::Err ConfigureConnection(CURL* easy, const std::optional<Url>& proxy, const std::string& caFile);

// The error of a failed transfer or connection: libcurl's text, with a
// refused tunnel and an untrusted certificate named as such.
core::Err ConnectionFailure(CURL* easy, CURLcode rc, const char* errorBuffer);

}  // namespace quenta::net
