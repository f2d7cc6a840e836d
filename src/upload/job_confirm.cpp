// The upload job's reading of part reports and its confirmation of sent
// files: realtime progress, asset events, the periodic status check with its
// checksum deadline and unverified deadline, and verification.
#include <utility>

#include "api/facade.h"
#include "core/format.h"
#include "core/task.h"
#include "core/timing.h"
#include "upload/job.h"

namespace quenta::upload {

namespace {

constexpr std::string_view kStarted = "🚀 Started";
constexpr std::string_view kAssembling = "🔨 Assembling file parts";
constexpr std::string_view kVerifying = "#️⃣ Verifying the file    ";
constexpr std::string_view kVerificationTimeout = "#️⃣ Verification timeout. xxHash unavailable ";
constexpr std::string_view kProgressEvent = "UploadProgressClient";

}  // namespace

// ---- part reports ----

void Job::UpdateProgress(const transfer::PartProgress& progress) {
  auto file = std::dynamic_pointer_cast<File>(ItemByID(progress.FileID));
  if (!file || IsCanceled()) return;

  if (file->GetState() < transfer::StartedState) {
    LogState(kStarted, *file, nullptr);
    transfer::ItemProgress report = file->GetItemProgress();
    // A file that is tried again does not announce its start a second time.
    if (report.RetryCount == 0) {
      report.State = transfer::StartedState;
      // The batch's status changes with its first file alone: sent once,
      // as a request of the service, not on the manager's progress task.
      auto none = uploadingStatus::kNone;
      if (uploading_.compare_exchange_strong(none, uploadingStatus::kSending)) {
        core::Go([job = self()] {
          const bool sent = job->UpdateTransferBatchStatus("UPLOADING");
          job->uploading_.store(sent ? uploadingStatus::kSent : uploadingStatus::kNone);
        });
      }
      DispatchItemProgress(report);
    }
  }

  file->SetPartProgress(progress);
  DispatchItemProgress(file->GetItemProgress());

  if (progress.State == transfer::CompleteState || progress.State == transfer::CanceledState) {
    // Counted once: a part that is no longer in transfer already ended.
    if (SetFilePartComplete(progress.ID)) file->SetPartCompleted();
    DispatchJobProgress();
  } else {
    DispatchJobProgressDebounced();
  }

  // A file the service confirmed (by an event that overtook this report)
  // still needs its verification here: it could not run before every part
  // was reported.
  if (!file->IsPartsComplete() || file->IsFailed() || file->IsCanceled() || file->isVerificationComplete()) {
    pushSocketProgressUpdateEvent(file, false);
    return;
  }
  // Every part is sent and reported; the file is not verified yet.
  pushSocketProgressUpdateEvent(file, true);
  LogState(kAssembling, *file, nullptr);
  DispatchItemProgress(file->GetItemProgress());
  DispatchJobProgress();
  core::Go([job = self(), file] { job->verify(file, false); });
}

void Job::pushSocketProgressUpdateEvent(const FilePtr& file, bool force) {
  const bool due = file->canSendUploadProgress() || force;
  PushFunc push;
  std::string channel;
  {
    std::lock_guard lock(channelMu_);
    push = pushToChannelFunc_;
    channel = projectChannel_;
  }
  if (!due || !push) return;
  file->setLastSentProgress(core::Clock::now());
  push(channel, std::string(kProgressEvent),
       {{"asset_id", file->AssetID()}, {"sent_bytes", file->Progress().Bytes}, {"total_bytes", file->Size()}});
}

// ---- realtime asset events ----

void Job::OnSocketMessage(const realtime::Message& message) {
  if (message.Event == "AssetCreated" || message.Event == "AssetUpdated") return;
  const nlohmann::json payload = nlohmann::json::parse(message.RawPayload, nullptr, false);
  if (!payload.is_object()) return;
  auto data = payload.find("data");
  if (data == payload.end() || !data->is_object()) return;
  api::Asset asset;
  try {
    from_json(*data, asset);
  } catch (const std::exception&) {
    return;  // not an asset record: not for us
  }
  if (!asset.Checksums.XXHash.empty()) setXXHashFromAsset(asset);
}

void Job::setXXHashFromAsset(const api::Asset& asset) {
  FilePtr file = fileOfAsset(asset.ID);
  if (!file) return;
  auto record = std::make_shared<api::Asset>(asset);
  // An event that leaves the size out does not take it from the record.
  if (record->Filesize == 0) record->Filesize = file->Size();
  file->setAsset(record);
  core::Go([job = self(), file] { job->verify(file, false); });
}

// ---- verification ----

void Job::verify(const FilePtr& file, bool force) {
  // The local digest may still be on its way: wait for it rather than miss
  // the one realtime event that carries the service's.
  file->calculateChecksum();
  if (!file->beginVerification(force)) return;
  core::Err err = file->verify();
  const api::AssetPtr asset = file->Asset();
  // Not used by the job's verdict; a weak reference keeps a stored builder
  // from holding the file.
  transfer::PartBuilder builder = [weak = std::weak_ptr<File>(file)] {
    const FilePtr f = weak.lock();
    return f ? f->initParts().value : std::vector<transfer::FilePartPtr>{};
  };
  // Reports the job's progress as well.
  OnFileVerification(file, asset ? asset->Checksums.XXHash : "", builder, err);
}

// ---- the periodic check ----

void Job::handleUnverifiedFilesAfterTime() {
  const auto& t = core::timing();
  const auto now = core::Clock::now();
  std::vector<std::string> waiting;
  for (const auto& [assetID, file] : filesWithAssets()) {
    if (!file || file->IsCanceled() || file->IsFailed() || !file->IsPartsComplete()) continue;
    if (file->IsUploadConfirmed() && file->isVerificationComplete()) continue;
    if (file->PartsCompletedAt() + t.uploadSettle >= now) continue;
    waiting.push_back(assetID);
  }
  if (waiting.empty()) return;

  auto pages = api::GetUploadStatus(Context, waiting, KorvidClient);
  while (auto page = pages->Recv()) {
    if (page->Err) {
      Log->Println(page->Err);
      continue;
    }
    for (const api::AssetPtr& asset : page->Assets) {
      if (!asset) continue;
      FilePtr file = fileOfAsset(asset->ID);
      if (!file) continue;
      const bool withinDeadline = core::Clock::now() - file->PartsCompletedAt() < t.uploadDeadline;
      if (!withinDeadline && !api::IsSet(asset->UploadCompletedAt)) {
        core::Go([job = self(), file, id = asset->ID] { job->setAssetUploadAsUnverified(file, id); });
        continue;
      }
      if (api::IsSet(asset->UploadFailedAt)) {
        core::Go([job = self(), file, id = asset->ID] { job->setAssetUploadAsFailed(file, id); });
        continue;
      }
      if (!asset->Checksums.XXHash.empty()) {
        file->updateUploadStatus(*asset);
        verify(file, false);
        continue;
      }
      if (api::IsSet(asset->UploadCompletedAt) && !file->IsUploadConfirmed()) {
        file->updateUploadStatus(*asset);
        LogState(kVerifying, *file, nullptr);
      }
      if (file->IsUploadConfirmed() && file->checksumTimeoutAt() < core::Clock::now()) {
        LogState(kVerificationTimeout, *file, nullptr);
        verify(file, true);
      }
    }
  }
}

void Job::setAssetUploadAsFailed(const FilePtr& file, const std::string& assetID) {
  file->OnFailure();
  SetFailedFile(file->ID(), core::Errorf("upload retries failed for asset ID: %s", assetID));
}

void Job::setAssetUploadAsUnverified(const FilePtr& file, const std::string& assetID) {
  file->SetState(transfer::CompleteState);
  {
    std::lock_guard lock(assetsMu_);
    assetIDToFileID_.erase(assetID);
  }
  SetUnverifiedFile(file);
}

}  // namespace quenta::upload
