// The cache of proxy lookups: one lookup per scheme, host and port however
// many tasks ask at once, answers kept for their time and no longer,
// failures never kept.
#include "proxy/lookup_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy_test_support.h"
#include "support/sync.h"

namespace quenta::proxy::test {
namespace {

using namespace std::chrono_literals;

// A lookup that answers "//proxy.test:<calls>" and counts its calls.
struct CountingLookup {
  std::atomic<int> calls = 0;
  LookupCache::Lookup Func() {
    return [this](const net::Url&) -> LookupCache::Answer {
      const int n = ++calls;
      return std::optional<net::Url>(U("//proxy.test:" + std::to_string(n)));
    };
  }
};

TEST(LookupCacheTest, KeyedBySchemeHostAndPort) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  const Case cases[] = {
      {"https://a.test/x?y=1", "https://a.test:443/other", true},
      {"http://a.test/x", "http://a.test:80/", true},
      {"https://a.test/", "http://a.test/", false},
      {"https://a.test/", "https://a.test:8443/", false},
      {"https://a.test/", "https://b.test/", false},
      {"https://[fd00::1]:8443/", "https://[fd00::1]:8443/z", true},
  };
  for (const Case& c : cases) {
    CountingLookup lookup;
    LookupCache cache(lookup.Func(), 1h);
    const std::string first = Text(cache.Find(U(c.first)));
    const std::string second = Text(cache.Find(U(c.second)));
    EXPECT_EQ(first == second, c.shared) << c.first << " then " << c.second;
    EXPECT_EQ(lookup.calls, c.shared ? 1 : 2) << c.first << " then " << c.second;
  }
}

TEST(LookupCacheTest, OverlappingLookupsOfOneHostShareTheFirst) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  } gate;
  std::atomic<int> calls = 0;
  LookupCache cache(
      [&](const net::Url&) -> LookupCache::Answer {
        ++calls;
        std::unique_lock lock(gate.mu);
        gate.cv.wait(lock, [&] { return gate.open; });
        return std::optional<net::Url>(U("//proxy.test:3128"));
      },
      1h);
  std::vector<std::thread> tasks;
  std::vector<std::string> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    tasks.emplace_back([&, i] { answers[i] = Text(cache.Find(U("https://a.test/part/" + std::to_string(i)))); });
  }
  // The first lookup is under way; the others wait for it.
  ASSERT_TRUE(quenta::test::Eventually([&] { return calls == 1; }));
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(calls, 1);
  for (const std::string& answer : answers) EXPECT_EQ(answer, "//proxy.test:3128");
}

TEST(LookupCacheTest, FailuresAreNotKept) {
  int calls = 0;
  LookupCache cache(
      [&](const net::Url&) -> LookupCache::Answer {
        if (++calls == 1) return core::NewErr("script unreachable");
        return std::optional<net::Url>();
      },
      1h);
  EXPECT_EQ(Text(cache.Find(U("https://a.test/"))), "error: script unreachable");
  EXPECT_EQ(Text(cache.Find(U("https://a.test/"))), "none");
  EXPECT_EQ(Text(cache.Find(U("https://a.test/"))), "none");
  EXPECT_EQ(calls, 2) << "the direct answer is kept like any other";
}

TEST(LookupCacheTest, AnAnswerIsAskedAgainOnceItsTimeIsUp) {
  constexpr auto kKeep = 20ms;
  CountingLookup lookup;
  LookupCache cache(lookup.Func(), kKeep);
  EXPECT_EQ(Text(cache.Find(U("https://a.test/"))), "//proxy.test:1");
  const auto arrived = std::chrono::steady_clock::now();  // no earlier than the answer's arrival
  ASSERT_TRUE(quenta::test::Eventually([&] { return std::chrono::steady_clock::now() - arrived > kKeep; }));
  EXPECT_EQ(Text(cache.Find(U("https://a.test/"))), "//proxy.test:2");
  EXPECT_EQ(lookup.calls, 2);
}

}  // namespace
}  // namespace quenta::proxy::test
