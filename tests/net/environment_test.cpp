// Tests of the environment settings (the address rule, the test-build
// override, the realtime address and its masked form) and of the server
// marker carried by contexts.
#include "net/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "net/credentials.h"
#include "net/server_context.h"
#include "support/sync.h"

namespace quenta::net {
namespace {

constexpr const char* kOverrides[] = {"QUENTA_TEST_API_URL", "QUENTA_TEST_WEB_URL", "QUENTA_TEST_SOCKET_URL"};

// The realtime address up to its query: the socket host and the path.
std::string socketBase() {
  std::string url = GetSocketServerURL("c");
  return url.substr(0, url.find('?'));
}

// First in the program, so that it sees the settings as the process starts
// (CTest runs it in a process of its own).
TEST(EnvironmentStartTest, ProductionAddressesAreInPlaceBeforeAnyEnvironmentIsSet) {
  for (const char* name : kOverrides) {
    if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " is set";
  }
  const std::string api = ApiHostUrl(), web = WebAppUrl(), sock = socketBase();
  SetEnvironment("prod");
  EXPECT_EQ(ApiHostUrl(), api);
  EXPECT_EQ(WebAppUrl(), web);
  EXPECT_EQ(socketBase(), sock);
  ASSERT_TRUE(api.starts_with("https://api.")) << api;
  const std::string d = api.substr(std::string("https://api.").size());
  EXPECT_FALSE(d.empty());
  EXPECT_EQ(web, "https://next." + d);
  EXPECT_EQ(sock, "wss://api." + d + "/socket/websocket");
}

// Clears the test overrides and the settings the tests change, and puts
// everything back afterwards (production addresses).
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(kOverrides); ++i) {
      if (const char* v = std::getenv(kOverrides[i])) saved_[i] = v;
      ::unsetenv(kOverrides[i]);
    }
    SetEnvironment("");
    oldClientID_ = KorvidClientID();
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kOverrides); ++i) {
      if (saved_[i]) {
        ::setenv(kOverrides[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kOverrides[i]);
      }
    }
    SetEnvironment("");
    SetKorvidClientID(oldClientID_);
    Credentials().SetCredentials("", "");
  }

  // The service domain, as the production API address shows it.
  static std::string domain() {
    const std::string api = ApiHostUrl();
    EXPECT_TRUE(api.starts_with("https://api.")) << api;
    return api.substr(std::string("https://api.").size());
  }

 private:
  std::optional<std::string> saved_[3];
  std::string oldClientID_;
};

TEST_F(EnvironmentTest, EnvironmentNameStandsBetweenSubdomainAndDomain) {
  const std::string d = domain();
  struct Case {
    std::string env, api, web, socket;
  };
  const Case cases[] = {
      {"", "https://api." + d, "https://next." + d, "wss://api." + d},
      {"prod", "https://api." + d, "https://next." + d, "wss://api." + d},
      {"staging", "https://api.staging." + d, "https://next.staging." + d, "wss://api.staging." + d},
      {"dev", "https://api.dev." + d, "https://next.dev." + d, "wss://api.dev." + d},
      // Only the exact name "prod" means production.
      {"Prod", "https://api.Prod." + d, "https://next.Prod." + d, "wss://api.Prod." + d},
  };
  for (const Case& c : cases) {
    SetEnvironment(c.env);
    EXPECT_EQ(ApiHostUrl(), c.api) << "env " << c.env;
    EXPECT_EQ(WebAppUrl(), c.web) << "env " << c.env;
    EXPECT_EQ(socketBase(), c.socket + "/socket/websocket") << "env " << c.env;
  }
}

#ifdef QUENTA_TEST_HOOKS
TEST_F(EnvironmentTest, TestOverridesReplaceTheComputedAddresses) {
  const std::string d = domain();
  ::setenv("QUENTA_TEST_API_URL", "http://127.0.0.1:4100", 1);
  ::setenv("QUENTA_TEST_SOCKET_URL", "ws://127.0.0.1:4101", 1);
  ::setenv("QUENTA_TEST_WEB_URL", "", 1);  // empty counts as unset
  SetEnvironment("staging");
  EXPECT_EQ(ApiHostUrl(), "http://127.0.0.1:4100");
  EXPECT_EQ(WebAppUrl(), "https://next.staging." + d);
  EXPECT_EQ(socketBase(), "ws://127.0.0.1:4101/socket/websocket");

  ::unsetenv("QUENTA_TEST_API_URL");
  ::unsetenv("QUENTA_TEST_SOCKET_URL");
  SetEnvironment("staging");
  EXPECT_EQ(ApiHostUrl(), "https://api.staging." + d);
}
#endif

TEST_F(EnvironmentTest, SocketAddressCarriesTokenIdentityAndVersion) {
  const std::string d = domain();
  SetKorvidClientID("quenta/1.4.2");
  struct Case {
    std::string token, connectionID, query;
  };
  const Case cases[] = {
      // Only the token's own space becomes %20; its other bytes are
      // form-encoded, and a space elsewhere stays "+".
      {"Bearer ab.c+d/e=", "conn 1",
       "Authorization=Bearer%20ab.c%2Bd%2Fe%3D&connection_id=conn+1&korvid_client=quenta%2F1.4.2&vsn=2.0.0"},
      {"", "c", "Authorization=&connection_id=c&korvid_client=quenta%2F1.4.2&vsn=2.0.0"},
      // Only the first "Bearer+" is rewritten.
      {"Bearer Bearer x", "c",
       "Authorization=Bearer%20Bearer+x&connection_id=c&korvid_client=quenta%2F1.4.2&vsn=2.0.0"},
  };
  for (const Case& c : cases) {
    Credentials().SetCredentials(c.token, "refresh");
    EXPECT_EQ(GetSocketServerURL(c.connectionID), "wss://api." + d + "/socket/websocket?" + c.query)
        << "token " << c.token;
  }
}

TEST_F(EnvironmentTest, SocketAddressWaitsForAPendingRefresh) {
  Credentials().SetCredentials("Bearer old", "r");
  Credentials().RefreshCredentials();
  std::string url;
  std::thread reader([&] { url = GetSocketServerURL("c"); });
  Credentials().SetCredentials("Bearer new", "r");
  ASSERT_TRUE(test::Finishes([&] { reader.join(); }));
  EXPECT_NE(url.find("Authorization=Bearer%20new&"), std::string::npos) << url;
}

TEST(MaskSocketURLTest, HidesOnlyTheAuthorizationValue) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"wss://h/socket/websocket?Authorization=Bearer%20abc&connection_id=c&vsn=2.0.0",
       "wss://h/socket/websocket?Authorization=***&connection_id=c&vsn=2.0.0"},
      {"wss://h/s?connection_id=c&Authorization=Bearer%20abc", "wss://h/s?connection_id=c&Authorization=***"},
      {"wss://h/s?Authorization=tok#frag", "wss://h/s?Authorization=***#frag"},
      {"wss://h/s?Authorization=&vsn=2.0.0", "wss://h/s?Authorization=&vsn=2.0.0"},
      {"wss://h/s?XAuthorization=keep&vsn=2.0.0", "wss://h/s?XAuthorization=keep&vsn=2.0.0"},
      {"wss://h/Authorization=path", "wss://h/Authorization=path"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSocketURL(c.in), c.want) << c.in;
}

TEST(ServerContextTest, OnlyTheGraphQlMarkerSelectsGraphQl) {
  const core::Context bg = core::Background();
  EXPECT_FALSE(IsGraphQlServer(nullptr));
  EXPECT_FALSE(IsGraphQlServer(bg));
  EXPECT_TRUE(IsGraphQlServer(SetServerContext(bg, "/graphql")));
  EXPECT_TRUE(IsGraphQlServer(SetServerContext(nullptr, "/graphql")));
  EXPECT_FALSE(IsGraphQlServer(SetServerContext(bg, "/rest")));
  EXPECT_FALSE(IsGraphQlServer(SetServerContext(bg, "/graphql/")));
  // A plain text under the key is not a marker.
  EXPECT_FALSE(IsGraphQlServer(core::WithValue(bg, "server-context", std::string("/graphql"))));

  // Scopes below a marked one inherit it; a nearer marker wins.
  const core::Context marked = SetServerContext(bg, "/graphql");
  auto [child, cancel] = core::WithCancel(core::WithValue(marked, "job", 7));
  EXPECT_TRUE(IsGraphQlServer(child));
  EXPECT_FALSE(IsGraphQlServer(SetServerContext(child, "")));
  cancel();
}

}  // namespace
}  // namespace quenta::net
