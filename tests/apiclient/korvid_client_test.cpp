// Tests of the API client against a local TLS server: the status rules and
// their texts, back-off and the breaker, credentials renewal through a fake
// of the desktop app, 429 pauses, page walks, header stamping, the proxy
// notice through squid, and secrets kept out of logs and error texts.
#include "apiclient/korvid_client_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient_support.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "core/task.h"
#include "logs/file_logger.h"
#include "net/environment.h"
#include "net/http_client.h"
#include "net/server_context.h"
#include "support/squid_fixture.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::apiclient {
namespace {

using namespace std::chrono_literals;
using apitest::base64URLNoPad;
using apitest::FakeApp;
using apitest::LogCapture;
using core::Clock;
using test::Eventually;
using test::Finishes;
using test::Reply;
using test::ReplyWriter;
using test::ServerRequest;
using test::TestServer;
using State = CircuitBreaker::State;

// The stamped headers derive from this value: X-Korvid-Client carries it whole and User-Agent
// carries it after "korvid-". HeadersAreStampedInOrder spells both results out, so its
// expectations must change together with this constant.
constexpr const char* kClientID = "quenta/1.4.2";

// A JWT of the shape the app supplies (unsigned: the client never checks).
std::string jwt(std::string_view subject) {
  const int64_t exp = 4102444800;  // 2100-01-01
  // Only the middle part is built here. The first and last parts are fixed text, so two tokens
  // differ just in their subject, which is what tells jwt("old") from jwt("new"). The subject goes
  // into the JSON unescaped and must therefore hold no quote or backslash.
  return "eyJhbGciOiJIUzI1NiJ9." + base64URLNoPad(core::Sprintf(R"({"exp":%d,"sub":"%s"})", exp, subject)) +
         ".c2lnbmF0dXJlLW9mLXRoZS1zZXJ2aWNl";
}

// Back-offs, pauses and polls in milliseconds; the network limits stay as in
// production (TLS under the sanitizers is slow), and so does the breaker's
// window, so that two failures always fall within it.
core::Timing testTiming() {
  core::Timing t = core::ScaledTiming(100);
  // A default-constructed Timing holds the production values; the three limits below are copied
  // back from it over the scaled ones.
  const core::Timing production;
  t.tlsHandshakeTimeout = production.tlsHandshakeTimeout;
  t.responseHeaderTimeout = production.responseHeaderTimeout;
  t.breakerWindow = production.breakerWindow;
  return t;
}

// Requests the server received on path.
int requestsTo(const TestServer& server, std::string_view path) {
  // The count runs over all that the server has received so far, so a test that uses one path for
  // several rounds takes the count first and compares the difference.
  int n = 0;
  for (const ServerRequest& r : server.Received()) n += r.path == path ? 1 : 0;
  return n;
}

// Each test gets its own TLS server, fake app, log capture and credentials store, while the timing
// table, the environment, the client ID and the diagnostic sink belong to the whole process. SetUp
// therefore replaces those and TearDown puts them back. A test lists its secrets in secrets_, and
// TearDown then searches every text collected during the test for them, so a leak fails the test
// even if it never looked at the line in question.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apitest::WhileIdle([this] {
      core::SetTimingForTest(testTiming());
      ::setenv("QUENTA_TEST_API_URL", server_.URL("").c_str(), 1);
      // The variable is changed before this call, here as in TearDown, so that the environment is
      // set anew with the server's address already in place.
      net::SetEnvironment("");
      net::SetKorvidClientID(kClientID);
    });
    // The sink captures the fixture, so it must be taken out again before the fixture goes.
    // Diagnostic lines can come from other threads than the test's, hence the lock around seen_.
    previousDiag_ = core::SetDiagSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      seen_.emplace_back(line);
    });
  }

  void TearDown() override {
    // The sink goes first: after this the collected lines can be read and the fixture destroyed
    // without a new line being directed to it.
    core::SetDiagSink(previousDiag_);
    // No secret reaches a job-log line, a diagnostic line or an error text.
    std::vector<std::string> texts = log_.Lines();
    {
      std::lock_guard g(mu_);
      texts.insert(texts.end(), seen_.begin(), seen_.end());
    }
    // A test that leaves secrets_ empty passes this check trivially. An entry must not be an empty
    // string, because find reports an empty string at position 0 of any text and the check would
    // fail on the first line.
    for (const std::string& text : texts) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret leaked: " << text;
      }
    }
    apitest::WhileIdle([] {
      ::unsetenv("QUENTA_TEST_API_URL");
      net::SetEnvironment("");
      // One test empties the client ID, so it is put back here along with the environment and the
      // production timing.
      net::SetKorvidClientID(kClientID);
      core::SetTimingForTest(core::Timing{});
    });
  }

  // A client whose job-log lines go to log_ (or, with jobLogs, to the job
  // logs).
  std::shared_ptr<korvidClient> newClient(net::FindProxyFunc findProxy = nullptr, bool jobLogs = false,
                                          net::HTTPClientOptions options = {}) {
    KorvidClientSettings s;
    s.RateLimiterSettings = {1000, 1, 0.25};
    s.IpcOut = app_;
    if (!jobLogs) s.JobLog = log_.Func();
    // The client gets a pointer to the fixture's store, not a snapshot: a later
    // creds_.SetCredentials, from a server handler or a reaction of the app, reaches calls that
    // are already under way.
    s.Credentials = &creds_;
    // The HTTP client is created within this call, under the environment variables of that moment.
    // TransportFailuresThatNoRepetitionCures relies on it to get a client without the test CA.
    return createKorvidClientWithClient(net::CreateHTTPClient(std::move(findProxy), options), std::move(s));
  }

  // The error's text, also checked for secrets at the end of the test.
  std::string text(const core::Err& err) {
    // An error is searched for secrets only if this method has run on it. GoogleTest evaluates
    // what follows << only when an assertion fails, so a test that wants the check on success
    // calls text(err) inside the comparison itself.
    std::string t = core::ErrText(err);
    // mu_ is not recursive, so this method must not be called with mu_ held.
    std::lock_guard g(mu_);
    seen_.push_back(t);
    return t;
  }

  test::ScopedTestCA ca_;  // before any client
  TestServer server_{{.tls = true}};
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  LogCapture log_;
  net::CredentialsStore creds_;
  std::vector<std::string> secrets_;

 private:
  core::DiagSink previousDiag_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // diagnostic lines and error texts; guarded by mu_
};

TEST_F(ClientTest, ServerErrorsBackOffTripTheBreakerAndItRecovers) {
  auto client = newClient();
  std::mutex mu;
  std::vector<State> states;             // guarded by mu: the breaker as each attempt arrived
  std::vector<Clock::time_point> times;  // guarded by mu
  server_.On("GET", "/v2/flaky", [&](const ServerRequest&, ReplyWriter& w) {
    std::size_t n;
    {
      std::lock_guard g(mu);
      // The state is read before the request is answered, so entry i shows the breaker as it was
      // when it let attempt i through, not what that attempt's outcome made of it.
      states.push_back(client->Breaker().GetState());
      times.push_back(Clock::now());
      n = states.size();
    }
    // n counts this request too: requests 1 to 3 get a 503 and the fourth gets the JSON that ends
    // the call.
    w.Send(n <= 3 ? Reply{.status = 503, .body = "busy"} : Reply{.body = R"({"id":"a1"})"});
  });

  nlohmann::json got;
  auto [resp, err] = client->Get(nullptr, "/v2/flaky", DecodeInto(got));
  ASSERT_EQ(err, nullptr) << text(err);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(got, nlohmann::json({{"id", "a1"}}));

  // Two failures trip the breaker; the third attempt is a trial, whose
  // failure trips it again; the fourth trial succeeds and closes it.
  std::lock_guard g(mu);
  EXPECT_EQ(states, (std::vector<State>{State::kClosed, State::kClosed, State::kTrial, State::kTrial}));
  EXPECT_EQ(client->Breaker().GetState(), State::kClosed);
  const auto unit = core::timing().apiRetryUnit;
  ASSERT_EQ(times.size(), 4u);
  // The expected gaps are 1, 2 and 4 units for i = 1, 2 and 3. They are lower bounds only, since
  // the breaker's pause and a slow machine can both lengthen them.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], unit * (1 << (i - 1))) << i;
  // Only failed attempts leave a line, so four attempts give three, and the number in a line is
  // that of the repetitions already made, starting from 0.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[503] Retries: 0 | /v2/flaky", "[503] Retries: 1 | /v2/flaky",
                                                    "[503] Retries: 2 | /v2/flaky"}));
}

TEST_F(ClientTest, StatusesThatEndTheCallAtOnce) {
  const std::string token = jwt("final");
  secrets_ = {token, "s3cr3t-cookie", "AKIAEXAMPLE", "f00dfeed"};
  creds_.SetCredentials("Bearer " + token, "refresh");
  // The error text depends on the body. A JSON body is indented with tabs below the status and
  // path; anything else, an empty body included, gives a dump of status line, headers and body, in
  // which Set-Cookie is reduced to *** while X-Trace keeps its value. A 403 has a fixed text that
  // ignores its body. In the last case only the secret parts are replaced, so "Bearer " and n=2
  // stay readable.
  const struct {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"501 is not retried; its JSON body is indented",
       Reply{.status = 501, .body = R"({"errors":[{"code":"nope","detail":{}}],"ids":[]})"},
       "[501] /v2/final\n{\n\t\"errors\": [\n\t\t{\n\t\t\t\"code\": \"nope\",\n\t\t\t\"detail\": {}\n\t\t}\n\t],\n"
       "\t\"ids\": []\n}"},
      {"a body that is not JSON gives a dump without credential fields",
       Reply{.status = 404, .headers = {{"Set-Cookie", "session=s3cr3t-cookie"}, {"X-Trace", "t1"}},
             .body = "no such thing"},
       "[404] /v2/final\nHTTP/1.1 404 Not Found\r\nSet-Cookie: ***\r\nX-Trace: t1\r\nContent-Length: 13\r\n\r\n"
       "no such thing"},
      {"an empty body is no JSON either",
       Reply{.status = 422},
       "[422] /v2/final\nHTTP/1.1 422 Unprocessable Entity\r\nContent-Length: 0\r\n\r\n"},
      {"403", Reply{.status = 403, .body = "{}"}, "[403] Forbidden | /v2/final"},
      {"the token and presigned signatures echoed in a body are masked",
       Reply{.status = 400,
             .body = "{\"echo\":\"Bearer " + token +
                     "\",\"url\":\"https://store.test/o?X-Amz-Credential=AKIAEXAMPLE&X-Amz-Signature=f00dfeed&n=2\"}"},
       "[400] /v2/final\n{\n\t\"echo\": \"Bearer ***\",\n\t\"url\": "
       "\"https://store.test/o?X-Amz-Credential=***&X-Amz-Signature=***&n=2\"\n}"},
  };
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the route again replaces the reply of the previous case, so one client and one
    // path serve the whole table.
    server_.On("DELETE", "/v2/final", c.reply);
    const int before = server_.Requests();
    auto [resp, err] = client->Delete(nullptr, "/v2/final", nullptr, nullptr);
    EXPECT_EQ(text(err), c.want);
    // Unlike a call that fails before any answer, a call ended by its status returns the response
    // together with the error.
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->status, c.reply.status);
    EXPECT_EQ(server_.Requests() - before, 1);
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
  EXPECT_EQ(client->Breaker().GetState(), State::kClosed);
}

TEST_F(ClientTest, SuccessfulBodiesAreReadIntoTheResult) {
  // No content is not a decoding failure: a 204 and a body of mere white space give no error and
  // leave the result alone. Text that does not parse is an error even though the status is 200,
  // and it leaves the result alone as well. After a redirect, status and body are those of the
  // final answer.
  const struct {
    const char* name;
    Reply reply;
    int wantStatus;
    bool wantErr;
    nlohmann::json want;  // the result afterwards; it starts as "untouched"
  } cases[] = {
      {"JSON", Reply{.body = R"({"id":"a1","n":[1,2]})"}, 200, false, {{"id", "a1"}, {"n", {1, 2}}}},
      {"first value only", Reply{.body = R"({"id":"a2"} {"id":"ignored"})"}, 200, false, {{"id", "a2"}}},
      {"204", Reply{.status = 204}, 204, false, "untouched"},
      {"empty 200", Reply{.body = " \r\n"}, 200, false, "untouched"},
      {"a followed redirect", Reply{.status = 302, .headers = {{"Location", "/v2/moved"}}}, 200, false,
       nlohmann::json::array()},
      {"not JSON", Reply{.body = "<html>"}, 200, true, "untouched"},
  };
  server_.On("GET", "/v2/moved", Reply{.body = "[]"});
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.On("GET", "/v2/asset", c.reply);
    nlohmann::json result = "untouched";
    auto [resp, err] = client->Get(nullptr, "/v2/asset", DecodeInto(result));
    EXPECT_EQ(err != nullptr, c.wantErr) << text(err);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, "");  // read and dropped
    EXPECT_EQ(result, c.want);
  }
}

TEST_F(ClientTest, RequestBodiesAreTheJSONOfTheParameters) {
  auto client = newClient();
  for (const char* method : {"GET", "POST", "DELETE"}) server_.On(method, "/v2/body", Reply{.body = "{}"});
  nlohmann::ordered_json params = {{"b", 1}, {"a", "<x>"}};
  ASSERT_EQ(client->Get(nullptr, "/v2/body", nullptr).err, nullptr);
  ASSERT_EQ(client->Post(nullptr, "/v2/body", params, nullptr).err, nullptr);
  ASSERT_EQ(client->Delete(nullptr, "/v2/body", {{"ids", {"1"}}}, nullptr).err, nullptr);
  const auto got = server_.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "null");  // a call without parameters sends null
  EXPECT_EQ(got[1].body, R"({"b":1,"a":"\u003cx\u003e"})");
  EXPECT_EQ(got[2].body, R"({"ids":["1"]})");
}

TEST_F(ClientTest, HeadersAreStampedInOrder) {
  const std::string token = "Bearer " + jwt("stamp");
  struct Case {
    const char* name;
    bool graphQL;
    std::optional<ReviewLinkHeaders> link;
    std::string token;
    std::map<std::string, std::string> extra;
    std::vector<std::pair<std::string, std::string>> want;  // "{session}" stands for the session id
  };
  const std::vector<std::pair<std::string, std::string>> common = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json;charset=UTF-8"},
      {"User-Agent", "korvid-quenta/1.4.2"},
      {"X-Connection-Id", "{session}"},
      {"X-Korvid-Client", "quenta/1.4.2"}};
  // Builds an expected list from the headers peculiar to a case, followed by the common ones. The
  // comparison below is of vectors, so it checks order and duplicates, not just presence. The last
  // case cannot use this helper, because there Accept is replaced where it stands and only X-Extra
  // goes to the end.
  auto with = [&](std::vector<std::pair<std::string, std::string>> head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };
  // The same link travels in two ways: a REST call sends its id and password as two headers, while
  // a GraphQL call sends one combined header and adds the two Apollographql-Client headers.
  // Without an id the password is not sent either.
  const Case cases[] = {
      {"no credentials: no Authorization", false, std::nullopt, "", {}, with({})},
      {"REST with a review link", false, ReviewLinkHeaders{"rl-1", "?>?>>>"}, token, {},
       with({{"X-Password", "?>?>>>"}, {"X-Review-Link-Id", "rl-1"}, {"Authorization", token}})},
      {"GraphQL with a review link", true, ReviewLinkHeaders{"rl-1", "?>?>>>"}, token, {},
       with({{"X-Korvid-Share-Authentication", "cmwtMTo_Pj8-Pj4="},
             {"Authorization", token},
             {"Apollographql-Client-Name", "korvid-quenta"},
             {"Apollographql-Client-Version", "quenta/1.4.2"}})},
      {"a review link without an id adds nothing", false, ReviewLinkHeaders{"", "pw"}, "", {}, with({})},
      {"extra headers come last and replace in place", false, std::nullopt, "",
       {{"accept", "text/plain"}, {"X-Extra", "1"}},
       {{"Accept", "text/plain"},
        {"Content-Type", "application/json;charset=UTF-8"},
        {"User-Agent", "korvid-quenta/1.4.2"},
        {"X-Connection-Id", "{session}"},
        {"X-Korvid-Client", "quenta/1.4.2"},
        {"X-Extra", "1"}}},
  };
  // The names this test judges. Whatever else the HTTP layer sends is filtered out below, so a
  // newly stamped header has to be added here before the test can notice it.
  const std::vector<std::string> stamped = {
      "X-Korvid-Share-Authentication", "X-Password", "X-Review-Link-Id", "Authorization",
      "Apollographql-Client-Name", "Apollographql-Client-Version", "Accept", "Content-Type", "User-Agent",
      "X-Connection-Id", "X-Korvid-Client", "X-Extra"};
  server_.On("POST", "/v2/stamp", Reply{.body = "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvidClientSettings s;
    s.Headers = c.extra;
    s.Credentials = &creds_;
    s.JobLog = log_.Func();
    auto client = createKorvidClientWithClient(net::CreateHTTPClient(nullptr), std::move(s));
    // The getter returns the extra headers as they were given, "accept" in lower case included;
    // names are brought into canonical form only for the comparison below.
    EXPECT_EQ(client->Headers(), c.extra);
    // The credentials are set after the client exists, so the test also shows that the
    // Authorization value is taken from the store when a call is stamped.
    creds_.SetCredentials(c.token, "");
    core::Context ctx = core::Background();
    if (c.link) ctx = WithReviewLinkHeaders(ctx, *c.link);
    if (c.graphQL) ctx = net::SetServerContext(ctx, "/graphql");
    auto [resp, err] = client->Post(ctx, "/v2/stamp", nullptr, nullptr);
    ASSERT_EQ(err, nullptr) << text(err);

    std::vector<std::pair<std::string, std::string>> got;
    const ServerRequest last = server_.Received().back();
    for (const auto& [name, value] : last.headers) {
      const std::string canonical = net::Headers::CanonicalKey(name);
      if (std::find(stamped.begin(), stamped.end(), canonical) != stamped.end()) got.emplace_back(canonical, value);
    }
    auto want = c.want;
    for (auto& [name, value] : want) {
      // Session ids are random and differ from client to client, so the placeholder is filled in
      // only now, from the client that made the call.
      if (value == "{session}") value = client->Session();
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(ClientTest, SessionIdsAreRandomVersion4UUIDs) {
  const std::string a = newClient()->Session(), b = newClient()->Session();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    // The text has groups of 8, 4, 4, 4 and 12 digits. The third group starts at index 8 + 1 + 4 +
    // 1 = 14 and begins with the version digit; the fourth starts at 19, and its first digit holds
    // the variant bits, which allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  }
}

TEST_F(ClientTest, CallsThatCannotBeStampedFailWithoutBeingSent) {
  auto client = newClient();
  server_.On("GET", "/v2/me", Reply{.body = "{}"});
  // A line break in a review-link password: every attempt would fail alike.
  auto [resp, err] = client->Get(WithReviewLinkHeaders(nullptr, {"rl-1", "pass\nX-Injected: 1"}), "/v2/me", nullptr);
  EXPECT_EQ(text(err), "invalid value for header field \"X-Password\"");
  // No request was made, so there is no response, and the error names the header but does not
  // repeat the value with the line break.
  EXPECT_EQ(resp, nullptr);

  apitest::WhileIdle([] { net::SetKorvidClientID(""); });
  auto [resp2, err2] = client->Get(nullptr, "/v2/me", nullptr);
  EXPECT_EQ(text(err2), kMissingClientID);
  EXPECT_EQ(resp2, nullptr);
  // One count covers both calls: neither the invalid header value nor the empty client ID let a
  // request reach the server.
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(ClientTest, UnauthorizedWithoutARefreshTokenEndsTheCall) {
  const struct {
    const char* name;
    std::string accessToken;
    std::string wantAuthorization;
  } cases[] = {
      {"no credentials yet", "", ""},
      {"an access token alone", "Bearer " + jwt("alone"), "Bearer " + jwt("alone")},
  };
  server_.On("GET", "/v2/me", Reply{.status = 401});
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creds_.SetCredentials(c.accessToken, "");
    const int before = server_.Requests();
    auto [resp, err] = client->Get(nullptr, "/v2/me", nullptr);
    EXPECT_EQ(text(err), kCredentialsExpired);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(server_.Requests() - before, 1);
    EXPECT_EQ(server_.Received().back().Header("Authorization"), c.wantAuthorization);
  }
  // Without a refresh token there is nothing to renew with, so in both cases the app is not even
  // asked.
  EXPECT_TRUE(app_->Sent("refresh-credentials").empty());
}

TEST_F(ClientTest, CallSentBeforeTheFirstCredentialsRepeatsAtOnceWithThem) {
  // The app's first "credentials" line is stored while a command's call,
  // stamped without them, is out. An hour's pause after a renewal: the
  // call could not end within the test's time if it paused or renewed.
  core::Timing slowRenewal = testTiming();
  slowRenewal.tokenRenewPause = std::chrono::hours(1);
  apitest::UseTiming(slowRenewal);
  const std::string token = "Bearer " + jwt("first");
  secrets_ = {jwt("first")};
  server_.On("GET", "/v2/me", [&](const ServerRequest& r, ReplyWriter& w) {
    if (r.Header("Authorization").empty()) {
      // The token is stored before the 401 is sent. By the time the client hears the refusal, the
      // store already differs from what the request carried, and that alone must make it repeat
      // the call.
      creds_.SetCredentials(token, "");  // no refresh token: only a repetition can succeed
      w.Send(Reply{.status = 401});
      return;
    }
    w.Send(Reply{.body = R"({"name":"ok"})"});
  });
  auto client = newClient();
  core::Err err;
  ASSERT_TRUE(Finishes([&] { err = client->Get(nullptr, "/v2/me", nullptr).err; }));
  EXPECT_EQ(err, nullptr) << text(err);
  ASSERT_EQ(server_.Requests(), 2);
  EXPECT_EQ(server_.Received().back().Header("Authorization"), token);
  EXPECT_TRUE(app_->Sent("refresh-credentials").empty());
}

TEST_F(ClientTest, ConcurrentUnauthorizedCallsRenewOnceAndBothRepeat) {
  const std::string oldToken = "Bearer " + jwt("old"), newToken = "Bearer " + jwt("new");
  secrets_ = {jwt("old"), jwt("new")};
  creds_.SetCredentials(oldToken, "refresh-1");
  // The app answers "refresh-credentials" a little later with a "credentials" event.
  app_->React("refresh-credentials", [&](const FakeApp::Event&) {
    // A reaction runs on the caller's thread inside FakeApp::Send. Handing the answer to a pool
    // task lets Send return first, so the callers really have to wait for the new credentials
    // instead of finding them in place.
    core::Go([&] { creds_.SetCredentials(newToken, "refresh-2"); });
  });
  std::atomic<int> stale{0};
  server_.On("GET", "/v2/me", [&](const ServerRequest& r, ReplyWriter& w) {
    if (r.Header("Authorization") == oldToken) {
      // The first request waits in its handler until the second has raised the count to 2. Without
      // this, the first call could renew before the second was stamped, and the second would then
      // go out with the new token and never see a 401.
      ++stale;
      // Both calls hold the expired token before either hears 401.
      EXPECT_TRUE(Eventually([&] { return stale.load() >= 2; }));
      w.Send(Reply{.status = 401});
      return;
    }
    w.Send(Reply{.body = R"({"name":"ok"})"});
  });

  auto client = newClient();
  core::Err errs[2];
  std::thread calls[2];
  for (int i = 0; i < 2; ++i) calls[i] = std::thread([&, i] { errs[i] = client->Get(nullptr, "/v2/me", nullptr).err; });
  for (std::thread& t : calls) ASSERT_TRUE(Finishes([&] { t.join(); }));
  for (const core::Err& e : errs) EXPECT_EQ(e, nullptr) << text(e);

  const auto events = app_->Sent("refresh-credentials");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, nlohmann::ordered_json(""));
  int withOld = 0, withNew = 0;
  for (const ServerRequest& r : server_.Received()) {
    withOld += r.Header("Authorization") == oldToken ? 1 : 0;
    withNew += r.Header("Authorization") == newToken ? 1 : 0;
  }
  // Each call is sent once with the old token and once with the new one, which makes four requests
  // in all but a single renewal event.
  EXPECT_EQ(withOld, 2);
  EXPECT_EQ(withNew, 2);
  EXPECT_FALSE(client->isRenewingAuthToken());
  EXPECT_FALSE(creds_.IsRefreshing());
}

// IMF-fixdate of a time d from now.
std::string httpDate(std::chrono::seconds d) {
  // The date has whole seconds only, so the pause read back from it can be a little shorter than
  // d. The test relies on no exact length, just on a pause far longer than its own run.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + d);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text is 29 characters long, as in "Sun, 06 Nov 1994 08:49:37 GMT", and fits with its
  // terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(ClientTest, TooManyRequestsPausesEveryCallForTheRetryAfterTime) {
  for (const std::string& retryAfter : {std::string("120"), httpDate(120s)}) {
    SCOPED_TRACE(retryAfter);
    // The pause lives in the client's limiter, so each round takes a new client; the server and
    // log_ are shared by both rounds, hence the counts taken beforehand and the look at the last
    // [429] line only.
    auto client = newClient();
    server_.On("GET", "/v2/paced",
               std::vector<Reply>{Reply{.status = 429, .headers = {{"Retry-After", retryAfter}}}, Reply{.body = "{}"}});
    server_.On("GET", "/v2/other", Reply{.body = "{}"});
    const int pacedBefore = requestsTo(server_, "/v2/paced"), otherBefore = requestsTo(server_, "/v2/other");

    core::Err pacedErr, otherErr;
    std::thread paced([&] { pacedErr = client->Get(nullptr, "/v2/paced", nullptr).err; });
    // A rate and a bucket both at 0 mark the paused limiter. The second call must start only after
    // this, or it could slip out before the 429 has been handled.
    ASSERT_TRUE(Eventually([&] { return client->Limiter().Rate() == 0 && client->Limiter().Bucket() == 0; }));
    std::thread other([&] { otherErr = client->Get(nullptr, "/v2/other", nullptr).err; });
    std::this_thread::sleep_for(30ms);
    // Nothing goes out while the limiter is paused: neither the repetition
    // nor any other call.
    EXPECT_EQ(requestsTo(server_, "/v2/paced") - pacedBefore, 1);
    EXPECT_EQ(requestsTo(server_, "/v2/other") - otherBefore, 0);

    // The short pause takes the place of the 120 seconds; otherwise neither thread could end
    // within the time that Finishes allows.
    client->Limiter().PauseFor(1ms);  // as if the named time had passed
    ASSERT_TRUE(Finishes([&] { paced.join(); }));
    ASSERT_TRUE(Finishes([&] { other.join(); }));
    EXPECT_EQ(pacedErr, nullptr) << text(pacedErr);
    EXPECT_EQ(otherErr, nullptr) << text(otherErr);
    EXPECT_EQ(requestsTo(server_, "/v2/paced") - pacedBefore, 2);
    EXPECT_EQ(log_.Starting("[429]").back(), "[429] Retries: 0 | /v2/paced ");
    // A 429 asks for a slower pace and is not counted as a failure of the service.
    EXPECT_EQ(client->Breaker().GetState(), State::kClosed);
  }
}

// Every page of a queue until it closes.
std::vector<net::Page> drain(const core::ChanPtr<net::Page>& pages) {
  std::vector<net::Page> out;
  while (auto p = pages->Recv()) out.push_back(std::move(*p));
  return out;
}

TEST_F(ClientTest, APageWalkFollowsNextLinksOnePageAtATime) {
  // The header also names a "last" page, which the walk must not mistake for the next one. The
  // third reply has no Link header at all, and that is what ends the walk.
  auto links = [&](const std::string& next) {
    return test::HeaderList{{"Link", "<" + server_.URL(next) + ">; rel=\"next\", <" + server_.URL("/v2/list/3") +
                                         ">; rel=\"last\""}};
  };
  server_.On("POST", "/v2/list", Reply{.headers = links("/v2/list/2"), .body = "[1]"});
  server_.On("POST", "/v2/list/2", Reply{.headers = links("/v2/list/3"), .body = "[2]"});
  server_.On("POST", "/v2/list/3", Reply{.body = "[3]"});
  auto client = newClient();

  auto pages = client->PaginatedPost(nullptr, "/v2/list", {{"page_size", 2}});
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_.Requests(), 1);  // the next request waits until the page is taken

  const auto got = drain(pages);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Err, nullptr) << got[i].Error();
    EXPECT_EQ(got[i].Body, "[" + std::to_string(i + 1) + "]");
  }
  // The parameters are sent again with the requests for pages 2 and 3, and those are POST requests
  // too, as the routes above accept nothing else.
  for (const ServerRequest& r : server_.Received()) EXPECT_EQ(r.body, R"({"page_size":2})") << r.path;
}

TEST_F(ClientTest, AFailedPageEndsTheWalkWithAnErrorPage) {
  server_.On("GET", "/v2/list", Reply{.headers = {{"Link", "<" + server_.URL("/v2/list/2") + ">; rel=\"next\""}},
                                      .body = "[1]"});
  server_.On("GET", "/v2/list/2", Reply{.status = 403});
  auto client = newClient();
  const auto got = drain(client->PaginatedGet(nullptr, "/v2/list"));
  // The page already read is still delivered. The error comes after it as a page of its own with
  // an empty body, and then the queue closes.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Err, nullptr);
  EXPECT_EQ(got[0].Body, "[1]");
  EXPECT_EQ(got[1].Error(), "[403] Forbidden | /v2/list/2");
  EXPECT_EQ(got[1].Body, "");
}

TEST_F(ClientTest, PageWalksStayOnTheServiceAndEnd) {
  // Next pages elsewhere would receive the access token: each ends the walk
  // with an error page, and nothing is sent there.
  creds_.SetCredentials("Bearer tkn-secret", "");
  TestServer elsewhere{{.tls = true}};
  elsewhere.On("GET", "/v2/list/2", Reply{.body = "[2]"});
  const std::string port = std::to_string(server_.Port());
  // The first three entries differ from the service's address in one part each, so a check that
  // compared only some of scheme, host and port would let one of them through.
  const std::string cases[] = {
      elsewhere.URL("/v2/list/2"),                 // another port
      "https://localhost:" + port + "/v2/list/2",  // another host name
      "ftp://127.0.0.1:" + port + "/v2/list/2",    // another scheme
      "/v2/list/2",                                // no site at all
  };
  auto client = newClient();
  for (const std::string& next : cases) {
    SCOPED_TRACE(next);
    server_.On("GET", "/v2/list", Reply{.headers = {{"Link", "<" + next + ">; rel=\"next\""}}, .body = "[1]"});
    const auto pages = drain(client->PaginatedGet(nullptr, "/v2/list"));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].Body, "[1]");
    EXPECT_EQ(pages[1].Error(), "next page \"" + next + "\" is not on the service's own site");
  }
  EXPECT_EQ(elsewhere.Requests(), 0);

  // A service that always names a next page: the walk stops at its bound.
  server_.On("GET", "/v2/endless", Reply{.headers = {{"Link", "<" + server_.URL("/v2/endless") + ">; rel=\"next\""}},
                                         .body = "[]"});
  KorvidClientSettings s;
  s.RateLimiterSettings = {1000, 1, 0.25};
  s.JobLog = log_.Func();
  s.Credentials = &creds_;
  s.MaxPages = 3;
  const int before = server_.Requests();
  // The temporary client lives until the end of the full expression, thus until drain has read the
  // queue to its close.
  const auto pages = drain(createKorvidClientWithClient(net::CreateHTTPClient(nullptr), std::move(s))
                               ->PaginatedGet(nullptr, "/v2/endless"));
  // Three pages and the error page make four entries. The bound is checked before the next request
  // goes out, so the server sees three requests, not four.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2].Err, nullptr);
  EXPECT_EQ(pages[3].Error(), "the listing ended after 3 pages");
  EXPECT_EQ(server_.Requests() - before, 3);
}

TEST_F(ClientTest, TransportFailuresThatNoRepetitionCures) {
  server_.On("GET", "/v2/loop", Reply{.status = 302, .headers = {{"Location", "/v2/loop"}}});
  server_.On("GET", "/v2/me", Reply{.body = "{}"});
  // A client that does not trust the test CA.
  std::shared_ptr<korvidClient> untrusting;
  apitest::WhileIdle([&] {
    // The value is copied into a string because unsetenv may invalidate the pointer that getenv
    // returned. The variable must be set at this point, which the fixture's ca_ sees to.
    const std::string ca = ::getenv("QUENTA_TEST_CA_FILE");
    ::unsetenv("QUENTA_TEST_CA_FILE");
    // The client is made while the variable is absent and keeps that state: the variable is back
    // before its first call, and the call still has to fail.
    untrusting = newClient();
    ::setenv("QUENTA_TEST_CA_FILE", ca.c_str(), 1);
  });
  auto client = newClient();

  auto [loopResp, loopErr] = client->Get(nullptr, "/v2/loop", nullptr);
  EXPECT_EQ(loopResp, nullptr);
  EXPECT_TRUE(text(loopErr).ends_with("stopped after 10 redirects")) << text(loopErr);

  auto [caResp, caErr] = untrusting->Get(nullptr, "/v2/me", nullptr);
  EXPECT_EQ(caResp, nullptr);
  EXPECT_TRUE(core::Is(caErr, net::ErrUnknownAuthority)) << text(caErr);

  // A reply larger than the client reads.
  net::HTTPClientOptions small;
  // One byte is enough for the limit, as the reply "{}" has two.
  small.maxBodyBytes = 1;
  auto [bigResp, bigErr] = newClient(nullptr, false, small)->Get(nullptr, "/v2/me", nullptr);
  EXPECT_TRUE(core::Is(bigErr, net::ErrBodyTooLarge)) << text(bigErr);


  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});  // none was repeated
}

TEST_F(ClientTest, OtherTransportFailuresAreRetriedUntilTheScopeEnds) {
  secrets_ = {"abc123", "tkn-secret"};
  server_.On("GET", "/v2/drop", Reply{.drop = true});
  auto client = newClient();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only after three lines guarantees that at least two repetitions were made. More
    // attempts may follow before the cancellation takes effect, so the checks below look at the
    // first three lines and ignore the rest.
    EXPECT_TRUE(Eventually([&] { return log_.Lines().size() >= 3; }));
    cancel();
  });
  auto [resp, err] = client->Get(ctx, "/v2/drop?X-Amz-Signature=abc123&token=tkn-secret&part=2", nullptr);
  canceller.join();
  EXPECT_EQ(resp, nullptr);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << text(err);

  const auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  // The first line of an entry shows the path without its query. The failure below it shows the
  // whole URL, with the values of X-Amz-Signature and token masked and the harmless part=2 kept.
  const std::string failure =
      "Get \"" + server_.URL("/v2/drop?X-Amz-Signature=***&token=***&part=2") + "\": EOF";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], core::Sprintf("[Response Error] Retries: %d | /v2/drop | false\n%s", i, failure));
  }
  EXPECT_EQ(client->Breaker().GetState(), State::kClosed);  // transport failures are no breaker failures
}

TEST_F(ClientTest, AnAnswerCutShortIsRetried) {
  // The first answer ends inside its head or its body; the repetition reads
  // the whole answer.
  auto client = newClient();
  // The first text stops before the blank line that ends the head. The second announces 9 body
  // bytes but delivers only the 4 of {"a", so even a complete head with status 200 must not count
  // as success.
  for (const std::string cut : {"HTTP/1.1 200 OK\r\nX-Foo: bar", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\""}) {
    SCOPED_TRACE(cut);
    const std::size_t before = log_.Lines().size();
    std::atomic<int> calls{0};
    server_.On("GET", "/v2/me", [&](const ServerRequest&, ReplyWriter& w) {
      if (calls++ > 0) return w.Send(Reply{.body = R"({"a":1})"});
      w.WriteRaw(cut);
      w.Close();
    });
    nlohmann::json result;
    auto [resp, err] = client->Get(nullptr, "/v2/me", DecodeInto(result));
    ASSERT_EQ(err, nullptr) << text(err);
    EXPECT_EQ(result, nlohmann::json({{"a", 1}}));
    EXPECT_EQ(calls.load(), 2);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with("[Response Error] Retries: 0 | /v2/me | false\n")) << lines.back();
    // A connection that ends within an answer gives "unexpected EOF", unlike the plain "EOF" of
    // the dropped connection in the test above.
    EXPECT_TRUE(lines.back().ends_with("unexpected EOF")) << lines.back();
  }
}

TEST_F(ClientTest, AProxyAuthenticationFailureNotifiesTheAppWhileRetrying) {
  auto [squid, squidErr] = test::SquidProxy::Start(
      test::SquidOptions{.auth = test::ProxyAuth::kBasic, .user = "alice", .password = "s3cret-Pa55"});
  ASSERT_EQ(squidErr, nullptr) << core::ErrText(squidErr);
  secrets_ = {"wr0ng-Pa55"};
  const net::Url proxy = net::ParseURL(squid->ProxyURL("alice", "wr0ng-Pa55")).value;
  auto client = newClient([proxy](const net::Url&) -> core::Result<std::optional<net::Url>> {
    return std::optional<net::Url>(proxy);
  });
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // FakeApp records the event and releases its lock before it calls the reaction, so Sent can be
  // called here and already includes the current notice. The second notice thus cancels the call
  // during its second attempt.
  app_->React("message", [&, cancel = cancel](const FakeApp::Event&) {
    if (app_->Sent("message").size() >= 2) cancel();
  });

  auto [resp, err] = client->Get(ctx, "/v2/me", nullptr);
  const std::string failure =
      "Get \"" + server_.URL("/v2/me") + "\": proxy refused the tunnel: 407 Proxy Authentication Required";
  EXPECT_EQ(resp, nullptr);
  // The call ends with the failure of its last attempt, not with the text of the cancellation.
  EXPECT_EQ(text(err), failure);
  const auto notices = app_->Sent("message");
  ASSERT_EQ(notices.size(), 2u);  // one per failed attempt
  for (const auto& n : notices) {
    EXPECT_EQ(n.data.dump(),
              R"({"type":"settingsError","title":"Proxy authentication required",)"
              R"("message":"Configure your proxy authentication and try again.","code":910})");
  }
  // Two attempts failed but only the first was followed by a repetition, so only that one is
  // logged.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[Response Error] Retries: 0 | /v2/me | false\n" + failure});
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(ClientTest, LinesGoToTheJobLogOfTheRequestsScope) {
  char folder[] = "/tmp/apiclient-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // "/tmp/apiclient-test-" has 20 characters, so folder + 20 points at the six that mkdtemp filled
  // in. The job id is therefore as unique as the folder.
  const std::string id = "job-" + std::string(folder + 20);
  auto [logger, err] = logs::InitWithID(id, folder, "job.log");
  ASSERT_EQ(err, nullptr) << text(err);
  server_.On("GET", "/v2/logged", std::vector<Reply>{Reply{.status = 500}, Reply{.body = "{}"}});

  auto client = newClient(nullptr, /*jobLogs=*/true);
  ASSERT_EQ(client->Get(logs::ContextWithID(nullptr, id), "/v2/logged", nullptr).err, nullptr);
  // The job log is closed before the file is read, so that its content is complete.
  logs::Close(id);
  std::ifstream in(std::string(folder) + "/job.log");
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search starts with a space because the logger puts text of its own before the client's
  // line.
  EXPECT_NE(content.find(" [500] Retries: 0 | /v2/logged\n"), std::string::npos) << content;
  std::filesystem::remove_all(folder);
}

// Stands apart from ClientTest, whose scaled timing would turn the seconds expected here into
// milliseconds.
class ProductionTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { apitest::UseTiming(core::Timing{}); }
};

TEST_F(ProductionTimingTest, BackOffDoublesFromOneSecondUpToTwoMinutes) {
  // Attempt n waits 2^n seconds up to the ceiling: attempt 6 gives 64, while attempt 7 would give
  // 128 and is cut to 120.
  const int want[] = {1, 2, 4, 8, 16, 32, 64, 120, 120};
  for (int attempt = 0; attempt < 9; ++attempt) {
    EXPECT_EQ(exponentialBackoffDelay(attempt), std::chrono::seconds(want[attempt])) << attempt;
  }
  // Doubling 10000 times would overflow an integer, so this checks that the ceiling also holds for
  // attempts far beyond the table.
  EXPECT_EQ(exponentialBackoffDelay(10000), std::chrono::seconds(120));
}

}  // namespace
}  // namespace quenta::apiclient
