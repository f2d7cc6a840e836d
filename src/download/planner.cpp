// The download planner: validation, the job and its log, the destination
// held for the job, the disk checks, name groups and the same-name rules, the
// depth-first folder walk, and the three entry points.
#include "download/planner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "api/facade.h"
#include "api/permissions.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "core/io.h"
#include "core/printable.h"
#include "core/timer.h"
#include "core/timing.h"
#include "core/wait_group.h"
#include "download/file.h"
#include "download/job.h"
#include "download/journal.h"
#include "download/local_path.h"
#include "fileutil/file_names.h"
#include "fileutil/root.h"
#include "logs/file_logger.h"
#include "logs/log_header.h"
#include "net/server_context.h"
#include "transfer/containers/text_util.h"

namespace quenta::download {

namespace fs = std::filesystem;

namespace {

// ---- the volume query ----

std::mutex& volumeMu() {
  static std::mutex mu;
  return mu;
}
VolumeUsageFunc& volumeQuery() {
  static VolumeUsageFunc query;  // guarded by volumeMu(); null: statvfs
  return query;
}

core::Result<VolumeUsage> osVolumeUsage(const std::string& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return core::Errorf("statvfs %s: %s", folder, core::SysText(errno));
  const auto unit = static_cast<int64_t>(v.f_frsize);
  return VolumeUsage{static_cast<int64_t>(v.f_blocks) * unit,
                     static_cast<int64_t>(v.f_blocks - v.f_bfree) * unit};
}

core::Result<VolumeUsage> volumeUsage(const std::string& folder) {
  VolumeUsageFunc query;
  {
    std::lock_guard lock(volumeMu());
    query = volumeQuery();
  }
  return query ? query(folder) : osVolumeUsage(folder);
}

// ---- helpers ----

std::string childPath(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / name).string();
}

// The version that stands for a stack: its cover when it has one.
api::AssetPtr standIn(const api::AssetPtr& asset) {
  if (asset->Type == api::kVersionStackType && asset->CoverAsset) {
    return std::make_shared<api::Asset>(*asset->CoverAsset);
  }
  return asset;
}

bool isWatermarkRefusal(const core::Err& err) {
  const auto* record = core::As<core::Error>(err);
  return record != nullptr && record->Code == core::AssetWatermarked.Code;
}

bool uniqueNamesRequired(const std::string& conflict) {
  return conflict == transfer::kOverwrite || conflict == transfer::kSkip;
}

core::Duration listingPause() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto max = std::chrono::duration_cast<core::Duration>(core::timing().listingJitterMax).count();
  if (max <= 0) return core::Duration(0);
  return core::Duration(std::uniform_int_distribution<int64_t>(0, max)(random));
}

// One planning run: the job, the settings, the conflict setting read once,
// and the count of outstanding steps.
class planner {
 public:
  planner(std::shared_ptr<Job> job, const Settings& settings, logs::Logger log, fileutil::RootPtr destination)
      : job_(std::move(job)),
        settings_(settings),
        log_(std::move(log)),
        destination_(std::move(destination)),
        conflict_(settings.Manager->ConflictSetting()),
        excluded_(settings.ExcludeAssetIds.begin(), settings.ExcludeAssetIds.end()) {}

  const std::string& Conflict() const { return conflict_; }
  // The bytes the job still has to put on the volume: its files' sizes less
  // what resumed files already hold there.
  int64_t BytesToWrite() const { return job_->TotalBytes() - reserved_; }
  bool Excluded(const std::string& id) const { return excluded_.count(id) != 0; }
  // An asset becomes at most one item of the job, the first time planning
  // meets it: the job counts one outcome per item, so a second item of the
  // same asset would keep it from ever completing. False when it was met
  // before.
  bool claim(const std::string& assetID) { return planned_.insert(assetID).second; }
  void WaitForSteps() { steps_.Wait(); }

  // Parts may start while planning goes on, as long as what is planned so
  // far fits on the volume; a job that outgrows it is held again (and is
  // aborted by the check at the end of planning), so it reads no more than
  // what fitted.
  void AdmitWhatFits() {
    if (hasEnoughSpaceToDownload(BytesToWrite(), settings_.TargetFolderPath)) {
      job_->HoldParts();
      return;
    }
    job_->ReleaseParts();
    settings_.Manager->kick();
  }

  // Plans one file into folder; its local path, or empty.
  std::string getFileAsset(const api::AssetPtr& asset, const std::string& folder) {
    if (job_->Context->Done() || !claim(asset->ID)) return "";
    steps_.Add();
    const std::string path = planFile(asset, folder);
    steps_.Done();
    return path;
  }

  // Plans folders depth first; the local folder paths it created or reused.
  std::vector<std::string> getFolderAssets(const std::vector<FolderAssetPath>& folders) {
    std::vector<std::string> paths;
    steps_.Add(static_cast<int64_t>(folders.size()));
    for (size_t i = 0; i < folders.size(); ++i) {
      if (job_->Context->Done()) {
        steps_.Add(-static_cast<int64_t>(folders.size() - i));
        break;
      }
      if (std::string path = planFolder(folders[i]); !path.empty()) paths.push_back(std::move(path));
      steps_.Done();
    }
    return paths;
  }

  // A group's members that are planned: all of them, or under the unique
  // names rule the last (the most recently uploaded file).
  std::vector<api::AssetPtr> keptMembers(const std::string& name, const std::vector<api::AssetPtr>& group) {
    if (group.size() > 1 && uniqueNamesRequired(conflict_)) {
      log_->Output(core::Sprintf("⚠️ Files require unique names. Downloading most recent version of '%s'. Set "
                                 "conflict settings to ‘Keep Both’ to change behavior.",
                                 core::EscapeControls(name)));
      return {group.back()};
    }
    return group;
  }

 private:
  std::string planFile(const api::AssetPtr& asset, const std::string& folder) {
    const std::string& resolution = settings_.Proxy;
    if (standIn(asset)->IsIncompleteUpload()) {
      job_->AddSkippedAssetWarn(
          *asset, core::Errorf("Skipping download because the file is not fully uploaded: %s", childPath(folder, asset->Name)));
      return "";
    }
    if (asset->IsInteractiveLive()) {
      job_->AddSkippedAssetWarn(
          *asset, core::Errorf("Skipping because this asset is an Interactive Live asset and cannot be downloaded: "
                               "'%s' (ID: %s)",
                               asset->Name, asset->ID));
      return "";
    }
    if (FilePtr resumed = resumedFile(*asset, folder)) {
      job_->addFile(resumed);
      return resumed->Path();
    }
    auto [path, pathErr] = createLocalPath(*destination_, *asset, folder, conflict_, resolution);
    if (pathErr) {
      job_->AddSkippedAssetWarn(*asset, pathErr);
      return "";
    }
    auto [file, fileErr] = NewFile(*asset, resolution, path, settings_.JobID, destination_);
    if (fileErr) {
      job_->AddSkippedAssets({asset}, fileErr);
      return "";
    }
    if (job_->Context->Done()) return "";
    // An old copy at this path (another size under "skip") is emptied: the
    // final name holds nothing but the placeholder until the download is
    // complete.
    if (core::Err err = truncateForRedownload(*destination_, path)) log_->Output(core::ErrText(err));
    if (core::Err err = createPlaceholderFile(*destination_, path)) log_->Output(core::ErrText(err));
    prepareData(file);
    job_->addFile(file);
    return path;
  }

  // The file of an unfinished download of asset into folder that can go on
  // where it stopped, whatever the conflict setting: an earlier download of
  // the same asset to the same name whose journal still matches (see
  // Journal::Resume). Null otherwise.
  FilePtr resumedFile(const api::Asset& asset, const std::string& folder) {
    const std::string& resolution = settings_.Proxy;
    // Only an original of known size is fetched in ranges; asking the
    // storage for a size is not worth a resume check.
    auto [chosen, urlErr] = getDownloadURL(asset, resolution);
    if (urlErr || asset.ProxyFilesizeForResolution(chosen.resolution).value <= kPartSize) return nullptr;
    auto [path, pathErr] = derivedLocalPath(*destination_, asset, folder, resolution);
    if (pathErr) return nullptr;
    auto [file, fileErr] = NewFile(asset, resolution, path, settings_.JobID, destination_);
    if (fileErr) return nullptr;
    const std::optional<JournalRecord> expected = file->journalRecord();
    if (!expected) return nullptr;
    JournalPtr journal =
        Journal::Resume(destination_, destination_->Relative(path).value, file->DataEntry(), *expected, file);
    if (!journal) return nullptr;
    file->useJournal(std::move(journal));
    if (auto [data, statErr] = destination_->Stat(file->DataEntry()); !statErr) {
      reserved_ += static_cast<int64_t>(data.st_blocks) * 512;
    }
    return file;
  }

  // The hidden data file of a new download, made afresh, and its journal
  // when it is fetched in several parts. An earlier journal of the same
  // path no longer applies. A journal that cannot be kept costs only the
  // resume.
  void prepareData(const FilePtr& file) {
    Journal::Discard(file->Path());
    std::optional<JournalRecord> record = file->journalRecord();
    auto [identity, err] = createDataFile(*destination_, file->DataPath(), record ? record->size : 0);
    if (err) {
      log_->Output(core::ErrText(err));
      return;
    }
    file->setDataIdentity(identity);
    if (!record) return;
    record->data = identity;
    auto [journal, journalErr] = Journal::Begin(destination_, file->DataEntry(), std::move(*record), file);
    if (journalErr) {
      core::Logf("[journal] no resume for %s: %v", core::EscapeControls(file->Path()), journalErr);
      return;
    }
    file->useJournal(std::move(journal));
  }

  // One folder: its local folder, then its listing. Returns the local path
  // (empty when the folder was refused).
  std::string planFolder(const FolderAssetPath& folder) {
    const api::Asset& asset = *folder.Asset;
    if (!claim(asset.ID)) return "";
    auto [path, pathErr] = createLocalPath(*destination_, asset, folder.ParentPath, conflict_, settings_.Proxy);
    if (pathErr) {
      job_->AddSkippedAssets({folder.Asset}, pathErr);
      return "";
    }
    // Created (or found) below the destination, never through a link: the
    // folder's files are then written into this very folder.
    if (core::Err err = destination_->MakeFolders(destination_->Relative(path).value)) {
      job_->AddSkippedAssets({folder.Asset}, core::Errorf("Could not create local folder, skipping download of "
                                                          "folder: %s\n%v",
                                                          path, err));
      return "";
    }
    if (!core::SleepFor(job_->Context, listingPause())) return path;
    auto pages = api::GetAssets(job_->Context, asset.ID, settings_.Client);
    if (job_->Context->Done()) {
      pages->Close();
      return path;
    }
    handleFetchedPages(pages, path);
    return path;
  }

  void handleFetchedPages(const core::ChanPtr<api::AssetsPage>& pages, const std::string& folder) {
    while (auto page = pages->Recv()) {
      if (page->Err) {
        // A listing cut short by the job's cancel says nothing new.
        if (!job_->Context->Done()) log_->Output(core::ErrText(page->Err));
        continue;
      }
      // Until the page's files are counted, none of them may start.
      job_->HoldParts();
      std::vector<FolderAssetPath> subfolders;
      for (const auto& [name, group] : sortAssets(page->Assets, conflict_)) {
        for (const api::AssetPtr& asset : keptMembers(name, group)) {
          if (Excluded(asset->ID)) continue;
          if (asset->Type == api::kFolderType) {
            subfolders.push_back({asset, folder});
            continue;
          }
          if (core::Err refusal = api::CanDownload(*asset, settings_.Proxy); isWatermarkRefusal(refusal)) {
            if (!claim(asset->ID)) continue;
            log_->Output(core::Sprintf("Cannot download originals in folder %s because they are watermarked",
                                       core::EscapeControls(folder)));
            job_->AddSkippedAssets({asset}, refusal);
            continue;
          }
          getFileAsset(standIn(asset), folder);
        }
      }
      AdmitWhatFits();
      getFolderAssets(subfolders);
    }
  }

  std::shared_ptr<Job> job_;
  const Settings& settings_;
  logs::Logger log_;
  // The destination, held for the whole job: every entry is reached below
  // it.
  const fileutil::RootPtr destination_;
  const std::string conflict_;
  const std::set<std::string> excluded_;
  std::set<std::string> planned_;  // the assets met so far (planning runs on one task)
  int64_t reserved_ = 0;  // bytes resumed data files hold on the volume (planning runs on one task)
  core::WaitGroup steps_;
};

// The download folder, held for the job; created first when it does not
// exist yet (the links in its own path are followed: the user chose it).
core::Result<fileutil::RootPtr> holdDestination(const std::string& folder) {
  auto held = fileutil::Root::Hold(folder);
  if (fileutil::ErrnoOf(held.err) != ENOENT) return held;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::Errorf("mkdir %s: %s", folder, ec.message());
  return fileutil::Root::Hold(folder);
}

// What the data file of an unfinished download of asset into folder holds
// on the volume (0 when there is none): a resume reuses it, a new download
// frees it first.
int64_t dataFileBytes(const std::string& folder, const api::Asset& asset) {
  const std::string path = childPath(folder, DataFileName(fileutil::CleanupFileName(asset.Name)));
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// The assets with each identifier's first occurrence only.
std::vector<api::AssetPtr> firstOccurrences(const std::vector<api::AssetPtr>& assets) {
  std::vector<api::AssetPtr> unique;
  std::set<std::string> seen;
  for (const api::AssetPtr& asset : assets) {
    if (asset && seen.insert(asset->ID).second) unique.push_back(asset);
  }
  return unique;
}

// The job log of a request, with its header entry.
core::Result<logs::Logger> openJobLog(const Settings& s) {
  const std::string folder = s.LogFolderPath.empty() ? s.TargetFolderPath : s.LogFolderPath;
  auto [log, err] = logs::createLoggerIfDoesntExist(s.JobID, folder, s.LogFileName);
  if (err) return err;
  log->Printf("%s\n\n", logs::GetLogHeader() + "\nAccount version: " + std::to_string(s.AccountVersion));
  return log;
}

// The job log opened for the job id ctx carries.
core::Result<logs::Logger> openJobLogWithContext(const core::Context& ctx, const Settings& s) {
  const std::string folder = s.LogFolderPath.empty() ? s.TargetFolderPath : s.LogFolderPath;
  return logs::InitWithContext(ctx, folder, s.LogFileName);
}

}  // namespace

// ---- settings and context ----

core::Err Settings::validate() const {
  if (JobID.empty()) return core::NewErr("`JobID` is missing");
  if (TargetFolderPath.empty()) return core::NewErr("Please set a `TargetFolderPath`");
  if (!Client) return core::NewErr("Please set a `Client`");
  if (!Manager || Manager->Type != transfer::kDownload) {
    return core::NewErr("A DownloadManager is required to be set and to be configured for downloads");
  }
  return nullptr;
}

core::Context createDownloadContext(const core::Context& ctx, const Settings& settings) {
  core::Context c = logs::ContextWithID(ctx, settings.JobID);
  if (!settings.ReviewLinkHeaders.ID.empty()) c = apiclient::WithReviewLinkHeaders(c, settings.ReviewLinkHeaders);
  if (settings.Client) c = core::WithValue(c, std::string(apiclient::kHeadersKey), settings.Client->Headers());
  if (settings.AccountVersion == 4) c = net::SetServerContext(c, net::kGraphQlServer);
  return c;
}

// ---- name groups and disk space ----

NameGroups sortAssets(const std::vector<api::AssetPtr>& assets, const std::string& conflict) {
  core::Logf("Sorting files with Conflict Resolution mode: %s\n", conflict);
  NameGroups groups;
  for (const api::AssetPtr& asset : assets) {
    const api::AssetPtr member = asset->Type == api::kVersionStackType && asset->CoverAsset ? standIn(asset) : asset;
    groups[member->Name].push_back(member);
  }
  if (conflict != transfer::kKeepBoth && conflict != transfer::kOverwrite && conflict != transfer::kSkip) return groups;
  // A missing upload time counts as the earliest.
  auto uploaded = [](const api::AssetPtr& a) { return a->UploadCompletedAt.value_or(api::TimePoint{}); };
  for (auto& [name, group] : groups) {
    if (group.front()->Type != api::kFileType) continue;
    std::stable_sort(group.begin(), group.end(),
                     [&](const api::AssetPtr& a, const api::AssetPtr& b) { return uploaded(a) < uploaded(b); });
  }
  return groups;
}

void SetVolumeUsageForTest(VolumeUsageFunc query) {
  std::lock_guard lock(volumeMu());
  volumeQuery() = std::move(query);
}

core::Err hasEnoughSpaceToDownload(int64_t bytes, const std::string& folder) {
  auto [usage, err] = volumeUsage(folder);
  if (err) return nullptr;
  const int64_t available = std::max<int64_t>(usage.Total - usage.Used, 0);
  const int64_t wanted = std::max<int64_t>(bytes, 0);
  if (available < wanted) {
    return core::Errorf("Not enough space available on the hard drive. Free disk space: %s. Download size: %s",
                        transfer::Bytes(available), transfer::Bytes(wanted));
  }
  return nullptr;
}

// ---- entry points ----

namespace {

Plan assetsWithLog(const core::Context& base, const std::vector<api::AssetPtr>& requested, const Settings& s,
                   const logs::Logger& log) {
  // An identifier repeated in the request is one asset.
  const std::vector<api::AssetPtr> assets = firstOccurrences(requested);
  Plan plan;
  plan.LogFilePath = logs::GetLogFilePath(log);
  const core::Context ctx = createDownloadContext(base, s);
  auto job = std::dynamic_pointer_cast<Job>(s.Manager->CreateJob(ctx, s.JobID, NewJob, s.Client));
  if (!job) {
    plan.Err = core::Errorf("job %s exists and is not a download job", s.JobID);
    return plan;
  }
  job->SetName(s.JobName);
  const bool originals = api::IsOriginal(s.Proxy);

  // Pre-check: the originals of the top level must fit.
  if (originals) {
    int64_t total = 0;
    for (const api::AssetPtr& a : assets) {
      total += a->ProxyFilesizeForResolution(api::kOriginal).value - dataFileBytes(s.TargetFolderPath, *a);
    }
    if (core::Err err = hasEnoughSpaceToDownload(total, s.TargetFolderPath)) {
      plan.Err = core::Errorf("Aborting download. %v", err);
      log->Output(core::ErrText(plan.Err));
      job->AddSkippedAssets(assets, plan.Err);
      job->Abort();
      return plan;
    }
  }

  auto [destination, destinationErr] = holdDestination(s.TargetFolderPath);
  if (destinationErr) {
    plan.Err = core::Errorf("Aborting download. Cannot open the download folder: %v", destinationErr);
    log->Output(core::ErrText(plan.Err));
    job->AddSkippedAssets(assets, plan.Err);
    job->Abort();
    return plan;
  }
  // No part starts before what is planned fits (see AdmitWhatFits): a job
  // that does not fit must read nothing, or no more than what fitted.
  job->HoldParts();
  planner p(job, s, log, destination);
  std::vector<FolderAssetPath> folders;
  std::vector<api::AssetPtr> files;
  for (const api::AssetPtr& asset : assets) {
    if (p.Excluded(asset->ID)) continue;
    if (asset->Type != api::kFolderType) {
      files.push_back(asset);
      continue;
    }
    api::AssetPtr folder = asset;
    if (folder->ParentID.empty() && !folder->ProjectID.empty()) {
      // A project's root folder is created under the project's name.
      if (auto [project, err] = api::GetProject(job->Context, folder->ProjectID, s.Client); !err) {
        folder = std::make_shared<api::Asset>(*asset);
        folder->Name = project.Name;
      }
    }
    folders.push_back({folder, s.TargetFolderPath});
  }

  const NameGroups groups = sortAssets(files, p.Conflict());
  if (uniqueNamesRequired(p.Conflict())) {
    for (const auto& [name, group] : groups) {
      if (group.size() < 2) continue;
      job->EndFileFetching();
      job->Abort();
      plan.Err = core::NewEnumeratedError(core::SameNameError, nullptr);
      return plan;
    }
  }
  for (const auto& [name, group] : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (i == 0) {
        if (core::Err refusal = api::CanDownload(*group[i], s.Proxy); isWatermarkRefusal(refusal)) {
          log->Output(core::ErrText(refusal));
        }
      }
      if (std::string path = p.getFileAsset(standIn(group[i]), s.TargetFolderPath); !path.empty()) {
        plan.Paths.push_back(std::move(path));
      }
    }
  }
  p.AdmitWhatFits();
  for (std::string& path : p.getFolderAssets(folders)) plan.Paths.push_back(std::move(path));
  p.WaitForSteps();
  job->EndFileFetching();

  if (core::Err err = hasEnoughSpaceToDownload(p.BytesToWrite(), s.TargetFolderPath)) {
    plan.Err = core::Errorf("Aborting download. %v", err);
    log->Output(core::ErrText(plan.Err));
    job->Abort();
    return plan;
  }
  job->ReleaseParts();
  s.Manager->kick();
  return plan;
}

}  // namespace

Plan Assets(const core::Context& ctx, const std::vector<api::AssetPtr>& assets, const Settings& settings) {
  if (core::Err err = settings.validate()) return {{}, "", err};
  auto [log, logErr] = openJobLog(settings);
  if (logErr) return {{}, "", logErr};
  return assetsWithLog(ctx, assets, settings, log);
}

Plan AssetsByID(const std::vector<std::string>& assetIDs, const Settings& settings) {
  if (core::Err err = settings.validate()) return {{}, "", err};
  const core::Context ctx = createDownloadContext(core::Background(), settings);
  auto [log, logErr] = openJobLogWithContext(ctx, settings);
  if (logErr) return {{}, "", logErr};
  std::vector<api::AssetPtr> assets;
  core::Err last;
  for (const std::string& id : assetIDs) {
    auto [asset, err] = api::GetAsset(ctx, id, settings.Client);
    if (err) {
      log->Output(core::ErrText(err));
      last = err;
      continue;
    }
    assets.push_back(std::move(asset));
  }
  if (assets.empty() && !assetIDs.empty()) {
    return {{}, logs::GetLogFilePath(log),
            core::Errorf("failed to resolve any of %d requested asset(s): %w", assetIDs.size(), last)};
  }
  return Assets(ctx, assets, settings);
}

Plan ReviewLinkAll(const Settings& settings) {
  if (core::Err err = settings.validate()) return {{}, "", err};
  if (settings.ReviewLinkHeaders.ID.empty()) return {{}, "", core::NewErr("Download aborted. No review link provided")};
  const core::Context ctx = createDownloadContext(core::Background(), settings);
  auto [log, logErr] = openJobLogWithContext(ctx, settings);
  if (logErr) return {{}, "", logErr};
  std::vector<api::AssetPtr> assets;
  auto pages = api::reviewlinks::GetAssets(ctx, settings.ReviewLinkHeaders.ID, settings.Client);
  for (bool first = true; auto page = pages->Recv(); first = false) {
    if (page->Err && first) {
      // The link itself was refused (a wrong password, say): the request
      // fails with the refusal instead of becoming an empty job.
      pages->Close();
      return {{}, logs::GetLogFilePath(log), page->Err};
    }
    if (page->Err) {
      log->Output(core::ErrText(page->Err));
      continue;
    }
    assets.insert(assets.end(), page->Assets.begin(), page->Assets.end());
  }
  return Assets(ctx, assets, settings);
}

}  // namespace quenta::download
