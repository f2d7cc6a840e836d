// A deliberately plain HTTP/1.1 client for tests of the server: raw bytes
// over TCP or TLS (verified against a given CA), a small response reader,
// and reads bounded by a quiet period, so that a test can tell an answer
// that stalls from one that ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace sim::server::testing {

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  HeaderList headers;
  std::string body;

  std::string Header(std::string_view name) const;
};

// A websocket upgrade request for target, as a browser would send it.
std::string UpgradeRequest(std::string_view target);

// How a read ended.
enum class ReadEnd { Closed, Quiet };

class RawClient {
 public:
  // Connects to 127.0.0.1:port; with caPem, speaks TLS and verifies the
  // server's certificate for 127.0.0.1 against that CA.
  explicit RawClient(std::uint16_t port, const std::string* caPem = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes);

  // Reads one response head; nullopt when the connection ended first.
  std::optional<RawResponse> ReadHead();
  // Reads one response with its Content-Length body (none when bodyless).
  std::optional<RawResponse> ReadResponse(bool bodyless = false);
  // Reads until n bytes past the head are buffered; false if the connection
  // ended first. Take them with Take.
  bool ReadAtLeast(std::size_t n);
  // Reads until the peer closes, or until nothing arrived for quiet.
  ReadEnd ReadUntilClosedOrQuiet(std::chrono::milliseconds quiet);
  // Everything buffered and not yet consumed.
  std::string Take();
  // Closes at once with a reset, as a killed client does.
  void Reset();

 private:
  enum class More { Data, Closed, Quiet };
  More ReadMore(std::chrono::milliseconds wait);
  bool WaitFor(short events, std::chrono::milliseconds wait);

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace sim::server::testing
