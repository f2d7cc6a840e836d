// The "credentials" command: fresh tokens release the requests that wait
// for them; a bad payload leaves them waiting and says why in one line.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/control.h"
#include "net/credentials.h"

namespace quenta::commands {
namespace {

TEST(CredentialsCommandTest, FreshTokensReleaseWaitingRequests) {
  std::vector<std::string> lines;
  ipc::Handler handle = OnCredentials([&](std::string_view line) { lines.emplace_back(line); });
  net::CredentialsStore& store = net::Credentials();
  store.SetCredentials("Bearer old", "r-old");
  store.RefreshCredentials();
  auto waiting = std::async(std::launch::async, [&] { return store.AccessToken(); });

  handle(R"({"token":7})");
  EXPECT_EQ(lines, std::vector<std::string>{R"(credentials json: cannot unmarshal number into field "token" of type string)"});
  EXPECT_TRUE(store.IsRefreshing());  // still waiting

  handle(R"({"token":"Bearer new","refreshToken":"r-new"})");
  EXPECT_EQ(waiting.get(), "Bearer new");
  EXPECT_EQ(store.RefreshToken(), "r-new");
  EXPECT_EQ(lines.size(), 1u);
  store.SetCredentials("", "");
}

}  // namespace
}  // namespace quenta::commands
