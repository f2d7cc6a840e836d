// The download job: files and refused assets from the planner, and the
// reading of part reports of download files, with the check of each
// finished file on a task of its own.
#include "download/job.h"

#include <string_view>
#include <utility>

#include "core/printable.h"
#include "core/task.h"
#include "transfer/containers/text_util.h"

namespace quenta::download {

namespace {

constexpr std::string_view kStarted = "🚀 Started";
constexpr std::string_view kResuming = "⏯ Resuming";

}  // namespace

Job::Job(const core::Context& parent, std::string jobID, transfer::KorvidClientPtr client)
    : transfer::Job(parent, std::move(jobID), std::string(transfer::kDownload), std::move(client)) {}

transfer::ManagedJobPtr NewJob(const core::Context& parent, const std::string& jobID,
                               transfer::KorvidClientPtr client) {
  return std::make_shared<Job>(parent, jobID, std::move(client));
}

void Job::OnSocketMessage(const realtime::Message& /*message*/) {}

// ---- files ----

void Job::Cancel() {
  // Taken before the cancel, which lets go of the job's items.
  const std::vector<transfer::JobItemPtr> items = AllItems();
  transfer::Job::Cancel();
  for (const transfer::JobItemPtr& item : items) {
    if (const auto file = std::dynamic_pointer_cast<File>(item)) file->discardUnresumableData();
  }
}

void Job::addFile(const FilePtr& file) {
  AddItem(file);
  AddFileParts(file->initParts());
  if (const int64_t present = file->resumedBytes(); present > 0) {
    file->CountPresentBytes(present);
    CountPresentBytes(present);
    Log->Printf("%-24s| ID: %s | %s | %s of %s already present", kResuming, file->AssetID(),
                core::EscapeControls(file->Path()), transfer::Bytes(present), transfer::Bytes(file->Size()));
    // Still pending, with the bytes it has: the resumed share.
    DispatchItemProgress(file->GetItemProgress());
  }
  DispatchJobProgress();
  // Every part was already there: nothing is left to fetch.
  if (file->IsPartsComplete()) verifyLater(file);
}

void Job::verifyLater(const FilePtr& file) {
  // Hashing reads the whole file: never on the progress task.
  auto self = std::static_pointer_cast<Job>(shared_from_this());
  core::Go([self, file] { self->verify(file); });
}

transfer::FilePtr Job::addRefusedAsset(const api::Asset& asset) {
  auto item = transfer::NewFile(asset.ID, ID, asset.Name, asset.Name, asset.Filesize,
                                std::string(transfer::kDownload));
  AddItem(item);
  return item;
}

void Job::AddSkippedAssets(const std::vector<api::AssetPtr>& assets, const core::Err& err) {
  for (const api::AssetPtr& asset : assets) {
    if (!asset) continue;
    SetFailedFile(addRefusedAsset(*asset)->ID(), err);
  }
  DispatchJobProgress();
}

void Job::AddSkippedAsset(const api::Asset& asset, const core::Err& err) {
  SetFailedFile(addRefusedAsset(asset)->ID(), err);
  DispatchJobProgress();
}

void Job::AddSkippedAssetWarn(const api::Asset& asset, const core::Err& err) {
  SetSkippedFile(addRefusedAsset(asset)->ID(), err);
  DispatchJobProgress();
}

// ---- part reports ----

void Job::UpdateProgress(const transfer::PartProgress& progress) {
  if (IsCanceled()) return;
  auto file = std::dynamic_pointer_cast<File>(ItemByID(progress.FileID));
  if (!file) return;

  const transfer::State state = file->GetState();
  if (state < transfer::StartedState) {
    LogState(kStarted, *file, nullptr);
    transfer::ItemProgress report = file->GetItemProgress();
    // A file that is tried again does not announce its start a second time.
    if (report.RetryCount == 0) {
      report.State = transfer::StartedState;
      DispatchItemProgress(report);
    }
  } else if (state > transfer::StartedState) {
    DispatchItemProgress(file->GetItemProgress());
  }

  const int64_t oldSize = file->Size();
  file->handleProgress(progress);

  switch (progress.State) {
    case transfer::StartedState:
      if (!file->isWatermarked) {
        const int64_t newSize = file->Size();
        if (newSize != oldSize) CorrectFileSize(oldSize, newSize);
      }
      break;
    case transfer::CompleteState:
    case transfer::CanceledState:
      if (const transfer::FilePartPtr part = SetFilePartComplete(progress.ID);
          part && progress.State == transfer::CompleteState) {
        file->partWritten(*part);
      }
      DispatchJobProgress();
      break;
    default:
      break;
  }

  if (file->IsPartsComplete()) verifyLater(file);
  DispatchJobProgressDebounced();
}

void Job::verify(const FilePtr& file) {
  core::Err commitErr = file->commit();
  auto [checksum, err] = commitErr ? core::Result<std::string>(commitErr) : file->verify();
  // Not used by the job's verdict; a weak reference keeps a stored builder
  // from holding the file.
  transfer::PartBuilder builder = [weak = std::weak_ptr<File>(file)] {
    const FilePtr f = weak.lock();
    return f ? f->initParts() : std::vector<transfer::FilePartPtr>{};
  };
  OnFileVerification(file, checksum, builder, err);
}

}  // namespace quenta::download
