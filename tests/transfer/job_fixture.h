// The fixture of the job tests: jobs with a log file of their own and a
// consumer that records every report, files of 10-byte parts whose
// addresses are never used, and parts taken out as the manager would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logs/file_logger.h"
#include "transfer/engine_fixture.h"
#include "transfer/job.h"

namespace quenta::transfer {

class JobTest : public testing::Test {
 protected:
  // Jobs that never completed still have their log registered.
  void TearDown() override {
    for (const auto& id : made_) logs::Close(id);
  }
  // A job with its own log file and a recording consumer.
  std::shared_ptr<test::TestJob> MakeJob(const std::string& id, std::string type = std::string(kDownload)) {
    made_.push_back(id);
    auto [logger, err] = logs::InitWithID(id, dir_.path(), id + ".log");
    EXPECT_EQ(err, nullptr);
    logPath_ = logs::GetLogFilePath(logger);
    auto job = std::make_shared<test::TestJob>(core::Background(), id, std::move(type));
    job->SetProgressConsumer(consumer_);
    return job;
  }
  std::string LogText() const { return test::ReadFile(logPath_); }
  // A file of one part per 10 bytes with an address that is never used.
  std::shared_ptr<test::TestFile> AddFile(test::TestJob& job, const std::string& id, int64_t size,
                                          test::TestFile::Renew renew = nullptr) {
    return job.AddFile(id, dir_ / id, size, "http://127.0.0.1:9/" + id, 10, std::move(renew));
  }
  // Takes every ready part out of the job, as the manager would.
  std::vector<FilePartPtr> TakeAll(Job& job) {
    std::vector<FilePartPtr> out;
    while (auto part = job.NextFilePart()) out.push_back(part);
    return out;
  }
  // Sends one job report named marker and waits for it: the reports the job
  // posted before it have then reached the consumer, as they keep their
  // order.
  bool ReportsSettled(Job& job, const std::string& marker) {
    job.SetName(marker);
    job.DispatchJobProgress();
    return test::Eventually(
        [&] { return consumer_->AnyJob([&](const JobProgress& p) { return p.Name == marker; }); });
  }
  // Reports of the job and its items so far.
  std::size_t ReportCount() const { return consumer_->Jobs().size() + consumer_->Items().size(); }
  static PartProgress Report(const FilePart& part, State state) {
    return NewPartProgress(part, state, state == CompleteState ? part.Range.Length : 0);
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingConsumer> consumer_ = std::make_shared<test::RecordingConsumer>();
  std::string logPath_;
  std::vector<std::string> made_;
};

}  // namespace quenta::transfer
