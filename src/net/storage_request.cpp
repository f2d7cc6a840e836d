// Storage requests, the size probe and the size header readers.
#include "net/storage_request.h"

#include <limits>
#include <optional>

#include "core/format.h"
#include "net/environment.h"
#include "net/http_client.h"

namespace quenta::net {

namespace {

// Removes leading spaces; true when any were removed.
bool skipSpaces(std::string_view& s) {
  const std::size_t n = s.find_first_not_of(' ');
  const std::size_t skip = n == std::string_view::npos ? s.size() : n;
  s.remove_prefix(skip);
  return skip > 0;
}

// An optionally signed decimal number at the start of s, consumed; none on
// no digits or overflow.
std::optional<int64_t> takeInt(std::string_view& s) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t digitsAt = i;
  // Accumulated as a negative number, whose range holds the minimum too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (i == digitsAt) return std::nullopt;
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  s.remove_prefix(i);
  return value;
}

// The whole of s as a decimal number.
std::optional<int64_t> parseInt(std::string_view s) {
  std::optional<int64_t> v = takeInt(s);
  if (!v || !s.empty()) return std::nullopt;
  return v;
}

// s scanned as "bytes %d-%d/%d" the way a scanf-style reader does: a space
// in the pattern takes one or more spaces, a number may have spaces before
// it and a sign, and text after the last number is ignored.
std::optional<int64_t> scanContentRange(std::string_view s) {
  if (!s.starts_with("bytes")) return std::nullopt;
  s.remove_prefix(5);
  if (!skipSpaces(s)) return std::nullopt;
  int64_t numbers[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      const char sep = k == 1 ? '-' : '/';
      if (s.empty() || s.front() != sep) return std::nullopt;
      s.remove_prefix(1);
    }
    skipSpaces(s);
    std::optional<int64_t> n = takeInt(s);
    if (!n) return std::nullopt;
    numbers[k] = *n;
  }
  const int64_t start = numbers[0], end = numbers[1], total = numbers[2];
  if (total < start || total < end) return std::nullopt;
  return total;
}

// Stops a size probe once its head is in: the body is never read.
const core::Err& errHeadReceived() {
  static const core::Err* const e = new core::Err(core::NewErr("head received"));
  return *e;
}

}  // namespace

std::string ByteRange::ToRangeHeader() const {
  if (Offset == 0 && Length == 1) return "";
  return core::Sprintf("bytes=%d-%d", Offset, Offset + Length - 1);
}

void setKorvidSpecificHeaders(Request& request) {
  const std::string id = KorvidClientID();
  request.header.Set("X-Korvid-Client", id);
  request.header.Set("User-Agent", "korvid-" + id);
}

namespace {

// A storage address: http or https only. Any other scheme (file:, gopher:)
// can never be fetched, so a request for it is refused before it is tried.
core::Result<Url> parseStorageURL(std::string_view url) {
  auto [parsed, err] = ParseURL(url);
  if (err) return err;
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return core::Errorf("unsupported protocol scheme %q", parsed.scheme);
  }
  return parsed;
}

}  // namespace

core::Result<Request> CreateHTTPGetRequest(const core::Context& ctx, std::string_view url, ByteRange range) {
  auto [parsed, err] = parseStorageURL(url);
  if (err) return err;
  Request req;
  req.method = "GET";
  req.url = std::move(parsed);
  req.ctx = ctx ? ctx : core::Background();
  setKorvidSpecificHeaders(req);
  if (range.Length > 0) {
    req.header.Set("Range", range.ToRangeHeader());
    req.expectedBodyBytes = range.Length;
  }
  return req;
}

core::Result<Request> CreateHTTPPUTRequest(const core::Context& ctx, std::string_view url,
                                           std::shared_ptr<core::Reader> body, int64_t contentLength) {
  auto [parsed, err] = parseStorageURL(url);
  if (err) return err;
  Request req;
  req.method = "PUT";
  req.url = std::move(parsed);
  req.ctx = ctx ? ctx : core::Background();
  req.body = std::move(body);
  req.contentLength = req.body ? contentLength : -1;
  setKorvidSpecificHeaders(req);
  return req;
}

core::Result<Headers> GetHeader(const core::Context& ctx, std::string_view url, FindProxyFunc findProxyForURL) {
  auto [req, err] = CreateHTTPGetRequest(ctx, url, ByteRange{0, 1});
  if (err) return err;
  std::shared_ptr<HTTPClient> client = CreateHTTPClient(std::move(findProxyForURL));
  std::optional<Headers> head;
  auto [resp, streamErr] = client->Stream(
      req,
      [&head](const Response& r) -> core::Err {
        head = r.header;
        return errHeadReceived();
      },
      [](std::string_view) -> core::Err { return nullptr; });
  // The head arrived exactly when the probe stopped the exchange itself.
  if (head) return *std::move(head);
  if (streamErr) return streamErr;
  return resp.header;
}

int64_t GetContentLength(const Headers& headers, int64_t fallback) {
  if (!headers.Has("Content-Length")) return fallback;
  return parseInt(headers.Get("Content-Length")).value_or(fallback);
}

int64_t GetTotalContentLength(const Headers& headers) {
  return scanContentRange(headers.Get("Content-Range")).value_or(0);
}

DerivedSizes DeriveSizes(const Headers& headers, int64_t rangeLength) {
  DerivedSizes s;
  s.contentLength = GetContentLength(headers, rangeLength);
  s.totalLength = GetTotalContentLength(headers);
  if (s.totalLength == 0 && rangeLength == 0) s.totalLength = s.contentLength;
  return s;
}

}  // namespace quenta::net
