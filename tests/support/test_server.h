// A small HTTP/1.1 server on 127.0.0.1 for tests: plain or TLS (throwaway CA),
// keep-alive, scripted answers per method and path, faults (delays, a stall
// before the head, a dropped connection), counters of requests and connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenta::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server received it.
struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string proto;   // "HTTP/1.1"
  HeaderList headers;
  std::string body;    // chunked bodies arrive de-chunked
  bool chunked = false;
  int connection = 0;  // which accepted connection carried it: 1, 2, ...

  // The first value of a header field (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  HeaderList headers{};  // Content-Length is added unless given
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait this long before the head
  bool stall = false;  // never answer; hold the connection until the client or the server ends it
  bool drop = false;   // close the connection without answering
  bool close = false;  // answer, then close the connection ("Connection: close")
};

// Answers one request from a handler: a whole Reply, or raw bytes (half a
// body, a malformed head) followed by Close.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual void Send(const Reply& reply) = 0;
  virtual bool WriteRaw(std::string_view bytes) = 0;  // false once the client is gone
  virtual void Close() = 0;  // ends the connection when the handler returns
};
using Handler = std::function<void(const ServerRequest&, ReplyWriter&)>;

struct TestServerOptions {
  bool tls = false;
  // With tls: the highest protocol version offered (e.g. TLS1_1_VERSION from
  // <openssl/tls1.h>, which also lowers the server's security level so that
  // it can speak it); 0 for OpenSSL's default range.
  int maxTlsVersion = 0;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();  // stops: closes the listener and every connection, ends every thread
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers for method and path (the query is ignored). A sequence is served
  // in order and its last answer repeats. Unknown routes get 404.
  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void On(const std::string& method, const std::string& path, Handler handler);

  int Port() const;
  // "http://127.0.0.1:PORT" (https with tls) followed by target.
  std::string URL(std::string_view target = "/") const;

  int Requests() const;     // requests read so far
  int Connections() const;  // TCP connections accepted so far
  std::vector<ServerRequest> Received() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The throwaway PKI of this test process, made at first use: a CA and a
// server certificate it signed for 127.0.0.1 and localhost (PEM texts).
struct TestPki {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};
const TestPki& TestCertificates();

// Writes the CA to a temporary file and points QUENTA_TEST_CA_FILE at it
// while the object lives; clients made meanwhile trust the test servers
// (and TLS proxies) instead of the system store.
class ScopedTestCA {
 public:
  ScopedTestCA();
  ~ScopedTestCA();
  ScopedTestCA(const ScopedTestCA&) = delete;
  ScopedTestCA& operator=(const ScopedTestCA&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace quenta::test
