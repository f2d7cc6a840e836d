// The download job: a transfer job of the type "download" that takes the
// planner's files and refused assets, and reads part reports for download
// files (start announcements, size corrections, part ends, verification).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/asset.h"
#include "core/context.h"
#include "core/error.h"
#include "download/file.h"
#include "realtime/message.h"
#include "transfer/job.h"
#include "transfer/progress.h"

namespace quenta::download {

// Every operation of the transfer job is the download job's, unchanged.
class Job : public transfer::Job {
 public:
  // Use NewJob.
  Job(const core::Context& parent, std::string jobID, transfer::KorvidClientPtr client);

  // The manager's report of one part of a download file. Runs on the
  // manager's progress task: the check of a finished file runs on a task of
  // its own.
  void UpdateProgress(const transfer::PartProgress& progress) override;
  // Download jobs ignore realtime messages.
  void OnSocketMessage(const realtime::Message& message) override;
  // The job's cancel; then the data files that no journal keeps for a
  // resume are removed.
  void Cancel() override;

  // Adds file as an item and queues its parts (in index order) behind the
  // parts already queued. Item ids are unique within a job.
  void addFile(const FilePtr& file);
  // Moves a finished file's data to its final name, checks it and hands the
  // outcome to the job: succeeded, or failed with the error of the move or
  // the check.
  void verify(const FilePtr& file);

  // Refused assets, each an item named after the asset that goes straight
  // to its outcome: failed with err (one job report after all of them), or
  // skipped with err as the reason (Warn).
  void AddSkippedAssets(const std::vector<api::AssetPtr>& assets, const core::Err& err);
  void AddSkippedAsset(const api::Asset& asset, const core::Err& err);
  void AddSkippedAssetWarn(const api::Asset& asset, const core::Err& err);

 private:
  // The item that stands for a refused asset, added to the job.
  transfer::FilePtr addRefusedAsset(const api::Asset& asset);
  // verify on a task of its own.
  void verifyLater(const FilePtr& file);
};

using JobPtr = std::shared_ptr<Job>;

// The transfer::JobConstructor of download jobs, for Manager::CreateJob.
transfer::ManagedJobPtr NewJob(const core::Context& parent, const std::string& jobID,
                               transfer::KorvidClientPtr client);

}  // namespace quenta::download
