// The process-wide part-address cache against korvid-sim: renewals within
// the addresses' lifetime fetch the asset once (also when they come at once),
// an entry leaves before its addresses expire and the next renewal fetches
// again, and what cannot serve as a renewal is an error that caches nothing.
#include "upload/part_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "../apiclient/apiclient_support.h"
#include "support/sizes.h"
#include "support/sync.h"
#include "upload_fixture.h"

namespace quenta::upload {
namespace {

using api::apitest::ApiSim;
using nlohmann::json;

using test::MiB;

// Uploads still waiting for every part (16 MiB parts), and a finished file.
json incomplete(const std::string& id, int64_t size) {
  return {{"id", id}, {"name", id + ".mov"}, {"size", size}, {"incomplete", true}};
}

// The cache lives as long as the process: every run of the suite has asset
// ids of its own.
class PartCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int runs = 0;
    run_ = "-" + std::to_string(++runs);
    api_ = new ApiSim(api::apitest::OneAccount(
        2, {incomplete(id("pc-once"), 40 * MiB), incomplete(id("pc-crowd"), 20 * MiB),
            incomplete(id("pc-evict"), 1 * MiB), incomplete(id("pc-range"), 20 * MiB),
            incomplete(id("pc-noexp"), 1 * MiB), api::apitest::File(id("pc-done"), "done.mov", 100)}));
  }
  // The asset id of name in this run.
  static std::string id(const std::string& name) { return name + run_; }
  static void TearDownTestSuite() { delete api_; }
  void SetUp() override {
    apiclient::apitest::UseTiming(uploadtest::TestTiming());
    ASSERT_EQ(api_->Sim().Control("DELETE", "/_sim/faults").status, 200);
  }

  static core::Result<std::string> renew(const std::string& name, int64_t index) {
    return GetUpdatedPart(ApiSim::Rest(), id(name), index, api_->Client());
  }
  static int64_t fetches() { return api_->Count("rest.asset"); }

  static ApiSim* api_;
  static std::string run_;
};

ApiSim* PartCacheTest::api_ = nullptr;
std::string PartCacheTest::run_;

TEST_F(PartCacheTest, RenewalsWithinTheLifetimeFetchTheAssetOnce) {
  const int64_t before = fetches();
  std::vector<std::string> urls;
  for (int64_t i : {0, 1, 2, 1, 0}) {
    auto [url, err] = renew("pc-once", i);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    urls.push_back(url);
  }
  EXPECT_EQ(fetches() - before, 1);
  EXPECT_TRUE(IsPartCached(id("pc-once")));
  for (int64_t i : {0, 1, 2}) {
    EXPECT_NE(urls[i].find("/storage/uploads/" + id("pc-once") + "/" + std::to_string(i) + "?"), std::string::npos)
        << urls[i];
    EXPECT_NE(urls[i].find("X-Amz-Expires=3600"), std::string::npos) << urls[i];
  }
  EXPECT_EQ(urls[3], urls[1]) << "the cached address itself";
  EXPECT_EQ(urls[4], urls[0]);

  // Renewals that come at once wait for the one fetch.
  const int64_t crowdBefore = fetches();
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = renew("pc-crowd", static_cast<int64_t>(t % 2)).value; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches() - crowdBefore, 1);
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], got[t % 2]) << t;
  EXPECT_NE(got[0], got[1]);
}

TEST_F(PartCacheTest, AnEntryLeavesBeforeItsAddressesExpireAndIsFetchedAgain) {
  core::Timing t = uploadtest::TestTiming();
  // The simulator's addresses live 3600 s: keep them 5 ms.
  t.partURLExpiryMargin = std::chrono::seconds(3600) - std::chrono::milliseconds(5);
  apiclient::apitest::UseTiming(t);
  const int64_t before = fetches();
  ASSERT_EQ(renew("pc-evict", 0).err, nullptr);
  EXPECT_EQ(fetches() - before, 1);
  ASSERT_TRUE(test::Eventually([] { return !IsPartCached(id("pc-evict")); }));
  ASSERT_EQ(renew("pc-evict", 0).err, nullptr);
  EXPECT_EQ(fetches() - before, 2) << "an evicted entry is fetched again";
}

TEST_F(PartCacheTest, WhatCannotServeAsARenewalIsAnErrorAndNothingIsCached) {
  // A record whose addresses name no lifetime.
  const json noLifetime = {{"id", id("pc-noexp")},
                           {"name", "x.mov"},
                           {"type", "file"},
                           {"upload_urls", {"https://127.0.0.1:1/storage/uploads/x/0?X-Amz-Signature=00"}}};
  api_->Fault("rest.asset", {{{"match", id("pc-noexp")}, {"status", 200}, {"body", noLifetime.dump()}}});

  struct Case {
    std::string asset;
    int64_t index;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pc-done", 0, "Cannot renew the addresses of asset " + id("pc-done") + ": the service gave no upload addresses"},
      {"pc-range", 2,
       "Cannot renew the address of part 2 of asset " + id("pc-range") + ": the service gave 2 upload addresses"},
      {"pc-noexp", 0,
       "Cannot renew the addresses of asset " + id("pc-noexp") + ": its first upload address names no X-Amz-Expires"},
      {"pc-nothing", 0, "[404] /v2/assets/" + id("pc-nothing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    auto [url, err] = renew(c.asset, c.index);
    EXPECT_TRUE(core::ErrText(err).starts_with(c.error)) << core::ErrText(err);
    EXPECT_TRUE(url.empty());
    EXPECT_FALSE(IsPartCached(id(c.asset)));
  }

  // A cached list answers an index beyond it without asking again.
  ASSERT_EQ(renew("pc-range", 1).err, nullptr);
  const int64_t before = fetches();
  EXPECT_EQ(core::ErrText(renew("pc-range", 2).err),
            "Cannot renew the address of part 2 of asset " + id("pc-range") + ": the service gave 2 upload addresses");
  EXPECT_EQ(fetches(), before);
  EXPECT_TRUE(IsPartCached(id("pc-range")));
}

}  // namespace
}  // namespace quenta::upload
