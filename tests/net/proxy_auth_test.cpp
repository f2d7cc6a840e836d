// Tests of the client through a real proxy (squid): Basic and NTLM
// authentication, both offered at once, an https proxy port, single sign-on
// with Negotiate against a real Kerberos realm when the proxy address has no
// user name, the proxy lookup as the only source of proxies, and no proxy
// password in any error text or diagnostic line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/diag_log.h"
#include "net/http_client.h"
#include "support/kdc_fixture.h"
#include "support/squid_fixture.h"
#include "support/streams.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::net {
namespace {

using test::Eventually;
using test::Kdc;
using test::ProxyAuth;
using test::Reply;
using test::SquidOptions;
using test::SquidProxy;
using test::TestServer;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "p@ss:w0rd-Q7";
constexpr const char* kWrongPassword = "wr0ng:Pa55!";
// Every form in which a password could leak.
const std::vector<std::string> kSecrets = {kPassword, "p%40ss%3Aw0rd-Q7", kWrongPassword, "wr0ng%3APa55%21"};

struct Mode {
  const char* name;
  ProxyAuth auth;
  bool httpsProxy;
  const char* wrongUser;  // NTLM: squid's test helper checks only the name
  const char* wrongPassword;
};

// The lines of text that hold every part.
int linesWith(const std::string& text, std::initializer_list<std::string_view> parts) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string_view::npos;
    if (all) ++n;
    start = end + 1;
  }
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = core::SetDiagSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(line);
    });
    target_.On("GET", "/asset", Reply{.body = "plain through"});
    tlsTarget_.On("GET", "/asset", Reply{.body = "sealed through"});
    target_.On("PUT", "/upload", Reply{});
    tlsTarget_.On("PUT", "/upload", Reply{});
  }

  void TearDown() override {
    core::SetDiagSink(previousSink_);
    std::lock_guard lock(mu_);
    for (const std::string& text : seen_) {
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a password leaked: " << text;
      }
    }
  }

  // A client whose lookup sends every target to proxyURL.
  std::shared_ptr<HTTPClient> clientVia(const std::string& proxyURL) {
    auto [proxy, err] = ParseURL(proxyURL);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return CreateHTTPClient([proxy](const Url&) -> core::Result<std::optional<Url>> { return std::optional(proxy); });
  }

  core::Result<Response> get(HTTPClient& client, const std::string& url) {
    Request req;
    req.url = ParseURL(url).value;
    auto result = client.Do(req);
    std::lock_guard lock(mu_);
    seen_.push_back(core::ErrText(result.err));
    return result;
  }

  void expectThrough(HTTPClient& client, const std::string& url, const std::string& body) {
    auto [resp, err] = get(client, url);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, body);
  }

  // Streamed bodies, which cannot be sent twice, reach both targets: the
  // proxy's authentication ends before they go out.
  void expectStreamedPuts(HTTPClient& client) {
    for (TestServer* server : {&target_, &tlsTarget_}) {
      Request put;
      put.method = "PUT";
      put.url = ParseURL(server->URL("/upload")).value;
      put.body = std::make_shared<test::ChunkReader>(std::vector<std::string>{"streamed ", "body"}, core::ErrEOF);
      put.contentLength = 13;
      auto [resp, err] = client.Do(put);
      ASSERT_EQ(err, nullptr) << core::ErrText(err);
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(server->Received().back().body, "streamed body");
    }
  }

  // Refused: the tunnel fails with the proxy's answer.
  void expectRefused(HTTPClient& client, const std::string& url) {
    auto [resp, err] = get(client, url);
    EXPECT_EQ(core::ErrText(err), "Get \"" + url + "\": proxy refused the tunnel: 407 Proxy Authentication Required");
  }

  test::ScopedTestCA ca_;  // before any client: the https target and the https proxy port
  TestServer target_;
  TestServer tlsTarget_{{.tls = true}};
  std::mutex mu_;
  std::vector<std::string> seen_;  // error texts and diagnostic lines; guarded by mu_
  core::DiagSink previousSink_;
};

class ProxyAuthTest : public ProxyTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(ProxyAuthTest, RightCredentialsPassAndWrongOnesAreRefused) {
  const Mode& mode = GetParam();
  auto [squid, err] = SquidProxy::Start(SquidOptions{.auth = mode.auth, .httpsPort = mode.httpsProxy,
                                                     .user = kUser, .password = kPassword});
  ASSERT_EQ(err, nullptr) << core::ErrText(err);

  auto good = clientVia(squid->ProxyURL(kUser, kPassword, mode.httpsProxy));
  expectThrough(*good, target_.URL("/asset"), "plain through");
  expectThrough(*good, tlsTarget_.URL("/asset"), "sealed through");
  expectStreamedPuts(*good);
  good.reset();  // squid logs a tunnel when it closes
  for (TestServer* server : {&target_, &tlsTarget_}) {
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server->Port());
    EXPECT_TRUE(Eventually([&] { return squid->AccessLogHas({"TCP_TUNNEL/200", tunnel}); }))
        << squid->AccessLog();
  }

  auto bad = clientVia(squid->ProxyURL(mode.wrongUser, mode.wrongPassword, mode.httpsProxy));
  const int before = target_.Requests() + tlsTarget_.Requests();
  expectRefused(*bad, target_.URL("/asset"));
  expectRefused(*bad, tlsTarget_.URL("/asset"));
  EXPECT_EQ(target_.Requests() + tlsTarget_.Requests(), before);

  // Without a user name the client offers Negotiate alone: a proxy that
  // asks for Basic or NTLM gets no empty credentials, its one challenge ends
  // the exchange. A target of its own keeps other clients' lines apart.
  TestServer unreached{{.tls = true}};
  auto anonymous = clientVia(squid->ProxyURL("", "", mode.httpsProxy));
  expectRefused(*anonymous, unreached.URL("/asset"));
  const std::string denied = "CONNECT 127.0.0.1:" + std::to_string(unreached.Port()) + " ";
  EXPECT_TRUE(Eventually([&] { return squid->AccessLogHas({"TCP_DENIED/407", denied}); }));
  EXPECT_EQ(linesWith(squid->AccessLog(), {denied}), 1) << squid->AccessLog();
  EXPECT_EQ(unreached.Requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Squid, ProxyAuthTest,
    ::testing::Values(Mode{"Basic", ProxyAuth::kBasic, false, kUser, kWrongPassword},
                      Mode{"Ntlm", ProxyAuth::kNtlm, false, "mallory", kPassword},
                      Mode{"BasicAndNtlm", ProxyAuth::kBasicAndNtlm, false, "mallory", kWrongPassword},
                      Mode{"HttpsProxyPort", ProxyAuth::kBasic, true, kUser, kWrongPassword}),
    [](const ::testing::TestParamInfo<Mode>& param) { return std::string(param.param.name); });

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Single sign-on: a proxy address without a user name, a proxy that asks
// for Negotiate, and a test realm with the user and the proxy's service
// principal HTTP/localhost. The ticket is found as GSS-API finds it, through
// KRB5_CONFIG and KRB5CCNAME.
struct SignOnMode {
  const char* name;
  ProxyAuth auth;
  bool httpsProxy;
};

class SignOnTest : public ProxyTest, public ::testing::WithParamInterface<SignOnMode> {};

TEST_P(SignOnTest, ATicketPassesWithoutUserNameAndNoTicketIsRefused) {
  const SignOnMode& mode = GetParam();
  auto [kdc, kdcErr] = Kdc::Start();
  ASSERT_EQ(kdcErr, nullptr) << core::ErrText(kdcErr);
  ASSERT_EQ(kdc->AddUser(kUser, kPassword), nullptr);
  auto [keytab, keytabErr] = kdc->AddService("HTTP/localhost");
  ASSERT_EQ(keytabErr, nullptr) << core::ErrText(keytabErr);
  auto [ticket, signInErr] = kdc->SignIn(kUser, kPassword);
  ASSERT_EQ(signInErr, nullptr) << core::ErrText(signInErr);
  auto [squid, err] = SquidProxy::Start(SquidOptions{.auth = mode.auth, .httpsPort = mode.httpsProxy, .user = kUser,
                                                     .password = kPassword, .keytab = keytab,
                                                     .krb5Config = kdc->ConfigFile()});
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  ScopedEnv config("KRB5_CONFIG", kdc->ConfigFile().c_str());

  {
    SCOPED_TRACE("the user's ticket");
    ScopedEnv cache("KRB5CCNAME", ticket.c_str());
    auto client = clientVia(squid->ProxyURL("", "", mode.httpsProxy));
    expectThrough(*client, target_.URL("/asset"), "plain through");
    expectThrough(*client, tlsTarget_.URL("/asset"), "sealed through");
    expectStreamedPuts(*client);
  }
  // The proxy names the principal it authenticated: Negotiate, not Basic.
  const std::string principal = std::string(kUser) + "@" + Kdc::kRealm;
  for (TestServer* server : {&target_, &tlsTarget_}) {
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server->Port()) + " ";
    EXPECT_TRUE(Eventually([&] { return squid->AccessLogHas({"TCP_TUNNEL/200", tunnel, principal}); }))
        << squid->AccessLog();
  }

  {
    SCOPED_TRACE("no ticket");
    ScopedEnv cache("KRB5CCNAME", kdc->EmptyCache().c_str());
    auto client = clientVia(squid->ProxyURL("", "", mode.httpsProxy));
    const int before = target_.Requests() + tlsTarget_.Requests();
    expectRefused(*client, target_.URL("/asset"));
    expectRefused(*client, tlsTarget_.URL("/asset"));
    EXPECT_EQ(target_.Requests() + tlsTarget_.Requests(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Squid, SignOnTest,
    ::testing::Values(SignOnMode{"Negotiate", ProxyAuth::kNegotiate, false},
                      SignOnMode{"NegotiateAndBasic", ProxyAuth::kNegotiateAndBasic, false},
                      SignOnMode{"NegotiateHttpsProxyPort", ProxyAuth::kNegotiate, true}),
    [](const ::testing::TestParamInfo<SignOnMode>& param) { return std::string(param.param.name); });

TEST_F(ProxyTest, TheLookupAloneChoosesTheProxy) {
  auto [squid, err] = SquidProxy::Start(SquidOptions{.auth = ProxyAuth::kNone});
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  const std::string dead = "http://127.0.0.1:1";
  ScopedEnv env[] = {{"http_proxy", dead.c_str()},  {"HTTPS_PROXY", dead.c_str()}, {"https_proxy", dead.c_str()},
                     {"ALL_PROXY", dead.c_str()},   {"all_proxy", dead.c_str()},   {"NO_PROXY", "127.0.0.1,localhost"},
                     {"no_proxy", "127.0.0.1,localhost"}};

  {
    SCOPED_TRACE("no proxy from the lookup: direct, whatever the environment says");
    std::vector<std::string> asked;
    auto direct = CreateHTTPClient([&](const Url& target) -> core::Result<std::optional<Url>> {
      asked.push_back(target.String());
      return std::optional<Url>();
    });
    expectThrough(*direct, target_.URL("/asset"), "plain through");
    expectThrough(*direct, tlsTarget_.URL("/asset"), "sealed through");
    EXPECT_EQ(asked, (std::vector<std::string>{target_.URL("/asset"), tlsTarget_.URL("/asset")}));
  }
  {
    SCOPED_TRACE("a proxy from the lookup, although no_proxy names the target");
    auto viaSquid = clientVia(squid->ProxyURL("", ""));
    expectThrough(*viaSquid, target_.URL("/asset"), "plain through");
    viaSquid.reset();
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(target_.Port());
    EXPECT_TRUE(Eventually([&] { return squid->AccessLogHas({"TCP_TUNNEL/200", tunnel}); }))
        << squid->AccessLog();
  }
  {
    SCOPED_TRACE("a proxy without a scheme, as proxy scripts name them, is an http proxy");
    std::string schemeless = squid->ProxyURL("", "");
    schemeless.erase(0, schemeless.find("//"));
    auto viaScript = clientVia(schemeless);
    expectThrough(*viaScript, tlsTarget_.URL("/asset"), "sealed through");
  }
}

}  // namespace
}  // namespace quenta::net
