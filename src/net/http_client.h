// The HTTP client on libcurl: a proxy per target from the proxy lookup with
// any authentication the proxy offers, TLS 1.2 at least, a 10 s handshake and
// 60 s response-header limit, no overall limit, at most 10 redirects,
// cancellation by the request's scope, and kept-alive connections shared by
// every request of one client.
#pragma once

#include <cstddef>
#include <memory>

#include "net/http.h"

namespace quenta::net {

// Errors of an exchange read `Method "URL": cause` (a proxy password in the
// text masked), e.g. `Get "https://x/a": stopped after 10 redirects`.
std::shared_ptr<HTTPClient> CreateHTTPClient(FindProxyFunc findProxyForURL);

struct HTTPClientOptions {
  // Bytes libcurl receives per read (0: its default). Storage transfers use
  // a large buffer: fewer, larger pieces cost far less CPU per byte. A
  // request whose body length is known ahead (Request::expectedBodyBytes)
  // gets no more than that length (and no less than libcurl's default).
  long receiveBufferSize = 0;
  // The largest body Do keeps (0: no limit); a larger one ends the exchange
  // with an error wrapping ErrBodyTooLarge.
  size_t maxBodyBytes = 0;
};
std::shared_ptr<HTTPClient> CreateHTTPClient(FindProxyFunc findProxyForURL, HTTPClientOptions options);

}  // namespace quenta::net
