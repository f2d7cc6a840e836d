// The progress relay: job progress always goes out; per-file progress of a
// moving file at most once per 500 ms per asset (on the relay's own clock),
// every state change and final byte count at once, folders never.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/progress_relay.h"

namespace quenta::commands {
namespace {

using namespace std::chrono_literals;

class RelayTest : public testing::Test {
 protected:
  // An update of asset at the relay's current time.
  void Item(const std::string& asset, transfer::State state, int64_t bytes, int64_t size = 100, bool folder = false) {
    transfer::ItemProgress p;
    p.AssetID = asset;
    p.State = state;
    p.Bytes = bytes;
    p.Size = size;
    p.IsFolder = folder;
    relay_->OnItemProgress(p);
  }
  // (asset, bytes) of every "track-file-progress" sent.
  std::vector<std::pair<std::string, int64_t>> Sent() const {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& [event, data] : sent_) {
      if (event == "track-file-progress") out.emplace_back(data["assetId"], data["bytes"]);
    }
    return out;
  }

  std::chrono::steady_clock::time_point now_{};
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent_;
  std::shared_ptr<ProgressHandler> relay_ = NewHandler(
      [this](const std::string& event, nlohmann::ordered_json data) { sent_.emplace_back(event, std::move(data)); },
      [this] { return now_; });
};

TEST_F(RelayTest, AMovingFileGoesOutAtMostEvery500Milliseconds) {
  Item("a", transfer::DownloadingState, 10);
  now_ += 100ms;
  Item("a", transfer::DownloadingState, 20);
  now_ += 100ms;
  Item("a", transfer::DownloadingState, 30);
  now_ += 299ms;  // 499 ms after the first: still too soon
  Item("a", transfer::DownloadingState, 40);
  now_ += 101ms;  // 600 ms after the first
  Item("a", transfer::DownloadingState, 50);
  now_ += 500ms;  // exactly 500 ms after the last one sent
  Item("a", transfer::UploadingState, 60);
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, int64_t>>{{"a", 10}, {"a", 50}, {"a", 60}}));
}

TEST_F(RelayTest, StateChangesFinalCountsAndOtherAssetsPassAtOnce) {
  Item("a", transfer::DownloadingState, 10);
  now_ += 1ms;
  Item("a", transfer::DownloadingState, 100);  // the final byte count
  Item("b", transfer::DownloadingState, 5);    // another asset, same instant
  Item("a", transfer::CompleteState, 100);
  Item("a", transfer::ErrorState, 30);
  Item("a", transfer::PausedState, 30);
  Item("a", transfer::DownloadingState, 40);  // still within 500 ms of the first
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, int64_t>>{
                        {"a", 10}, {"a", 100}, {"b", 5}, {"a", 100}, {"a", 30}, {"a", 30}}));
}

TEST_F(RelayTest, FoldersNeverAndJobsAlways) {
  Item("f", transfer::CompleteState, 0, 0, /*folder=*/true);
  Item("f", transfer::UploadingState, 1, 2, /*folder=*/true);
  transfer::JobProgress job;
  job.ID = "j1";
  relay_->OnJobProgress(job);
  relay_->OnJobProgress(job);
  ASSERT_EQ(sent_.size(), 2u);
  for (const auto& [event, data] : sent_) {
    EXPECT_EQ(event, "job-progress");
    EXPECT_EQ(data["jobId"], "j1");
  }
}

}  // namespace
}  // namespace quenta::commands
