// The state the storage tests run against: one account whose project holds
// a seeded file, an empty file and a folder that receives uploads, and the
// helpers that make presigned addresses and the expected bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/presign.h"
#include "store/content.h"
#include "support/sim_harness.h"

namespace sim::test {

inline constexpr std::uint64_t kMovieSeed = 7;
inline constexpr std::uint64_t kMovieSize = 1000;
inline constexpr std::uint64_t kMiB = 1 << 20;

inline nlohmann::json StorageFixture() {
  using nlohmann::json;
  json tree = {{"id", "root-1"},
               {"children",
                {{{"id", "movie"}, {"name", "movie.mov"}, {"size", kMovieSize}, {"seed", kMovieSeed}},
                 {{"id", "empty"}, {"name", "empty.mov"}, {"size", 0}, {"seed", 8}},
                 {{"id", "inbox"}, {"type", "folder"}, {"name", "Inbox"}, {"children", json::array()}}}}};
  return json{{"seed", 3},
              {"accounts", {{{"id", "acc-1"}, {"version", 2}, {"display_name", "One"}}}},
              {"teams", {{{"id", "team-1"}, {"account", "acc-1"}, {"name", "Team"}}}},
              {"projects", {{{"id", "proj-1"}, {"team", "team-1"}, {"name", "Project"}, {"tree", tree}}}},
              {"users", {{{"id", "user-1"}, {"account", "acc-1"}, {"refresh_token", "rt-1"}}}}};
}

// The bytes of (seed, size) from offset, length bytes long.
inline std::string Content(std::uint64_t seed, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  store::GenerateContent(seed, offset, bytes.data(), bytes.size());
  return bytes;
}

class StorageTest : public ::testing::Test {
 protected:
  explicit StorageTest(std::uint64_t uploadPartSize = 16 * kMiB) : sim_(options(uploadPartSize)) {}

  void SetUp() override { ASSERT_EQ(sim_.StartError(), ""); }

  Service& service() { return sim_.service(); }

  std::string Sign(const std::string& method, const std::string& path,
                   std::chrono::seconds lifetime = std::chrono::seconds(3600)) {
    return service().presigner.Sign(service().settings.storageBase, method, path, lifetime);
  }

  // The storage key of a fixture file's original.
  std::string KeyOf(const std::string& assetId) {
    const auto asset = service().store.FindAsset(assetId);
    return asset && asset->original ? asset->original->key : std::string();
  }

  Reply Get(const std::string& url, const Headers& headers = {}) { return sim_.Send("GET", url, {}, headers); }

  SimHarness sim_;

 private:
  static HarnessOptions options(std::uint64_t uploadPartSize) {
    HarnessOptions o;
    o.fixture = StorageFixture();
    o.uploadPartSize = uploadPartSize;
    return o;
  }
};

}  // namespace sim::test
