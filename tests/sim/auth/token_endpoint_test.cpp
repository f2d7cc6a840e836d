// Tests of the token endpoint over a real socket: refresh tokens exchanged
// for access tokens, in form and JSON bodies, and the OAuth errors for
// unknown tokens, other grants and malformed requests.
#include "auth/token_endpoint.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.h"
#include "net/http_client.h"
#include "realtime/realtime.h"
#include "server/server.h"
#include "storage/presign.h"

namespace sim::auth {
namespace {

using nlohmann::json;
using quenta::test::TempDir;

// Runs the token endpoint behind a real server on a free port and talks to it through the HTTP
// client. SetUp stores two users with their refresh tokens, registers the route, then binds and
// serves; Post sends one request and returns the parts of the response the tests compare. The
// fixture holds the same TokenIssuer that the service uses, so a test can verify a token it
// received, or expire all of them, without another request.
class TokenEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::User user;
    user.id = "u1";
    user.accountId = "a1";
    store_.PutUser(user, "refresh-1");
    // The same object is stored again under another id, so both users belong to account a1.
    user.id = "u2";
    store_.PutUser(user, "tok+/=&");  // needs escaping in a form
    // The route goes into the router before the server is built from it, so it is in place by the
    // time the first request can arrive.
    RegisterTokenEndpoint(router_, service_);
    server::ServerOptions options;
    options.certificates = server::MakeCertificates();
    server_ = std::make_unique<server::Server>(router_, std::move(options));
    // Bind reports failure as text, and empty means success. Post asks for the port later, so it
    // may only run once this has passed.
    ASSERT_EQ(server_->Bind(), "");
    server_->Serve();
    client_ = quenta::net::CreateHTTPClient(
        [](const quenta::net::Url&) -> quenta::core::Result<std::optional<quenta::net::Url>> {
          return std::optional<quenta::net::Url>();
        });
  }
  // The server stops before any member is destroyed, since its handlers work on the store, the
  // issuer and the service.
  void TearDown() override { server_->Stop(); }

  struct Answer {
    int status = 0;
    json body;
    std::string cacheControl;
  };

  Answer Post(const std::string& contentType, std::string body) {
    quenta::net::Request req;
    req.method = "POST";
    req.url = quenta::net::ParseURL("http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/oauth/token").value;
    if (!contentType.empty()) req.header.Set("Content-Type", contentType);
    req.SetBody(std::move(body));
    auto [resp, err] = client_->Do(req);
    if (err != nullptr) {
      // The failure is recorded here and the caller gets a default Answer, whose status of 0
      // matches no expected one.
      ADD_FAILURE() << "exchange failed";
      return {};
    }
    // With exceptions turned off, a response that is not JSON gives a discarded value instead of
    // throwing.
    return {resp.status, json::parse(resp.body, nullptr, false), resp.header.Get("Cache-Control")};
  }

  // Declared in order of dependence: content_ needs the folder, store_ needs content_, and
  // service_ refers to the five members above it. Destruction runs the other way, so nothing
  // outlives what it uses.
  TempDir dir_;
  store::ContentStore content_{dir_.path()};
  store::Store store_{content_};
  TokenIssuer tokens_{std::chrono::seconds(900)};
  storage::Presigner presigner_;
  realtime::Hub hub_;
  Settings settings_;
  Service service_{store_, tokens_, presigner_, hub_, settings_};
  server::Router router_;
  std::unique_ptr<server::Server> server_;
  std::shared_ptr<quenta::net::HTTPClient> client_;
};

constexpr const char* kForm = "application/x-www-form-urlencoded";

TEST_F(TokenEndpointTest, RefreshTokenBuysAnAccessToken) {
  // In a form, a bare "+" means a blank and "&" ends the value, so "tok+/=&" has to travel as
  // tok%2B%2F%3D%26, while JSON carries it unchanged. The cases also show what is tolerated:
  // parameters in any order, an unknown client_id, a null scope, and JSON sent without a content
  // type and with a leading blank.
  const struct {
    const char* name;
    std::string contentType, body, user, refresh;
  } cases[] = {
      {"form", kForm, "grant_type=refresh_token&refresh_token=refresh-1", "u1", "refresh-1"},
      {"form, escaped", kForm, "refresh_token=tok%2B%2F%3D%26&grant_type=refresh_token&client_id=x", "u2", "tok+/=&"},
      {"JSON", "application/json; charset=utf-8", R"({"grant_type":"refresh_token","refresh_token":"refresh-1"})", "u1",
       "refresh-1"},
      {"JSON without a type", "", R"( {"grant_type":"refresh_token","refresh_token":"tok+/=&","scope":null})", "u2",
       "tok+/=&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Post(c.contentType, c.body);
    // The answer's body is printed on failure, and the test ends here because the checks below
    // need a successful one.
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["token_type"], "Bearer");
    EXPECT_EQ(a.body["expires_in"], 900);
    // The refresh token is handed back unchanged, not replaced by a new one, so it can be used
    // again.
    EXPECT_EQ(a.body["refresh_token"], c.refresh);
    EXPECT_EQ(a.cacheControl, "no-store");
    ASSERT_TRUE(a.body["access_token"].is_string());
    const std::optional<TokenClaims> claims = tokens_.Verify(a.body["access_token"].get<std::string>());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->subject, c.user);
  }
}

TEST_F(TokenEndpointTest, RenewalWorksAfterEveryTokenExpired) {
  const std::string form = "grant_type=refresh_token&refresh_token=refresh-1";
  const std::string before = Post(kForm, form).body.value("access_token", "");
  // This ends the access tokens only; the refresh token is kept by the store and still works
  // below.
  tokens_.ExpireAll();
  // Applies to tokens issued from now on, and expires_in has to follow it from 900 to 60.
  tokens_.SetLifetime(std::chrono::seconds(60));
  EXPECT_FALSE(tokens_.Verify(before));
  const Answer a = Post(kForm, form);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["expires_in"], 60);
  EXPECT_TRUE(tokens_.Verify(a.body.value("access_token", "")));
}

TEST_F(TokenEndpointTest, BadRequestsGetOAuthErrors) {
  // A well-formed request with an unknown token gets invalid_grant, and another grant type is
  // reported as such even when it has no refresh token. A repeated parameter is refused although
  // its first value is valid. The last body has 1048576 x's behind its parameters, and its
  // invalid_request, unlike the invalid_grant for an unknown token, shows that it is turned down
  // for its size.
  const struct {
    const char* name;
    std::string contentType, body, error;
  } cases[] = {
      {"unknown refresh token", kForm, "grant_type=refresh_token&refresh_token=nope", "invalid_grant"},
      {"other grant", kForm, "grant_type=password&username=u1&password=x", "unsupported_grant_type"},
      {"other grant in JSON", "application/json", R"({"grant_type":"client_credentials"})", "unsupported_grant_type"},
      {"no grant", kForm, "refresh_token=refresh-1", "invalid_request"},
      {"no refresh token", kForm, "grant_type=refresh_token", "invalid_request"},
      {"empty body", kForm, "", "invalid_request"},
      {"repeated parameter", kForm, "grant_type=refresh_token&refresh_token=refresh-1&refresh_token=x",
       "invalid_request"},
      {"broken JSON", "application/json", R"({"grant_type": "refresh_token",)", "invalid_request"},
      {"JSON array", "application/json", R"(["refresh_token"])", "invalid_request"},
      {"JSON number for a token", "application/json", R"({"grant_type":"refresh_token","refresh_token":7})",
       "invalid_request"},
      {"deep nesting", "application/json", std::string(100000, '['), "invalid_request"},
      {"huge body", kForm, "grant_type=refresh_token&refresh_token=" + std::string(1 << 20, 'x'), "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Post(c.contentType, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.value("error", ""), c.error) << a.body.dump();
    EXPECT_TRUE(a.body.contains("error_description"));
  }
  // The server is still there and still answers.
  EXPECT_EQ(Post(kForm, "grant_type=refresh_token&refresh_token=refresh-1").status, 200);
}

}  // namespace
}  // namespace sim::auth
