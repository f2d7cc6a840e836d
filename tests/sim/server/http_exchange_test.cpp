// The server's HTTP side over real sockets, on the plain and the TLS port:
// requests as handlers see them, keep-alive, routing errors, malformed
// requests, "Expect: 100-continue", file ranges, every injected fault, and
// a stop that ends connections wherever they are.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "net/http_client.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "support/sync.h"

namespace sim::server::testing {
namespace {

using namespace std::chrono_literals;
using quenta::test::Eventually;
using quenta::test::Finishes;

// Tests drive the fixture's live server in two ways: Do sends through the project's libcurl client
// and checks parsed answers, while RawClient sends exact bytes and sees framing, closes and
// stalls. hooks_ ties the steps together: a fault is scripted under a route name before the
// request goes out, is used up by one request, and Routes() later tells which routes were reached
// and in what order. handlerRuns_ shows whether a handler ran behind a fault. Where a close is
// expected, reads wait up to kForever, so a slow machine does not turn a late close into a
// failure.
constexpr auto kForever = std::chrono::duration_cast<std::chrono::milliseconds>(quenta::test::kSafety);

// Adds the project's HTTP client to the server fixture. client_ is made anew for each test, so no
// pooled connection carries over from one test to the next.
class HttpExchangeTest : public ServerTest {
 protected:
  // gtest calls just the most derived SetUp, so the base one has to be called here, ahead of
  // anything that needs the server.
  void SetUp() override {
    ServerTest::SetUp();
    client_ = quenta::net::CreateHTTPClient(
        [](const quenta::net::Url&) -> quenta::core::Result<std::optional<quenta::net::Url>> {
          // An empty optional is a successful result that holds no URL, which is different from
          // returning an error.
          return std::optional<quenta::net::Url>();
        });
  }

  // Sends one request and hands back the response and the error for the caller to check. An unset
  // body leaves the request without one, while an empty string still calls SetBody. A null ctx
  // means that the caller sets no deadline.
  quenta::core::Result<quenta::net::Response> Do(const std::string& method, const std::string& url,
                                                 std::optional<std::string> body = std::nullopt,
                                                 quenta::core::Context ctx = nullptr) {
    quenta::net::Request request;
    request.method = method;
    auto [parsed, err] = quenta::net::ParseURL(url);
    // ASSERT macros need a void function, so a bad URL is recorded as a failure here and the call
    // goes on.
    EXPECT_EQ(err, nullptr) << url;
    request.url = parsed;
    // The item handler reports this header as "probe", which proves that request headers reach
    // handlers.
    request.header.Set("X-Probe", "probe value");
    if (body) request.SetBody(*body);
    request.ctx = std::move(ctx);
    return client_->Do(request);
  }

  // Builds a request with no Connection header, which in HTTP/1.1 means keep-alive. The target
  // goes in as it is, so callers must percent-encode it themselves.
  static std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

  std::shared_ptr<quenta::net::HTTPClient> client_;
};

// Handlers get the path and the query pairs decoded, and the query also in its raw form. The same
// expectations hold on both ports; just the "tls" flag differs.
TEST_F(HttpExchangeTest, HandlersSeeDecodedRequestsOnBothPorts) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // "%20" is a space everywhere, but "+" is one only in the query, so n=1+2 arrives as "1 2".
    // "flag" has no equals sign and arrives with an empty value.
    auto [got, err] = Do("GET", Base(tls) + "/items/a%20b%C3%A9?q=x%20y&n=1+2&flag&e=%E2%82%AC");
    ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    EXPECT_FALSE(got.header.Get("Date").empty());
    auto json = nlohmann::json::parse(got.body);
    EXPECT_EQ(json["id"], "a bé");
    EXPECT_EQ(json["path"], "/items/a bé");
    EXPECT_EQ(json["rawQuery"], "q=x%20y&n=1+2&flag&e=%E2%82%AC");
    EXPECT_EQ(json["query"], nlohmann::json::parse(R"([["q","x y"],["n","1 2"],["flag",""],["e","€"]])"));
    EXPECT_EQ(json["probe"], "probe value");
    EXPECT_EQ(json["tls"], tls);
    EXPECT_EQ(json["route"], "item.get");

    auto [created, err2] = Do("POST", Base(tls) + "/items", "hello");
    ASSERT_EQ(err2, nullptr) << quenta::core::ErrText(err2);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "got:hello");
  }
  // hooks_ lives through both passes of the loop, so the plain pair comes first and the TLS pair
  // second.
  EXPECT_EQ(hooks_.Routes(), (std::vector<std::string>{"item.get", "item.create", "item.get", "item.create"}));
}

// One socket carries three requests in turn, then three at once, then one whose handler asks to
// close. A second socket covers the HTTP/1.0 defaults, which are the other way round.
TEST_F(HttpExchangeTest, KeepAliveCarriesManyRequestsUntilEitherSideCloses) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    RawClient client(Port(tls), Ca(tls));
    ASSERT_TRUE(client.Connected());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.Send(Get("/items/n" + std::to_string(i))));
      auto response = client.ReadResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(nlohmann::json::parse(response->body)["id"], "n" + std::to_string(i));
    }
    // Pipelined requests are answered in order.
    ASSERT_TRUE(client.Send(Get("/items/p1") + Get("/text") + Get("/items/p2")));
    // All three answers may arrive in one read. ReadResponse cuts off one by its Content-Length
    // and leaves the rest buffered for the next call, so a wrong length in one answer would spoil
    // the one after it.
    EXPECT_EQ(nlohmann::json::parse(client.ReadResponse()->body)["id"], "p1");
    EXPECT_EQ(client.ReadResponse()->body, TextBody());
    EXPECT_EQ(nlohmann::json::parse(client.ReadResponse()->body)["id"], "p2");

    // A handler that asks to close ends the connection after its answer.
    ASSERT_TRUE(client.Send(Get("/last")));
    auto last = client.ReadResponse();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Header("Connection"), "close");
    EXPECT_EQ(last->body, "bye");
    // Closed has to come from the server here, since the client keeps its own end open.
    EXPECT_EQ(client.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);

    // HTTP/1.0 closes unless asked to keep the connection.
    RawClient old(Port(tls), Ca(tls));
    ASSERT_TRUE(old.Send("GET /items/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto kept = old.ReadResponse();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->version, "HTTP/1.0");
    // HTTP/1.0 closes by default, so the server has to say outright that it keeps the connection.
    EXPECT_EQ(kept->Header("Connection"), "keep-alive");
    // Keep-alive is decided per request: this one lacks the header, so the same connection closes
    // after its answer.
    ASSERT_TRUE(old.Send("GET /items/b HTTP/1.0\r\n\r\n"));
    auto closing = old.ReadResponse();
    ASSERT_TRUE(closing);
    EXPECT_EQ(nlohmann::json::parse(closing->body)["id"], "b");
    EXPECT_EQ(old.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
  }
}

// An error answer must leave the connection usable. Each case sends its request on a new
// connection, checks the answer, and then sends a second request that only parses if the first
// exchange ended at the right byte.
TEST_F(HttpExchangeTest, RoutingErrorsAndHeadAnswersKeepTheConnection) {
  struct Case {
    std::string request;
    int status;
    std::string body;          // checked when not empty
    std::string header, value;  // checked when header is not empty
    // Set for answers that carry no body whatever their headers say: to HEAD, and with status 204.
    bool bodyless = false;
  };
  // The 405 case sends the two body bytes "hi", which the server must consume even though no
  // handler wants them; left unread, they would become the start of the next request. Allow lists
  // HEAD beside GET.
  const std::vector<Case> cases{
      {Get("/nowhere"), 404, R"({"errors":[{"code":404,"title":"Not Found"}]})", "Content-Type", "application/json"},
      {"POST /items/x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 405,
       R"({"errors":[{"code":405,"title":"Method Not Allowed"}]})", "Allow", "GET, HEAD, DELETE"},
      {Get("/socket"), 426, R"({"errors":[{"code":426,"title":"Upgrade Required"}]})", "Upgrade", "websocket"},
      {Get("/throws"), 500, R"({"errors":[{"code":500,"title":"Internal Server Error"}]})", "", ""},
      {Get("/missing-file"), 500, "", "", ""},
      {Get("/file?offset=3145728&length=1"), 500, "", "", ""},  // a range past the end of the file
      {"HEAD /text HTTP/1.1\r\n\r\n", 200, "", "Content-Length", "1000", true},
      {"DELETE /items/x HTTP/1.1\r\n\r\n", 204, "", "Content-Length", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    RawClient client(Port(false));
    ASSERT_TRUE(client.Send(c.request));
    // HEAD /text announces 1000 bytes and sends none. Without bodyless the reader would wait for
    // them.
    auto response = client.ReadResponse(c.bodyless);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    if (!c.header.empty()) {
      // Header gives an empty string for a missing header, so the 204 case, with the name
      // "Content-Length" and an empty value, checks that the header is absent.
      EXPECT_EQ(response->Header(c.header), c.value);
    }
    // The framing was right: the next answer on the connection is intact.
    ASSERT_TRUE(client.Send(Get("/items/next")));
    auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(nlohmann::json::parse(next->body)["id"], "next");
  }
  // Only requests that found a route reach the hooks.
  auto routes = hooks_.Routes();
  // Each of the eight cases is followed by one item.get.
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "item.get"), 8);
  // The five others are /throws, /missing-file, /file, HEAD /text and DELETE. The 404, 405 and 426
  // answers come from routing and leave no trace in the hooks.
  EXPECT_EQ(routes.size(), 8u + 5u);
}

// After a request that cannot be parsed or is too large, the server does not know where the next
// one starts, so it answers once and closes.
TEST_F(HttpExchangeTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  // The length in the 413 case is one byte over 1 GiB (1073741824 + 1) and no body follows, so the
  // refusal has to come from the head alone. The chunked case has a valid head and fails at its
  // first chunk size, "zz".
  const std::vector<Case> cases{
      {"NONSENSE\r\n\r\n", 400},
      {"GET /items/a HTTP/1.1\r\nContent-Length: zz\r\n\r\n", 400},
      {"GET /items/a HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET http://elsewhere/items/a HTTP/1.1\r\n\r\n", 400},
      {"GET /items/a%00b HTTP/1.1\r\n\r\n", 400},
      {"POST /items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /items/a HTTP/1.1\r\nX-Huge: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"POST /items HTTP/1.1\r\nContent-Length: 1073741825\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    // Cutting at 60 characters keeps the 70000-byte header out of the failure text.
    SCOPED_TRACE(c.request.substr(0, 60));
    for (bool tls : {false, true}) {
      RawClient client(Port(tls), Ca(tls));
      ASSERT_TRUE(client.Send(c.request));
      auto response = client.ReadResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(nlohmann::json::parse(response->body)["errors"][0]["code"], c.status);
      EXPECT_EQ(response->Header("Connection"), "close");
      EXPECT_EQ(client.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
    }
  }
  auto [after, err] = Do("GET", Base(false) + "/items/still-here");
  ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
  EXPECT_EQ(after.status, 200);
  // None of the 16 refused requests, eight on each port, reached the hooks, not even the POSTs to
  // the existing /items route.
  EXPECT_TRUE(hooks_.Routes() == std::vector<std::string>{"item.get"});
}

// The client holds back a 3 MiB body until the server sends its interim 100 answer, and the final
// answer follows on the same connection.
TEST_F(HttpExchangeTest, ExpectContinueUploads) {
  const std::string body = FileBytes(7, 3 << 20);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    RawClient client(Port(tls), Ca(tls));
    ASSERT_TRUE(client.Send("PUT /uploads/clip.mov HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer is a head alone, so it is read by itself before the body goes out.
    auto proceed = client.ReadHead();
    ASSERT_TRUE(proceed);
    EXPECT_EQ(proceed->status, 100);
    ASSERT_TRUE(client.Send(body));
    auto done = client.ReadResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    auto json = nlohmann::json::parse(done->body);
    EXPECT_EQ(json["name"], "clip.mov");
    EXPECT_EQ(json["size"], body.size());
    EXPECT_EQ(json["expect"], "100-continue");

    // Without a route the answer comes at once, and the body is never read.
    RawClient refused(Port(tls), Ca(tls));
    ASSERT_TRUE(refused.Send("PUT /nowhere HTTP/1.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    auto notFound = refused.ReadResponse();
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);
    // The announced 1000 bytes were not sent. The server cannot tell whether they will still come,
    // so it has to close instead of reading on for another request.
    EXPECT_EQ(refused.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);

    // The project's client (libcurl) uploads the same body.
    auto [put, err] = Do("PUT", Base(tls) + "/uploads/again", body);
    ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
    EXPECT_EQ(nlohmann::json::parse(put.body)["size"], body.size());
  }
}

TEST_F(HttpExchangeTest, FileRangesOnBothPorts) {
  struct Range {
    std::uint64_t offset, length;
  };
  for (bool tls : {false, true}) {
    // The ranges are the whole file, one byte near the start, the last byte, an empty range, which
    // is still a 200 with length 0, and 2 MiB from an uneven offset.
    for (auto r : {Range{0, kFileSize}, Range{1, 1}, Range{kFileSize - 1, 1}, Range{1000, 0}, Range{12345, 2 << 20}}) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + std::to_string(r.offset) + "+" + std::to_string(r.length));
      auto [got, err] = Do("GET", Base(tls) + "/file?offset=" + std::to_string(r.offset) +
                                      "&length=" + std::to_string(r.length));
      ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(r.length));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
      EXPECT_TRUE(got.body == FileBytes(r.offset, r.length));
    }
  }
}

// A fault with a status answers in place of the handler, for plain routes and for websocket
// upgrades alike.
TEST_F(HttpExchangeTest, ScriptedStatusReplacesTheHandler) {
  const std::string document = R"({"errors":[{"code":503,"title":"Service Unavailable"}]})";
  Fault fault;
  fault.status = 503;
  fault.body = document;
  fault.headers = {{"Retry-After", "7"}};
  hooks_.Script("text.get", fault);
  // An upgrade answered by a fault is refused with the fault's answer.
  fault.status = 429;
  // The same Fault object is changed and scripted again for the socket route. Retry-After stays in
  // it, so the 429 is expected to have that header and an empty body.
  fault.body.clear();
  hooks_.Script("socket", fault);

  auto [refused, err] = Do("GET", Base(true) + "/text");
  ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header.Get("Retry-After"), "7");
  // The fault sets only Retry-After; the content type is added by the server.
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, document);
  EXPECT_EQ(handlerRuns_.load(), 0);

  // The fault was used up: the handler answers again.
  auto [fine, err2] = Do("GET", Base(true) + "/text");
  ASSERT_EQ(err2, nullptr) << quenta::core::ErrText(err2);
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, TextBody());
  EXPECT_EQ(handlerRuns_.load(), 1);

  RawClient upgrade(Port(false));
  ASSERT_TRUE(upgrade.Send(UpgradeRequest("/socket")));
  auto answer = upgrade.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->Header("Retry-After"), "7");
  EXPECT_EQ(answer->body, "");
  // The refused upgrade must not have opened a websocket.
  EXPECT_EQ(sockets_.Opened(), 0u);
}

TEST_F(HttpExchangeTest, DelayAndDropFaults) {
  Fault delay;
  delay.delay = 20ms;
  hooks_.Script("item.get", delay);
  auto [late, err] = Do("GET", Base(false) + "/items/late");
  ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
  EXPECT_EQ(late.status, 200);
  // A delay alone only postpones the handler; it still runs and answers.
  EXPECT_EQ(handlerRuns_.load(), 1);

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Fault drop;
    drop.drop = true;
    // A fault serves one request, so each pass scripts its own.
    hooks_.Script("item.get", drop);
    RawClient client(Port(tls), Ca(tls));
    ASSERT_TRUE(client.Send(Get("/items/dropped")));
    EXPECT_EQ(client.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
    // Not even a status line goes out before a drop.
    EXPECT_EQ(client.Take(), "");
  }
  EXPECT_EQ(handlerRuns_.load(), 1);
  // The delayed request and the two dropped ones: hooks see a request even when its handler never
  // runs.
  EXPECT_EQ(hooks_.Routes().size(), 3u);
}

// Body faults on text and file bodies, from a script or from the handler's
// own answer, on both ports.
TEST_F(HttpExchangeTest, BodyFaultsDamageWhatGoesOut) {
  const std::string text = TextBody();
  const std::string file = FileBytes(0, 1000);
  struct Source {
    std::string route, target;
    // Points at the text or file string above, which outlives the table.
    const std::string* bytes;
  };
  const std::vector<Source> sources{{"text.get", "/text", &text}, {"file.get", "/file?offset=0&length=1000", &file}};
  // Truncated ends in a close after too few bytes, Corrupted delivers the full length and keeps
  // the connection, and Stalled sends some bytes and then leaves the connection open and silent.
  enum class Expect { Truncated, Corrupted, Stalled };
  struct Case {
    std::string name;
    BodyFault fault;
    Expect expect;
    std::size_t at;
  };
  // The BodyFault values are stallAfter, truncateAfter and corruptAt, in that order. When two are
  // set, the earlier offset acts first: corrupting byte 500 shows within the 600 bytes sent, and a
  // stall after 10 bytes means the cut at 20 is never reached, so the connection stays open.
  const std::vector<Case> cases{
      {"truncate", BodyFault{std::nullopt, 100, std::nullopt}, Expect::Truncated, 100},
      {"truncate before the body", BodyFault{std::nullopt, 0, std::nullopt}, Expect::Truncated, 0},
      {"corrupt", BodyFault{std::nullopt, std::nullopt, 5}, Expect::Corrupted, 5},
      {"corrupt the last byte", BodyFault{std::nullopt, std::nullopt, 999}, Expect::Corrupted, 999},
      {"corrupt before a truncation", BodyFault{std::nullopt, 600, 500}, Expect::Truncated, 600},
      {"stall", BodyFault{10, std::nullopt, std::nullopt}, Expect::Stalled, 10},
      {"stall before a truncation", BodyFault{10, 20, std::nullopt}, Expect::Stalled, 10},
  };
  for (bool tls : {false, true}) {
    for (const auto& source : sources) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + source.route + " " + c.name);
        Fault fault;
        fault.bodyFault = c.fault;
        hooks_.Script(source.route, fault);
        std::string expected = *source.bytes;
        // Corruption inverts all bits of one byte, so the result differs from the original
        // whatever the byte was.
        if (c.fault.corruptAt) expected[*c.fault.corruptAt] = static_cast<char>(~expected[*c.fault.corruptAt]);

        RawClient client(Port(tls), Ca(tls));
        ASSERT_TRUE(client.Send(Get(source.target)));
        auto head = client.ReadHead();
        ASSERT_TRUE(head);
        // The head announces the full length under every fault, which is how a client can notice
        // that bytes are missing.
        EXPECT_EQ(head->Header("Content-Length"), "1000");
        switch (c.expect) {
          case Expect::Truncated:
            EXPECT_EQ(client.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
            EXPECT_EQ(client.Take(), expected.substr(0, c.at));
            break;
          case Expect::Corrupted:
            ASSERT_TRUE(client.ReadAtLeast(1000));
            EXPECT_EQ(client.Take(), expected);
            // The answer was whole: the connection goes on.
            ASSERT_TRUE(client.Send(Get("/items/after")));
            ASSERT_TRUE(client.ReadResponse());
            break;
          case Expect::Stalled:
            // The stall has no end of its own, so a quiet connection that
            // is still open is certain.
            ASSERT_TRUE(client.ReadAtLeast(c.at));
            EXPECT_EQ(client.ReadUntilClosedOrQuiet(100ms), ReadEnd::Quiet);
            EXPECT_EQ(client.Take(), expected.substr(0, c.at));
            break;
        }
      }
    }
  }
}

// A handler can set a fault on its own response with no script involved. The route table here is
// local, so the test runs a second server beside the fixture's.
TEST_F(HttpExchangeTest, HandlersMayDamageTheirOwnBodies) {
  Router router;
  router.Add("GET", "/own", "own", [](Request&) {
    Response response = Response::Text(200, "text/plain", "abcdefghij");
    response.fault.truncateAfter = 4;
    response.fault.corruptAt = 1;
    return response;
  });
  Server server(router, ServerOptions{0, 0, certificates_, nullptr});
  // Bind reports failure as text, and an empty string means success. HttpPort is asked after it.
  ASSERT_EQ(server.Bind(), "");
  server.Serve();
  RawClient client(server.HttpPort());
  ASSERT_TRUE(client.Send(Get("/own")));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "10");
  EXPECT_EQ(client.ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
  // "abcdefghij" cut after 4 bytes is "abcd", and inverting index 1 changes the "b".
  EXPECT_EQ(client.Take(), std::string("a") + static_cast<char>(~'b') + "cd");
}

TEST_F(HttpExchangeTest, PeersLeavingMidAnswerAreHarmless) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    {
      // More answers than socket buffers hold: the server is still
      // sending when the reset arrives.
      RawClient client(Port(tls), Ca(tls));
      std::string requests;
      for (int i = 0; i < 8; ++i) requests += Get("/file");
      ASSERT_TRUE(client.Send(requests));
      // Waiting for the first head makes sure that the server has begun to answer before the
      // reset.
      ASSERT_TRUE(client.ReadHead());
      client.Reset();
    }
    auto [fine, err] = Do("GET", Base(tls) + "/items/alive");
    ASSERT_EQ(err, nullptr) << quenta::core::ErrText(err);
    EXPECT_EQ(fine.status, 200);
  }
}

// The server sends 10 of 100000 bytes and goes silent, so only the 300 ms deadline in ctx ends the
// call, and it must end as an error, not as a short success.
TEST_F(HttpExchangeTest, StalledAnswerTimesOutAtTheClient) {
  Fault stall;
  stall.bodyFault.stallAfter = 10;
  hooks_.Script("file.get", stall);
  auto [ctx, cancel] = quenta::core::WithTimeout(quenta::core::Background(), 300ms);
  auto [partial, err] = Do("GET", Base(false) + "/file?offset=0&length=100000", std::nullopt, ctx);
  EXPECT_NE(err, nullptr);
  cancel();
  // The stalled connection ends with its client; the server serves on.
  auto [fine, err2] = Do("GET", Base(false) + "/file?offset=0&length=100000");
  ASSERT_EQ(err2, nullptr);
  EXPECT_TRUE(fine.body == FileBytes(0, 100000));
}

// Brings six connections into different states, then stops the server once. The reads before Stop
// matter: they prove that the stalled and sending connections have reached their states.
TEST_F(HttpExchangeTest, StopEndsConnectionsWhereverTheyAre) {
  RawClient idle(Port(false));
  RawClient idleTls(Port(true), Ca(true));
  RawClient halfRequest(Port(false));
  // The head breaks off inside a header name, so the server is still waiting for the rest.
  ASSERT_TRUE(halfRequest.Send("GET /text HTTP/1.1\r\nHo"));

  Fault stall;
  stall.bodyFault.stallAfter = 10;
  hooks_.Script("text.get", stall);
  RawClient stalled(Port(true), Ca(true));
  ASSERT_TRUE(stalled.Send(Get("/text")));
  ASSERT_TRUE(stalled.ReadHead());
  ASSERT_TRUE(stalled.ReadAtLeast(10));

  // Blocked in sendfile(2): more answers than the socket buffers hold.
  RawClient sending(Port(false));
  std::string requests;
  for (int i = 0; i < 8; ++i) requests += Get("/file");
  ASSERT_TRUE(sending.Send(requests));
  ASSERT_TRUE(sending.ReadHead());

  Fault delay;
  // An hour is far beyond the test's limit, so Stop has to cut the delay short.
  delay.delay = std::chrono::hours(1);
  hooks_.Script("item.get", delay);
  RawClient delayed(Port(false));
  ASSERT_TRUE(delayed.Send(Get("/items/slow")));
  // A delayed request sends nothing back that could be waited for, so the hooks are polled until
  // they have seen it.
  ASSERT_TRUE(Eventually([&] {
    auto routes = hooks_.Routes();
    return std::find(routes.begin(), routes.end(), "item.get") != routes.end();
  }));

  ASSERT_TRUE(Finishes([&] { server_->Stop(); }));
  for (auto* client : {&idle, &idleTls, &halfRequest, &stalled, &sending, &delayed}) {
    // Answer bytes already on their way are read and kept; only the close at the end counts.
    EXPECT_EQ(client->ReadUntilClosedOrQuiet(kForever), ReadEnd::Closed);
  }
  EXPECT_EQ(handlerRuns_.load(), 1);  // the stalled one; the delayed handler never ran
  // The listening socket must be gone too, so a new connection is refused.
  EXPECT_FALSE(RawClient(Port(false)).Connected());
}

}  // namespace
}  // namespace sim::server::testing
