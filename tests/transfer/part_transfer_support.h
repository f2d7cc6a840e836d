// What the part transfer tests share: a shrunk idle timeout, parts built
// without a job, running one transfer while the test thread receives its
// reports, and reading a failure record.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "transfer/part_transfer.h"
#include "support/sync.h"

namespace quenta::test {

using transfer::PartProgress;

// A part of file "file-1" in job "job-1", its scope a child of parent.
inline transfer::FilePartPtr MakePart(std::string url, net::ByteRange range, std::string path,
                                      const core::Context& parent = core::Background()) {
  auto part = std::make_shared<transfer::FilePart>();
  part->ID = "file-1@0";
  part->FileID = "file-1";
  part->JobID = "job-1";
  part->URL = std::move(url);
  part->Range = range;
  part->Path = std::move(path);
  auto [ctx, cancel] = core::WithCancel(parent);
  part->Context = ctx;
  part->Cancel = cancel;
  return part;
}

// Runs one part transfer on a thread of its own and returns every report it
// sent, received here in order. onReport sees each report as it arrives. A
// transfer that does not end within the safety limit fails the test and is
// canceled.
inline std::vector<PartProgress> RunPart(const transfer::PartTransferFunc& transfer,
                                         const transfer::FilePartPtr& part, transfer::CircuitBreaker& breaker,
                                         transfer::BandwidthPool& pool,
                                         const std::function<void(const PartProgress&)>& onReport = {}) {
  transfer::ProgressQueue queue;
  std::thread worker([&] {
    transfer(part, breaker, pool, queue);
    queue.Close();
  });
  std::vector<PartProgress> reports;
  auto [limit, endLimit] = core::WithTimeout(core::Background(), kSafety);
  while (auto report = queue.Recv(limit)) {
    if (onReport) onReport(*report);
    reports.push_back(std::move(*report));
  }
  if (limit->Done()) {
    ADD_FAILURE() << "the part transfer did not end";
    part->Cancel();
    while (auto report = queue.Recv()) reports.push_back(std::move(*report));
  }
  endLimit();
  worker.join();
  return reports;
}

// The failure record of an ErrorState report, or null.
inline const core::Error* FailureOf(const PartProgress& report) {
  if (report.State != transfer::ErrorState) return nullptr;
  return dynamic_cast<const core::Error*>(report.Error.get());
}

// The last report is a failure with this code, description and fatal flag,
// and the totals of a failure record.
inline void ExpectFailure(const std::vector<PartProgress>& reports, int code, const std::string& desc, bool fatal,
                          int64_t rangeLength) {
  ASSERT_FALSE(reports.empty());
  const PartProgress& last = reports.back();
  const core::Error* failure = FailureOf(last);
  ASSERT_NE(failure, nullptr) << "state " << last.State << " " << core::ErrText(last.Error);
  EXPECT_EQ(failure->Code, code) << failure->Message();
  EXPECT_EQ(failure->Desc, desc);
  EXPECT_EQ(failure->IsFatal, fatal) << failure->Message();
  EXPECT_EQ(last.Bytes, 0);
  EXPECT_EQ(last.TotalBytes, rangeLength);
  EXPECT_EQ(last.TotalFileBytes, rangeLength);
  EXPECT_EQ(last.ID, "file-1@0");
  EXPECT_EQ(last.FileID, "file-1");
  EXPECT_EQ(last.JobID, "job-1");
}

// The inner error's text of the last report's failure record.
inline std::string InnerText(const std::vector<PartProgress>& reports) {
  if (reports.empty()) return "";
  const core::Error* failure = FailureOf(reports.back());
  return failure == nullptr ? "" : core::ErrText(failure->Err);
}

// Bytes that differ at every offset within a few kilobytes.
inline std::string PatternBytes(std::size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A breaker that opens at the first failure and stays open for an hour.
inline transfer::CircuitBreaker::Options TripAtFirstFailure() {
  using namespace std::chrono_literals;
  return {.threshold = 1, .window = 1h, .buckets = 10, .backoff = 1h, .maxBackoff = 1h};
}

}  // namespace quenta::test
