// Tests of the libcurl client against the test server: requests and
// responses, streamed bodies, keep-alive, redirects, cancellation, the
// response-header and handshake limits, TLS, and the error texts. Header
// fields are tested first, on their own.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/timing.h"
#include "support/streams.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::net {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Reply;
using test::ReplyWriter;
using test::ServerRequest;
using test::TestServer;

TEST(HeadersTest, CanonicalNamesAndRepeatedValues) {
  for (const auto& [in, want] : {std::pair{"content-length", "Content-Length"}, std::pair{"x-korvid-client", "X-Korvid-Client"},
                                 std::pair{"ETAG", "Etag"}, std::pair{"wWw-aUTHENTICATE", "Www-Authenticate"},
                                 std::pair{"a--b", "A--B"}, std::pair{"x_y", "X_y"}}) {
    EXPECT_EQ(Headers::CanonicalKey(in), want) << in;
  }

  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("X-Other", "o");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  EXPECT_TRUE(h.Has("x-other"));
  EXPECT_EQ(h.Get("missing"), "");

  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{"c=3"});
  EXPECT_EQ(h.Fields().front(), (std::pair<std::string, std::string>{"Set-Cookie", "c=3"}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Fields().size(), 1u);
}

Request requestFor(const std::string& method, const std::string& url) {
  Request r;
  r.method = method;
  auto [u, err] = ParseURL(url);
  EXPECT_EQ(err, nullptr) << core::ErrText(err);
  r.url = u;
  return r;
}

std::shared_ptr<HTTPClient> directClient() {
  return CreateHTTPClient([](const Url&) -> core::Result<std::optional<Url>> { return std::optional<Url>(); });
}

// Accepts TCP connections and never reads or writes: a peer that leaves a
// TLS handshake hanging.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
  }
  int Port() const { return port_; }
  int Accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(accepted_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;  // guarded by mu_
};

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override { core::SetTimingForTest(core::Timing{}); }
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  TestServer server;
  server.On("GET", "/hello",
            Reply{.status = 201,
                  .headers = {{"X-Multi", "a"}, {"x-multi", "b"}, {"Content-Type", "text/plain"}},
                  .body = "hi there"});
  Request req = requestFor("GET", server.URL("/hello?x=1"));
  req.header.Set("x-korvid-client", "test-client");

  auto [resp, err] = directClient()->Do(req);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.proto, "HTTP/1.1");
  EXPECT_EQ(resp.header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp.header.Get("content-type"), "text/plain");
  EXPECT_EQ(resp.body, "hi there");
  EXPECT_EQ(resp.url, server.URL("/hello?x=1"));

  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/hello?x=1");
  EXPECT_EQ(got[0].Header("X-Korvid-Client"), "test-client");
  EXPECT_EQ(got[0].Header("Accept"), "") << "only the caller's header fields go out";
}

TEST_F(HttpClientTest, ABodyOverTheLimitFailsTheExchange) {
  TestServer server;
  server.On("GET", "/fits", Reply{.status = 200, .body = std::string(1000, 'a')});
  server.On("GET", "/over", Reply{.status = 200, .body = std::string(1001, 'a')});
  HTTPClientOptions options;
  options.maxBodyBytes = 1000;
  auto client = CreateHTTPClient(nullptr, options);

  auto [fits, fitsErr] = client->Do(requestFor("GET", server.URL("/fits")));
  ASSERT_EQ(fitsErr, nullptr) << core::ErrText(fitsErr);
  EXPECT_EQ(fits.body.size(), 1000u);
  auto [over, overErr] = client->Do(requestFor("GET", server.URL("/over")));
  EXPECT_TRUE(core::Is(overErr, ErrBodyTooLarge)) << core::ErrText(overErr);
  EXPECT_NE(core::ErrText(overErr).find("more than 1000 bytes"), std::string::npos) << core::ErrText(overErr);
}

TEST_F(HttpClientTest, SendsRequestBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::string> chunks;  // streamed body; empty with inMemory or no body
    int64_t length;
    const char* inMemory;  // SetBody text, or null
    const char* wantBody;
    const char* wantLength;  // Content-Length header the server saw
    bool wantChunked;
  };
  const Case cases[] = {
      {"streamed with length", "PUT", {"abc", "defg", "h"}, 8, nullptr, "abcdefgh", "8", false},
      {"streamed without length", "PUT", {"abc", "defg", "h"}, -1, nullptr, "abcdefgh", "", true},
      {"in memory", "POST", {}, -1, R"({"a":1})", R"({"a":1})", "7", false},
      {"post without body", "POST", {}, -1, nullptr, "", "0", false},
      {"delete without body", "DELETE", {}, -1, nullptr, "", "", false},
  };
  TestServer server;
  auto client = directClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.On(c.method, "/upload", Reply{.status = 200, .body = "stored"});
    Request req = requestFor(c.method, server.URL("/upload"));
    if (c.inMemory != nullptr) {
      req.SetBody(c.inMemory);
    } else if (!c.chunks.empty()) {
      req.body = std::make_shared<test::ChunkReader>(c.chunks, core::ErrEOF);
      req.contentLength = c.length;
    }
    auto [resp, err] = client->Do(req);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(resp.body, "stored");
    const ServerRequest got = server.Received().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.wantBody);
    EXPECT_EQ(got.Header("Content-Length"), c.wantLength);
    EXPECT_EQ(got.chunked, c.wantChunked);
    EXPECT_EQ(got.Header("Content-Type"), "");
    EXPECT_EQ(got.Header("Expect"), "");
  }
  // One in-memory body serves any number of exchanges.
  Request again = requestFor("POST", server.URL("/upload"));
  again.SetBody("twice");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client->Do(again).err, nullptr);
    EXPECT_EQ(server.Received().back().body, "twice");
  }
}

TEST_F(HttpClientTest, RequestBodyFaultsFailTheExchange) {
  TestServer server;
  server.On("PUT", "/upload", Reply{});
  const core::Err readFailure = core::NewErr("disk went away");
  struct Case {
    const char* name;
    core::Err end;
    int64_t length;
    std::string want;  // the text after `Put "URL": `
  };
  const Case cases[] = {
      {"shorter than its length", core::ErrEOF, 10, "ContentLength=10 with Body length 5"},
      {"reader fails", readFailure, 8, "disk went away"},
  };
  auto client = directClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = requestFor("PUT", server.URL("/upload"));
    req.body = std::make_shared<test::ChunkReader>(std::vector<std::string>{"ab", "cde"}, c.end);
    req.contentLength = c.length;
    auto [resp, err] = client->Do(req);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(core::ErrText(err), "Put \"" + server.URL("/upload") + "\": " + c.want);
    if (c.end != core::ErrEOF) {
      EXPECT_TRUE(core::Is(err, c.end));
    }
  }
}

TEST_F(HttpClientTest, StreamHandsOverTheHeadThenEveryPiece) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server;
  server.On("GET", "/big", Reply{.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = big});
  auto client = directClient();

  std::string pieces;
  int headStatus = 0;
  std::size_t bytesBeforeHead = 1;
  auto [head, err] = client->Stream(
      requestFor("GET", server.URL("/big")),
      [&](const Response& h) {
        headStatus = h.status;
        bytesBeforeHead = pieces.size();
        EXPECT_EQ(h.header.Get("Etag"), "\"v1\"");
        return core::Err();
      },
      [&](std::string_view piece) {
        pieces.append(piece);
        return core::Err();
      });
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(headStatus, 200);
  EXPECT_EQ(bytesBeforeHead, 0u);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(pieces == big) << "received " << pieces.size() << " of " << big.size() << " bytes";

  // A callback's error ends the exchange and comes back unchanged.
  const core::Err stop = core::NewErr("enough");
  int calls = 0;
  auto [h2, err2] = client->Stream(
      requestFor("GET", server.URL("/big")), [](const Response&) { return core::Err(); },
      [&](std::string_view) {
        ++calls;
        return stop;
      });
  EXPECT_EQ(err2, stop);
  EXPECT_EQ(calls, 1);
  auto [h3, err3] = client->Stream(
      requestFor("GET", server.URL("/big")), [&](const Response&) { return stop; },
      [&](std::string_view) {
        ADD_FAILURE() << "no piece after a refused head";
        return core::Err();
      });
  EXPECT_EQ(err3, stop);
}

TEST_F(HttpClientTest, KeepsConnectionsAliveAcrossRequests) {
  TestServer server;
  server.On("GET", "/a", Reply{.body = "one"});
  auto client = directClient();
  for (int i = 0; i < 2; ++i) {
    auto [resp, err] = client->Do(requestFor("GET", server.URL("/a")));
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(resp.body, "one");
  }
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Connections(), 1);

  // Several tasks on one client: each connection serves many requests.
  constexpr int kTasks = 8, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto [resp, err] = client->Do(requestFor("GET", server.URL("/a")));
        if (err == nullptr && resp.body == "one") ++ok;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), kTasks * kEach);
  EXPECT_LE(server.Connections(), 1 + kTasks);
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  TestServer server;
  server.On("GET", "/hop", [](const ServerRequest& req, ReplyWriter& w) {
    int left = std::stoi(req.target.substr(req.target.find("n=") + 2));
    if (left == 0) {
      w.Send(Reply{.body = "arrived"});
    } else {
      w.Send(Reply{.status = 302, .headers = {{"Location", "/hop?n=" + std::to_string(left - 1)}}});
    }
  });
  auto client = directClient();

  auto [resp, err] = client->Do(requestFor("GET", server.URL("/hop?n=10")));
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "arrived");
  EXPECT_EQ(resp.url, server.URL("/hop?n=0"));

  auto [resp2, err2] = client->Do(requestFor("GET", server.URL("/hop?n=11")));
  EXPECT_EQ(core::ErrText(err2), "Get \"" + server.URL("/hop?n=11") + "\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, ARedirectToAnotherSchemeNamesTheScheme) {
  // Callers give up at once on this text; a different one would be retried.
  TestServer server;
  server.On("GET", "/away", Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:1/file"}}});
  auto [resp, err] = directClient()->Do(requestFor("GET", server.URL("/away")));
  EXPECT_EQ(core::ErrText(err), "Get \"" + server.URL("/away") + "\": unsupported protocol scheme \"ftp\"");
}

// Runs the exchange on a thread of its own, so that the test can act while
// it is blocked.
class Pending {
 public:
  Pending(std::shared_ptr<HTTPClient> client, Request req)
      : thread_([this, client, req] {
          result_ = client->Do(req);
          done_ = true;
        }) {}
  ~Pending() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits (within the safety limit) for the exchange to end; unblock runs
  // when it does not, so that the thread can still be joined.
  core::Result<Response> Wait(const std::function<void()>& unblock) {
    bool ended = Eventually([&] { return done_.load(); });
    if (!ended) unblock();
    thread_.join();
    EXPECT_TRUE(ended) << "the exchange did not end";
    return result_;
  }

 private:
  core::Result<Response> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(HttpClientTest, CancellationEndsABlockedExchange) {
  auto client = directClient();
  {
    SCOPED_TRACE("waiting for a stalled head");
    auto server = std::make_unique<TestServer>();
    server->On("GET", "/stall", Reply{.stall = true});
    auto [ctx, cancel] = core::WithCancel(core::Background());
    Request req = requestFor("GET", server->URL("/stall"));
    req.ctx = ctx;
    Pending pending(client, req);
    ASSERT_TRUE(Eventually([&] { return server->Requests() == 1; }));
    cancel();
    auto [resp, err] = pending.Wait([&] { server.reset(); });
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
    EXPECT_EQ(core::ErrText(err), "Get \"" + req.url.String() + "\": context canceled");
  }
  {
    SCOPED_TRACE("in the TLS handshake");
    auto silent = std::make_unique<SilentListener>();
    auto [ctx, cancel] = core::WithCancel(core::Background());
    Request req = requestFor("GET", "https://127.0.0.1:" + std::to_string(silent->Port()) + "/");
    req.ctx = ctx;
    Pending pending(client, req);
    ASSERT_TRUE(Eventually([&] { return silent->Accepted() == 1; }));
    cancel();
    auto [resp, err] = pending.Wait([&] { silent.reset(); });
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
  }
  {
    SCOPED_TRACE("a scope that ended before");
    TestServer server;
    server.On("GET", "/", Reply{});
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel();
    Request req = requestFor("GET", server.URL("/"));
    req.ctx = ctx;
    auto [resp, err] = client->Do(req);
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
    EXPECT_EQ(server.Connections(), 0);
  }
}

// Hands out its chunks, pausing before one of them.
class SlowReader final : public core::Reader {
 public:
  SlowReader(std::vector<std::string> chunks, std::size_t pauseBefore, std::chrono::milliseconds pause)
      : inner_(std::move(chunks), core::ErrEOF), pauseBefore_(pauseBefore), pause_(pause) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (reads_++ == pauseBefore_) std::this_thread::sleep_for(pause_);
    return inner_.Read(buf);
  }

 private:
  test::ChunkReader inner_;
  std::size_t reads_ = 0, pauseBefore_;
  std::chrono::milliseconds pause_;
};

TEST_F(HttpClientTest, ResponseHeaderLimitCountsFromTheEndOfTheRequest) {
  core::Timing t;
  t.responseHeaderTimeout = 500ms;
  core::SetTimingForTest(t);
  TestServer server;
  server.On("GET", "/stall", Reply{.stall = true});
  server.On("PUT", "/slow-upload", Reply{.body = "stored"});
  auto client = directClient();

  auto [resp, err] = client->Do(requestFor("GET", server.URL("/stall")));
  EXPECT_TRUE(core::Is(err, ErrResponseHeaderTimeout)) << core::ErrText(err);
  EXPECT_EQ(core::ErrText(err), "Get \"" + server.URL("/stall") + "\": timeout awaiting response headers");

  // Sending the body takes longer than the limit: the limit starts after it.
  Request put = requestFor("PUT", server.URL("/slow-upload"));
  put.body = std::make_shared<SlowReader>(std::vector<std::string>{"abc", "def"}, 1, 3 * t.responseHeaderTimeout);
  put.contentLength = 6;
  auto [resp2, err2] = client->Do(put);
  ASSERT_EQ(err2, nullptr) << core::ErrText(err2);
  EXPECT_EQ(resp2.body, "stored");
}

TEST_F(HttpClientTest, HandshakeLimitFailsAHangingTlsPeer) {
  core::Timing t;
  t.tlsHandshakeTimeout = 200ms;
  core::SetTimingForTest(t);
  SilentListener silent;
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  auto [resp, err] = directClient()->Do(requestFor("GET", url));
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(core::Is(err, core::ErrCanceled));
  EXPECT_TRUE(core::ErrText(err).starts_with("Get \"" + url + "\": ")) << core::ErrText(err);
  EXPECT_NE(core::ErrText(err).find("time"), std::string::npos) << core::ErrText(err);
}

// A handshake with a client that accepts only TLS 1.0 and 1.1.
bool handshakesWithTls11(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(HttpClientTest, TlsTrustsTheTestCAAndRequiresTls12) {
  TestServer server({.tls = true});
  server.On("GET", "/secure", Reply{.body = "sealed"});
  {
    SCOPED_TRACE("the test CA through the hook");
    test::ScopedTestCA ca;
    auto client = directClient();
    for (int i = 0; i < 2; ++i) {
      auto [resp, err] = client->Do(requestFor("GET", server.URL("/secure")));
      ASSERT_EQ(err, nullptr) << core::ErrText(err);
      EXPECT_EQ(resp.body, "sealed");
    }
    EXPECT_EQ(server.Connections(), 1);
  }
  {
    SCOPED_TRACE("the system store does not know the test CA");
    auto [resp, err] = directClient()->Do(requestFor("GET", server.URL("/secure")));
    EXPECT_TRUE(core::Is(err, ErrUnknownAuthority)) << core::ErrText(err);
    EXPECT_EQ(core::ErrText(err),
              "Get \"" + server.URL("/secure") + "\": tls: certificate signed by unknown authority");
  }
  {
    SCOPED_TRACE("a server that stops at TLS 1.1");
    TestServer old({.tls = true, .maxTlsVersion = TLS1_1_VERSION});
    old.On("GET", "/", Reply{});
    ASSERT_TRUE(handshakesWithTls11(old.Port())) << "the fixture should speak TLS 1.1";
    test::ScopedTestCA ca;
    auto [resp, err] = directClient()->Do(requestFor("GET", old.URL("/")));
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(old.Requests(), 0);
  }
}

TEST_F(HttpClientTest, ErrorsNameTheOperationAndTheAddress) {
  TestServer server;
  server.On("DELETE", "/drop", Reply{.drop = true});
  server.On("GET", "/short", [](const ServerRequest&, ReplyWriter& w) {
    w.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    w.Close();
  });
  for (const char* cut : {"/cut-head", "/cut-line"}) {
    server.On("GET", cut, [cut](const ServerRequest&, ReplyWriter& w) {
      w.WriteRaw(std::string_view(cut) == "/cut-head" ? "HTTP/1.1 200 OK\r\nX-Foo: bar\r\n" : "HTTP/1.1 200 OK\r\nX-Foo: bar");
      w.Close();
    });
  }
  int closedPort;
  {
    TestServer gone;
    closedPort = gone.Port();
  }
  const std::string base = server.URL("");
  struct Case {
    const char* name;
    std::string method, url;
    std::string want;      // the whole text, or its start with wantPrefix
    bool wantPrefix = false;
    core::Err cause{};     // a cause the error wraps, or null
  };
  const Case cases[] = {
      {"unsupported scheme", "GET", "ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"dropped connection", "DELETE", base + "/drop", "Delete \"" + base + "/drop\": EOF", false, core::ErrEOF},
      {"short body", "GET", base + "/short", "Get \"" + base + "/short\": unexpected EOF", false,
       core::ErrUnexpectedEOF},
      {"head cut after a line", "GET", base + "/cut-head",
       "Get \"" + base + "/cut-head\": the answer ended inside its header block: unexpected EOF", false,
       core::ErrUnexpectedEOF},
      {"head cut inside a line", "GET", base + "/cut-line",
       "Get \"" + base + "/cut-line\": the answer ended inside its header block: unexpected EOF", false,
       core::ErrUnexpectedEOF},
      {"refused connection", "PUT", "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "Put \"http://127.0.0.1:" + std::to_string(closedPort) + "/\": ", true},
      {"password in the address", "PATCH", "http://bob:hunter2@127.0.0.1:" + std::to_string(closedPort) + "/",
       "Patch \"http://bob:*******@127.0.0.1:" + std::to_string(closedPort) + "/\": ", true},
  };
  auto client = directClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [resp, err] = client->Do(requestFor(c.method, c.url));
    ASSERT_NE(err, nullptr);
    const std::string text = core::ErrText(err);
    if (c.wantPrefix) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    if (c.cause) {
      EXPECT_TRUE(core::Is(err, c.cause)) << text;
    }
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }

  const core::Err lookupFailed = core::NewErr("no proxy today");
  auto failing = CreateHTTPClient([&](const Url&) -> core::Result<std::optional<Url>> { return lookupFailed; });
  auto [resp, err] = failing->Do(requestFor("POST", base + "/x"));
  EXPECT_EQ(core::ErrText(err), "Post \"" + base + "/x\": no proxy today");
  EXPECT_TRUE(core::Is(err, lookupFailed));
  EXPECT_EQ(server.Requests(), 4);  // the lookup failure sent nothing
}

}  // namespace
}  // namespace quenta::net
