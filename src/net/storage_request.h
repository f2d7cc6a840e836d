// Requests to presigned storage addresses (ranged GET, part PUT), the size
// probe of a stored object, and the readers of the response size headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "net/http.h"

namespace quenta::net {

// One contiguous piece of a stored object. Length 0 means no range at all.
struct ByteRange {
  int64_t Offset = 0;
  int64_t Length = 0;

  // "bytes=FIRST-LAST" (LAST = Offset + Length - 1); exactly Offset 0 and
  // Length 1 gives the empty text.
  std::string ToRangeHeader() const;
};

// A GET of url bound to ctx (Background when null) with the client headers;
// when range.Length > 0 the "Range" header is set to range.ToRangeHeader(),
// even when that text is empty. Fails on an address that cannot be parsed
// or whose scheme is not http or https ("unsupported protocol scheme "x"":
// it could never be fetched). Storage requests carry no credentials: the
// address authorises them.
core::Result<Request> CreateHTTPGetRequest(const core::Context& ctx, std::string_view url, ByteRange range);

// A PUT of body to url bound to ctx, with the client headers and no range.
// contentLength is the body's length when known, -1 otherwise. Fails as
// CreateHTTPGetRequest does.
core::Result<Request> CreateHTTPPUTRequest(const core::Context& ctx, std::string_view url,
                                           std::shared_ptr<core::Reader> body, int64_t contentLength = -1);

// Sets "X-Korvid-Client" to the client identity and "User-Agent" to
// "korvid-" and the client identity.
void setKorvidSpecificHeaders(Request& request);

// The response headers of a GET of url with ByteRange{0, 1}, through a new
// client made with findProxyForURL; the body is not read.
core::Result<Headers> GetHeader(const core::Context& ctx, std::string_view url, FindProxyFunc findProxyForURL);

// "Content-Length" as a decimal number; otherwise (absent, not a number)
// fallback.
int64_t GetContentLength(const Headers& headers, int64_t fallback);

// The total of "Content-Range" read as "bytes %d-%d/%d" when it is at least
// the first and the last byte; otherwise (absent, "bytes */N", unreadable,
// inconsistent) 0.
int64_t GetTotalContentLength(const Headers& headers);

struct DerivedSizes {
  int64_t contentLength = 0;  // the bytes of this response
  int64_t totalLength = 0;    // the size of the whole object, 0 when unknown
};

// contentLength = GetContentLength(headers, rangeLength); totalLength =
// GetTotalContentLength(headers), except that a response to a request
// without range (rangeLength 0) and without a total is the whole object, so
// its total is its content length.
DerivedSizes DeriveSizes(const Headers& headers, int64_t rangeLength);

}  // namespace quenta::net
