// The download file: address choice and size of a new file, its ranged
// parts, the reading of part reports, the check of the finished file, and
// the renewal of an expired address shared by all parts.
#include "download/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "api/facade.h"
#include "core/format.h"
#include "core/io.h"
#include "core/printable.h"
#include "fileutil/file_info.h"
#include "logs/file_logger.h"
#include "net/storage_request.h"
#include "proxy/manager.h"

namespace quenta::download {

namespace {

// The last element of a path: trailing separators dropped; "." for the
// empty path and "/" for the root.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // For "a/b/" the loop above leaves "a/b", and the cut after the last slash gives "b"; a path
  // without a slash is returned whole.
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The version that stands for a stack: its cover when it has one.
const api::Asset& mediaOf(const api::Asset& asset) {
  if (asset.Type == api::kVersionStackType && asset.CoverAsset) return *asset.CoverAsset;
  return asset;
}

bool hasModelProxy(std::string_view resolution) {
  const auto& list = api::modelProxyResolutions;
  return std::find(list.begin(), list.end(), resolution) != list.end();
}

// The object's total size from a probe of its address; 0 when the storage
// does not say.
int64_t sizeFromStorage(const std::string& url) {
  // The probe runs under the background context, so no job's cancel reaches it. A failed probe
  // gives the same 0 as a storage that does not tell the size, and callers treat both as "size
  // unknown".
  auto [headers, err] = net::GetHeader(core::Background(), url, proxy::FindProxyForURL);
  if (err) return 0;
  return net::GetTotalContentLength(headers);
}

}  // namespace

// Members are initialised in the order the class declares them, and several depend on it: Path()
// needs the base built first, isProxy reads chosen before resolution moves it away, and dataEntry_
// needs root_ and dataPath_. An error from Relative is dropped here, so the path must have been
// checked against root beforehand, as NewFile does.
File::File(std::string id, std::string jobID, std::string name, std::string path, int64_t size, std::string url,
           std::string hash, bool watermarked, api::ProxyResolution chosen, fileutil::RootPtr root)
    : transfer::File(std::move(id), std::move(jobID), std::move(name), std::move(path), size,
                     std::string(transfer::kDownload)),
      xxHash(std::move(hash)),
      isWatermarked(watermarked),
      isProxy(!api::IsOriginal(chosen)),
      resolution(std::move(chosen)),
      root_(std::move(root)),
      entry_(root_ ? root_->Relative(Path()).value : std::string()),
      dataPath_(DataFilePath(Path())),
      dataEntry_(root_ ? root_->Relative(dataPath_).value : std::string()),
      url_(std::move(url)) {}

std::string File::URL() const {
  // Returns a copy made under the lock, because RenewPartURL may replace url_ while other parts
  // read it.
  std::lock_guard lock(mutex_);
  return url_;
}

core::Result<api::Asset::URL> getDownloadURL(const api::Asset& asset, std::string_view requested) {
  if (asset.HasProxyDownload() || hasModelProxy(requested)) return asset.DownloadURL(requested);
  return asset.OriginalDownloadURL();
}

core::Result<FilePtr> NewFile(const api::Asset& asset, std::string_view requested, const std::string& path,
                              const std::string& jobID, const fileutil::RootPtr& root) {
  auto [chosen, err] = getDownloadURL(asset, requested);
  if (err) return core::WrapErr(core::Sprintf("❗️ %v", err), err);
  // The constructor keeps only the value of Relative, so a path that root refuses has to be turned
  // down here.
  if (root) {
    if (core::Err relErr = root->Relative(path).err) return relErr;
  }

  auto [size, sizeErr] = asset.ProxyFilesizeForResolution(chosen.resolution);
  if (sizeErr || size <= 0) size = sizeFromStorage(chosen.url);

  // For a stack with a cover, the watermark flags come from the cover, while id, project, size and
  // checksum are still taken from the asset itself.
  const api::Asset& media = mediaOf(asset);
  auto file = std::make_shared<File>(asset.ID, jobID, lastElement(path), path, size, chosen.url,
                                     asset.Checksum(chosen.resolution),
                                     media.IsSessionWatermarked || media.IsForensicallyWatermarked,
                                     chosen.resolution, root);
  file->SetAssetID(asset.ID);
  file->SetProjectID(asset.ProjectID);
  return file;
}

// ---- parts ----

net::ByteRange File::calculatePartByteRange(int64_t partSize, int64_t index) const {
  const int64_t offset = partSize * index;
  // With a size of 50 MiB and parts of 20 MiB, index 2 starts at 40 MiB and gets the remaining 10
  // MiB. An unknown size of 0 gives a length of 0 at index 0, which the next line raises to 1.
  int64_t length = std::min(partSize, Size() - offset);
  if (length < 2) length = 1;
  return {offset, length};
}

PartLayout partLayoutFor(int64_t size) {
  PartLayout layout;
  if (size <= 0) return layout;
  layout.count = size / kPartSize + (size % kPartSize != 0 ? 1 : 0);
  if (layout.count > kMaxParts) {
    // A file of 30000 MiB would need 1500 parts of 20 MiB, so it is cut into 1000 parts of 30 MiB
    // instead. Rounding up makes 1000 parts cover the whole file; they overshoot it by at most 999
    // bytes, so the last part is never empty.
    layout.partSize = size / kMaxParts + (size % kMaxParts != 0 ? 1 : 0);
    layout.count = kMaxParts;
  }
  return layout;
}

std::optional<JournalRecord> File::journalRecord() const {
  const int64_t size = Size();
  if (isWatermarked || isProxy || size <= 0) return std::nullopt;
  const PartLayout layout = partLayoutFor(size);
  if (layout.count < 2) return std::nullopt;
  JournalRecord record;
  record.path = Path();
  record.assetID = AssetID();
  record.size = size;
  record.partSize = layout.partSize;
  record.checksum = xxHash;
  // The number of flags matters even while all are false: SameDownload compares it with that of
  // the stored journal.
  record.complete.assign(static_cast<std::size_t>(layout.count), false);
  return record;
}

void File::useJournal(JournalPtr journal) {
  std::lock_guard lock(mutex_);
  // Read before the next line moves the journal away. A null journal clears the list, so initParts
  // then returns every part.
  present_ = journal ? journal->Present() : std::vector<bool>{};
  journal_ = std::move(journal);
}

int64_t File::resumedBytes() const {
  std::lock_guard lock(mutex_);
  return journal_ ? journal_->PresentBytes() : 0;
}

void File::setDataIdentity(fileutil::FileID id) {
  std::lock_guard lock(mutex_);
  dataID_ = id;
}

void File::SetFailed(core::Err err) {
  transfer::File::SetFailed(std::move(err));
  discardUnresumableData();
}

void File::discardUnresumableData() {
  std::optional<fileutil::FileID> data;
  {
    std::lock_guard lock(mutex_);
    if (journal_ || !root_) return;
    // Swapping the identity out means that a second call, such as a cancel after a failure, finds
    // nothing to remove. The lock ends here, before the file system is touched.
    data.swap(dataID_);
  }
  if (!data) return;
  auto [st, statErr] = root_->Stat(dataEntry_);
  // After a commit the data file has left this name, so the lookup fails or finds another file,
  // and nothing is removed.
  if (statErr || fileutil::IdentityOf(st) != *data) return;
  if (core::Err removeErr = root_->Remove(dataEntry_)) {
    logs::WithID(JobID)->Printf("Cannot remove the data of an unfinished download: %v", removeErr);
  }
}

std::vector<transfer::FilePartPtr> File::initParts() {
  const int64_t size = Size();
  const std::string url = URL();
  // Renditions made per request are fetched whole, without a range.
  const bool whole = isWatermarked || isProxy;
  const PartLayout layout = whole ? PartLayout{} : partLayoutFor(size);
  std::vector<bool> present;
  {
    std::lock_guard lock(mutex_);
    // A resumed journal's parts are left out of the first attempt only.
    present.swap(present_);
  }
  // An empty list, as on a second attempt, or one that does not fit the current layout counts as
  // "nothing present".
  if (present.size() != static_cast<std::size_t>(layout.count)) present.assign(layout.count, false);

  std::vector<transfer::FilePartPtr> parts;
  parts.reserve(static_cast<std::size_t>(layout.count));
  for (int64_t i = 0; i < layout.count; ++i) {
    const net::ByteRange range = whole ? net::ByteRange{0, 0} : calculatePartByteRange(layout.partSize, i);
    transfer::FilePartPtr part = transfer::NewFilePart(*this, url, range, i);
    part->SkipDownloadValidation = isWatermarked;
    part->Path = dataPath_;
    part->Root = root_;
    part->Entry = dataEntry_;
    parts.push_back(std::move(part));
  }
  // Every part is registered, including those already present, so the file's totals cover the
  // whole object and not just what is left to fetch.
  transfer::RegisterPendingParts(*this, parts, size);

  std::vector<transfer::FilePartPtr> missing;
  missing.reserve(parts.size());
  for (const transfer::FilePartPtr& part : parts) {
    if (!present[static_cast<std::size_t>(part->PartIndex)]) {
      missing.push_back(part);
      continue;
    }
    // Present parts are reported and counted as ended here, since no transfer will do it. With
    // three parts and flags 1, 0, 1, parts 0 and 2 are completed on the spot and only part 1 is
    // returned.
    transfer::PartProgress done = transfer::NewPartProgress(*part, transfer::CompleteState, part->Range.Length);
    done.TotalFileBytes = size;
    SetPartProgress(done);
    SetPartCompleted();
    part->Cancel();
  }
  return missing;
}

void File::partWritten(const transfer::FilePart& part) {
  JournalPtr journal;
  {
    std::lock_guard lock(mutex_);
    // The shared pointer is copied so that the journal is called without holding mutex_. After a
    // commit it is null and the report is ignored.
    journal = journal_;
  }
  if (journal) journal->Written(part.PartIndex, part.Range);
}

core::Err File::commit() {
  // IsPartsComplete is also true when parts ended in error or were canceled, so reaching this
  // point does not prove that the data is whole.
  if (!AllPartsSucceeded()) return core::Errorf("The download of %s is incomplete", Path());
  core::Err err;
  if (root_) {
    err = root_->Rename(dataEntry_, entry_);
  } else if (::rename(dataPath_.c_str(), Path().c_str()) != 0) {
    err = core::SysError("rename", dataPath_, errno);
  }
  if (err) return core::WrapErr(core::Sprintf("Error moving the downloaded data to '%s'", Path()), err);
  JournalPtr journal;
  {
    std::lock_guard lock(mutex_);
    // The journal is given up only once the rename has succeeded; a failed move returns earlier
    // and leaves it in place for a resume.
    journal = std::move(journal_);
  }
  if (journal) journal->Finish();
  return nullptr;
}

// ---- progress ----

void File::handleProgress(const transfer::PartProgress& progress) {
  // The size of a watermarked file follows the bytes received and only grows: a report of 5 MiB on
  // a size of 0 makes it 5 MiB.
  if (isWatermarked && Size() < progress.Bytes) SetSize(progress.Bytes);
  SetPartProgress(progress);
  switch (progress.State) {
    case transfer::StartedState:
      // A total of 0 means that the storage gave none. Job::UpdateProgress compares Size() before
      // and after this call to correct the job's total.
      if (progress.TotalFileBytes != 0 && progress.TotalFileBytes != Size() && !isWatermarked) {
        SetSize(progress.TotalFileBytes);
      }
      break;
    case transfer::CompleteState:
    case transfer::ErrorState:
    case transfer::CanceledState:
      SetPartCompleted();
      // CompleteState here says that all parts have ended, not that they succeeded; commit tells
      // the two apart.
      if (IsPartsComplete()) SetState(transfer::CompleteState);
      break;
    default:
      break;
  }
}

// ---- verification ----

core::Result<std::string> File::verify() {
  if (isWatermarked) return std::string();

  struct stat st {};
  // Opens the final name, so commit must have moved the data there first. Size and hash are both
  // taken from this one descriptor.
  auto [local, openErr] = fileutil::OpenRegularFile(root_, entry_, Path(), O_RDONLY, 0, &st);
  if (openErr) return openErr;
  const auto localSize = static_cast<int64_t>(st.st_size);
  const int64_t expected = Size();
  if (localSize != expected) {
    // An expected size of 0 is only logged, and the hash below is still compared when there is
    // one.
    if (expected > 0) {
      return core::Errorf("The downloaded file size mismatches: %d | Expected: %d", localSize, expected);
    }
    logs::WithID(JobID)->Printf("File size unknown for %s, skipping size verification", core::EscapeControls(Path()));
  }

  if (!xxHash.empty()) {
    auto [computed, hashErr] = fileutil::XXHashOf(local.get(), Path());
    if (hashErr) return hashErr;
    if (computed != xxHash) {
      return core::Errorf("The downloaded file xxHash checksum mismatches: %s | Expected: %s", computed, xxHash);
    }
    SetState(transfer::VerifiedState);
    return computed;
  }
  // An original without a hash keeps the state it had.
  if (isProxy) SetState(transfer::VerificationSkipped);
  return std::string();
}

// ---- address renewal ----

core::Err File::RenewPartURL(transfer::FilePart& part, apiclient::KorvidClient* client) {
  const std::string current = URL();
  // A part whose address differs from the shared one is merely behind. If parts 1 and 2 both hold
  // A and part 1 has stored B, part 2 skips the request and takes B below.
  if (part.URL == current) {
    if (client == nullptr) return core::NewErr("No API client to renew the download address");
    // The job holds the client for as long as it calls here: a reference
    // that does not own it serves the one call.
    const api::ClientPtr borrowed(api::ClientPtr(), client);
    // A file that has not joined a job has no scope, hence the fallback.
    core::Context scope = Context();
    if (!scope) scope = core::Background();
    auto [asset, err] = api::GetAsset(scope, AssetID(), borrowed);
    if (err) return err;
    if (!asset) return core::NewErr("The service returned no asset");
    // Asks for the resolution chosen at the start rather than the one first requested, so "lowest"
    // is not resolved anew halfway through a file.
    auto [chosen, urlErr] = getDownloadURL(*asset, resolution);
    if (urlErr) return urlErr;
    // Held only for the assignment; the end of the block releases it before URL() locks the same
    // mutex again.
    std::lock_guard lock(mutex_);
    url_ = std::move(chosen.url);
  }
  part.HasExpiredURL = false;
  part.URL = URL();
  return nullptr;
}

}  // namespace quenta::download
