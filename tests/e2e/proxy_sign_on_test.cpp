// Single sign-on through a proxy end to end: the real quenta-worker set to a
// manual proxy that names no user, squid asking for Negotiate, a test
// Kerberos realm, and the user's ticket found through the worker's
// environment (KRB5_CONFIG, KRB5CCNAME). A download from korvid-sim and an
// upload confirmed by the realtime channel alone pass the proxy and are
// verified; the proxy names the principal it let through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/download_fixture.h"
#include "e2e/upload_fixture.h"
#include "ipc/message.h"
#include "support/kdc_fixture.h"
#include "support/squid_fixture.h"
#include "support/sync.h"

namespace quenta {
namespace {

using test::session::json;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-Pa55";

// A realm with the user signed in, and squid asking for Negotiate as the
// service principal HTTP/localhost.
class ProxySignOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [kdc, kdcErr] = test::Kdc::Start();
    ASSERT_EQ(kdcErr, nullptr) << core::ErrText(kdcErr);
    kdc_ = std::move(kdc);
    ASSERT_EQ(kdc_->AddUser(kUser, kPassword), nullptr);
    auto [keytab, keytabErr] = kdc_->AddService("HTTP/localhost");
    ASSERT_EQ(keytabErr, nullptr) << core::ErrText(keytabErr);
    auto [ticket, signInErr] = kdc_->SignIn(kUser, kPassword);
    ASSERT_EQ(signInErr, nullptr) << core::ErrText(signInErr);
    ticket_ = ticket;
    auto [squid, squidErr] = test::SquidProxy::Start(
        {.auth = test::ProxyAuth::kNegotiate, .user = kUser, .keytab = keytab, .krb5Config = kdc_->ConfigFile()});
    ASSERT_EQ(squidErr, nullptr) << core::ErrText(squidErr);
    squid_ = std::move(squid);
  }

  // The worker's environment: GSS-API finds the realm and the ticket there.
  std::map<std::string, std::string> kerberosEnv() const {
    return {{"KRB5_CONFIG", kdc_->ConfigFile()}, {"KRB5CCNAME", ticket_}};
  }

  // Sets the worker's proxy to "http://localhost:PORT": no user name, and
  // the host of the proxy's service principal. True once it is in force.
  bool useProxy(test::session::Session& s) const {
    const std::string proxy = squid_->ProxyURL("", "");
    s.Send("update-proxy-settings", json{{"proxy-setting", "manual"}, {"proxy-server", proxy}}.dump());
    return s.WaitForState([&](const json& state) { return state["proxyFor"] == proxy; });
  }

  // One call of the service's API by the worker, through the proxy: true
  // when the service answers it. A refusal by the proxy ends the wait at
  // once: the worker tells the app (notice 910) and retries without end.
  static bool serviceAnswers(test::session::Session& s) {
    s.Send("test-api-get", R"({"endpoint":"/v2/accounts/acct"})");
    json result;
    const bool seen = s.Next([&](const json& e) {
      if (e["type"] == "message" && e["data"].value("code", 0) == ipc::CodeInvalidProxySettings) {
        result = e["data"];
        return true;
      }
      if (e["type"] != "test-api-result") return false;
      result = e["data"];
      return true;
    });
    EXPECT_EQ(result.value("status", 0), 200) << result.dump();
    return seen && result.value("status", 0) == 200;
  }

  // squid records a tunnel when it closes: call after the worker ended. The
  // service's API, its storage and its realtime channel share the
  // simulator's TLS port.
  void expectTunnelsSignedOn(test::session::Session& s) const {
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(s.Sim().HttpsPort()) + " ";
    const std::string principal = std::string(kUser) + "@" + test::Kdc::kRealm;
    EXPECT_TRUE(test::Eventually([&] { return squid_->AccessLogHas({"TCP_TUNNEL/200", tunnel, principal}); }))
        << squid_->AccessLog();
  }

  std::unique_ptr<test::Kdc> kdc_;
  std::string ticket_;  // KRB5CCNAME of the user's credential cache
  std::unique_ptr<test::SquidProxy> squid_;
};

TEST_F(ProxySignOnTest, ADownloadPassesWithTheUsersTicket) {
  using namespace test::download;  // NOLINT: the fixture's vocabulary
  // A multi-part file: API calls and several storage requests.
  Download d(service({file("clip", "A001.mov", 45 * 1024 * 1024 + 7)}), kerberosEnv());
  ASSERT_TRUE(useProxy(d));
  ASSERT_TRUE(serviceAnswers(d));
  const json reply = d.Request({{"assetIds", {"clip"}}});
  EXPECT_EQ(reply["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << d.Log();
  EXPECT_EQ(readFile(d.Dest() + "/A001.mov"), d.Content("clip"));
  EXPECT_EQ(d.Stop(), 3);
  expectTunnelsSignedOn(d);
}

TEST_F(ProxySignOnTest, TheRealtimeChannelPassesWithTheUsersTicket) {
  using namespace test::upload;  // NOLINT: the fixture's vocabulary
  Upload u(uploadService(), kerberosEnv());
  ASSERT_TRUE(useProxy(u));
  ASSERT_TRUE(serviceAnswers(u));
  // Polling learns nothing: only the realtime channel, a websocket through
  // the proxy, can confirm the upload.
  u.RefuseEvery("rest.upload_status", 503);
  writeFile(u.Src() + "/a.mov", 3000);
  EXPECT_EQ(u.Request({u.Src() + "/a.mov"})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << u.Log();
  EXPECT_EQ(u.Content(u.AssetOf(u.Src() + "/a.mov")), readFile(u.Src() + "/a.mov"));
  EXPECT_GE(u.control("GET", "/_sim/counters")["realtime"]["joins"], 1);
  EXPECT_EQ(u.Stop(), 3);
  expectTunnelsSignedOn(u);
}

}  // namespace
}  // namespace quenta
