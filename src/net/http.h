// HTTP for every exchange with the service and storage: requests, responses
// with case-insensitive headers, the proxy lookup every client asks, and the
// client interface. CreateHTTPClient (http_client.h) makes the libcurl client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "net/url.h"

namespace quenta::net {

// Header fields in the order they were added. Names compare without regard
// to case and are stored in canonical form ("content-length" →
// "Content-Length", "x-korvid-client" → "X-Korvid-Client").
class Headers {
 public:
  static std::string CanonicalKey(std::string_view name);

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // canonical name, value
};

// A request body held in memory. The client sends Bytes() directly (so one
// body may serve several exchanges, and a redirect or an authentication
// round can send it again); Read serves other consumers, one at a time.
class BytesReader final : public core::Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override;
  std::string_view Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;  // next byte for Read; not guarded (one reader at a time)
};

// Causes an exchange's error may wrap (test with core::Is).
extern const core::Err& ErrUnknownAuthority;       // "certificate signed by unknown authority"
extern const core::Err& ErrResponseHeaderTimeout;  // "timeout awaiting response headers"
extern const core::Err& ErrBodyTooLarge;           // "response body too large"

// The proxy for a target: nullopt for a direct connection, an error when the
// lookup failed (the request then fails). A proxy URL may carry a user name
// and password, which answer the proxy's authentication challenge.
using FindProxyFunc = std::function<core::Result<std::optional<Url>>(const Url& target)>;

struct Request {
  std::string method = "GET";
  Url url;
  Headers header;
  core::Context ctx;  // cancels the exchange; null: never cancelled

  // The request body, streamed: read until ErrEOF. Null: no body.
  std::shared_ptr<core::Reader> body;
  // Its length when known (sent as Content-Length), -1 otherwise (chunked).
  int64_t contentLength = -1;
  // The length of the answer's body when known before it comes (a ranged
  // read), -1 otherwise: no receive buffer larger than that is needed.
  int64_t expectedBodyBytes = -1;

  // A body held in memory (sets body to a BytesReader and contentLength).
  void SetBody(std::string text);
};

struct Response {
  int status = 0;       // e.g. 200
  std::string proto;    // e.g. "HTTP/1.1"
  Headers header;
  std::string body;     // filled by Do; empty when the body was streamed
  std::string url;      // the final address after redirects
};

// Receives the response head before any body byte; an error aborts the
// exchange and is returned by Stream.
using HeadFunc = std::function<core::Err(const Response& head)>;
// Receives each piece of the body in order; an error aborts the exchange.
using DataFunc = std::function<core::Err(std::string_view piece)>;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends the request and returns the response with its whole body.
  virtual core::Result<Response> Do(const Request& req) = 0;

  // Sends the request and streams the response body to onData. Returns the
  // response head (body empty).
  virtual core::Result<Response> Stream(const Request& req, const HeadFunc& onHead, const DataFunc& onData) = 0;
};

}  // namespace quenta::net
