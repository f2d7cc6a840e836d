// Tests of the credentials store: tokens in and out, and the refresh gate
// that holds token reads until fresh credentials arrive.
#include "net/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"

namespace quenta::net {
namespace {

using test::Finishes;
using namespace std::chrono_literals;

TEST(CredentialsTest, StartsEmptyAndKeepsTheLatestTokens) {
  CredentialsStore store;
  EXPECT_EQ(store.AccessToken(), "");
  EXPECT_EQ(store.RefreshToken(), "");
  EXPECT_FALSE(store.IsRefreshing());

  store.SetCredentials("Bearer a1", "r1");
  store.SetCredentials("Bearer a2", "r2");  // no refresh pending: a plain replacement
  EXPECT_EQ(store.AccessToken(), "Bearer a2");
  EXPECT_EQ(store.RefreshToken(), "r2");
  EXPECT_FALSE(store.IsRefreshing());
}

TEST(CredentialsTest, ProcessStoreIsOneObject) { EXPECT_EQ(&Credentials(), &Credentials()); }

// Readers of either token that arrive during a refresh block until
// SetCredentials, and then see the new tokens.
TEST(CredentialsTest, ReadersWaitForTheRefreshAndSeeTheNewTokens) {
  CredentialsStore store;
  store.SetCredentials("Bearer old", "old-refresh");
  store.RefreshCredentials();
  ASSERT_TRUE(store.IsRefreshing());

  constexpr int kReaders = 8;
  std::atomic<int> started{0}, finished{0};
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ++started;
      got[i] = i % 2 == 0 ? store.AccessToken() : store.RefreshToken();
      ++finished;
    });
  }
  ASSERT_TRUE(test::Eventually([&] { return started == kReaders; }));
  // A store that let readers through would show it within this pause; a
  // correct one never does, however long the pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished, 0);

  store.SetCredentials("Bearer new", "new-refresh");
  EXPECT_FALSE(store.IsRefreshing());
  ASSERT_TRUE(Finishes([&] {
    for (auto& t : readers) t.join();
  }));
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(got[i], i % 2 == 0 ? "Bearer new" : "new-refresh") << "reader " << i;
  }
}

// A second RefreshCredentials while one is pending does not raise the gate
// twice: one SetCredentials opens it.
TEST(CredentialsTest, RepeatedRefreshIsOpenedByOneSetCredentials) {
  CredentialsStore store;
  store.RefreshCredentials();
  store.RefreshCredentials();
  store.SetCredentials("Bearer t", "r");
  EXPECT_FALSE(store.IsRefreshing());
  std::string token;
  ASSERT_TRUE(Finishes([&] { token = store.AccessToken(); }));
  EXPECT_EQ(token, "Bearer t");

  // And the gate can be raised again afterwards.
  store.RefreshCredentials();
  EXPECT_TRUE(store.IsRefreshing());
  store.SetCredentials("Bearer u", "r");
  ASSERT_TRUE(Finishes([&] { token = store.AccessToken(); }));
  EXPECT_EQ(token, "Bearer u");
}

// Refreshes, renewals and reads from many threads at once: every read ends
// with a stored token, and the last renewal wins.
TEST(CredentialsTest, ConcurrentRefreshCyclesNeverLoseAReader) {
  CredentialsStore store;
  store.SetCredentials("Bearer 0", "0");
  constexpr int kCycles = 200;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string token = store.AccessToken();
        EXPECT_TRUE(token.starts_with("Bearer ")) << token;
        ++reads;
        std::this_thread::yield();  // let the renewer at the lock
      }
    });
  }
  std::thread renewer([&] {
    for (int c = 1; c <= kCycles; ++c) {
      store.RefreshCredentials();
      std::this_thread::yield();
      store.SetCredentials("Bearer " + std::to_string(c), std::to_string(c));
    }
    done = true;
  });
  ASSERT_TRUE(Finishes([&] {
    renewer.join();
    for (auto& t : readers) t.join();
  }));
  EXPECT_FALSE(store.IsRefreshing());
  EXPECT_EQ(store.AccessToken(), "Bearer " + std::to_string(kCycles));
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace quenta::net
