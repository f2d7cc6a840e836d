// The upload file: its creation with a content type, the asset request, the
// cutting into parts from the upload addresses, hashing, confirmation and
// verification, realtime progress pacing, and part-address renewal.
#include "upload/file.h"

#include <algorithm>
#include <utility>

#include "core/format.h"
#include "fileutil/file_info.h"
#include "net/ids.h"
#include "net/server_context.h"
#include "upload/mime_type.h"
#include "upload/part_cache.h"
#include "upload/path_text.h"

namespace quenta::upload {

namespace {

// Rounds up for a >= 0 and b > 0: 10 by 4 gives 2 + 1 = 3. Using the remainder avoids the sum a +
// b - 1, which could overflow.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// The extension is taken from Path() because the path argument has already been moved into the
// base, which is built before the members.
File::File(std::string id, std::string jobID, std::string name, std::string path, int64_t size, std::string mimeType)
    : transfer::File(std::move(id), std::move(jobID), std::move(name), std::move(path), size,
                     std::string(transfer::kUpload)),
      mimeType_(std::move(mimeType)),
      extension_(fileExtension(Path())) {}

FilePtr NewFile(const std::string& path, const std::string& jobID, int64_t size) {
  return std::make_shared<File>(net::NewUUID(), jobID, baseName(path), path, size, DetectMimeType(path));
}

std::string fileExtension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.d/readme" gives "", while "/a/x.tar.gz"
  // gives "gz" and "/a/.profile" gives "profile".
  if (slash != std::string_view::npos && slash > dot) return "";
  return std::string(path.substr(dot + 1));
}

// ---- parents and the asset ----

std::string File::ParentID() const {
  std::lock_guard lock(mu_);
  return parentID_;
}

void File::SetParentID(std::string id) {
  std::lock_guard lock(mu_);
  parentID_ = std::move(id);
}

// The three values change under one lock, so sourceOf never returns a mix of two sources. Set them
// before initParts and calculateChecksum, which open or pass on the file through them.
void File::SetSource(fileutil::RootPtr root, std::string entry, fileutil::FileID planned) {
  std::lock_guard lock(mu_);
  source_ = {std::move(root), std::move(entry), planned};
}

File::source File::sourceOf() const {
  std::lock_guard lock(mu_);
  return source_;
}

std::string File::ParentAssetID() const {
  std::lock_guard lock(mu_);
  return parentAssetID_;
}

void File::SetParentAssetID(std::string id) {
  std::lock_guard lock(mu_);
  parentAssetID_ = std::move(id);
}

core::Result<api::AssetPtr> File::requestAsset(const api::ClientPtr& client, const std::string& transferBatchId) {
  const core::Context scope = Context();
  if (!scope || scope->Done()) return core::NewErr("File is canceled");
  api::Asset record;
  record.Name = Name();
  record.Type = std::string(api::kFileType);
  record.Filesize = Size();
  record.Filetype = mimeType_;
  record.ParentID = ParentAssetID();
  auto [asset, err] = api::CreateAsset(scope, record, record.ParentID, transferBatchId, client);
  if (err) return err;
  // Turns a null asset into an error, so a result without an error always holds an asset.
  if (!asset) return core::NewErr("The service returned no asset");
  return asset;
}

// Hands out a copy, because updateUploadStatus changes asset_ in place; the caller can read the
// copy without the lock.
api::AssetPtr File::Asset() const {
  std::lock_guard lock(mu_);
  return asset_ ? std::make_shared<api::Asset>(*asset_) : nullptr;
}

void File::setAsset(const api::AssetPtr& asset) {
  {
    std::lock_guard lock(mu_);
    asset_ = asset ? std::make_shared<api::Asset>(*asset) : nullptr;
  }
  SetAssetID(asset ? asset->ID : "");
  SetProjectID(asset ? asset->ProjectID : "");
}

// Merges only the hash and the two upload times, so the upload addresses and size from the
// creation answer stay. With no asset yet, an empty one is made to hold the status.
void File::updateUploadStatus(const api::Asset& asset) {
  std::lock_guard lock(mu_);
  if (!asset_) asset_ = std::make_shared<api::Asset>();
  asset_->Checksums.XXHash = asset.Checksums.XXHash;
  asset_->UploadCompletedAt = asset.UploadCompletedAt;
  asset_->UploadFailedAt = asset.UploadFailedAt;
  // The state only moves forward: a verified, failed or canceled file has a higher number and is
  // left alone. A repeated confirmation of a complete file does not restart the wait that
  // checksumTimeoutAt measures.
  if (api::IsSet(asset.UploadCompletedAt) && GetState() < transfer::CompleteState) {
    SetState(transfer::CompleteState);
    uploadConfirmedAt_ = core::Clock::now();
  }
}

bool File::IsUploadConfirmed() const {
  std::lock_guard lock(mu_);
  return asset_ && api::IsSet(asset_->UploadCompletedAt);
}

// Time to read the size at an assumed speed, plus the grace, rounded up to the rounding unit. For
// 30,000,000 bytes the first term is about 1.144 s; with a grace of 5 s and a unit of 1 s, the
// 6.144 s become 7 s.
core::Clock::duration checksumWait(int64_t size, const core::Timing& timing) {
  constexpr int64_t kSmallFileLimit = 400'000'000;
  constexpr int64_t kSmallThroughput = 26'214'400;   // 25 MiB/s
  constexpr int64_t kLargeThroughput = 131'072'000;  // 125 MiB/s
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  size = std::max<int64_t>(size, 0);
  // The limit itself counts as small: 400,000,000 bytes give about 15.3 s before the grace, one
  // byte more about 3.1 s.
  const int64_t throughput = size <= kSmallFileLimit ? kSmallThroughput : kLargeThroughput;
  // Whole seconds and the rest apart, so that no product overflows.
  const int64_t nanos = size / throughput * kNanosPerSecond + ceilDiv(size % throughput * kNanosPerSecond, throughput);
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.checksumGrace).count();
  // At least 1 ns, since a rounding setting of zero would make ceilDiv divide by zero.
  const int64_t unit = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timing.checksumRounding).count(), 1);
  return std::chrono::duration_cast<core::Clock::duration>(
      std::chrono::nanoseconds(ceilDiv(nanos + grace, unit) * unit));
}

core::Clock::time_point File::checksumTimeoutAt() const {
  core::Clock::time_point confirmed;
  {
    std::lock_guard lock(mu_);
    confirmed = uploadConfirmedAt_;
  }
  // The zero time point means the upload is not confirmed yet; callers must test for it before
  // using the result as a deadline.
  if (confirmed == core::Clock::time_point{}) return confirmed;
  return confirmed + checksumWait(Size(), core::timing());
}

bool File::IsComplete() const {
  // A failed or canceled file has nothing left to wait for. Otherwise the parts and the service's
  // confirmation are both needed; verification is not.
  if (IsFailed() || IsCanceled()) return true;
  return IsPartsComplete() && IsUploadConfirmed();
}

// ---- parts ----

net::ByteRange getPartByteRange(int64_t size, int64_t count, int64_t index) {
  // Needs count > 0. For 100 bytes in 3 parts, with a minimum of 34 or less, s is 34: the offsets
  // are 0, 34 and 68, and the last length is 100 - 68 = 32. Offsets step by s but lengths by
  // stride, so several parts tile the file only when s reaches kMinPartSize, which initParts
  // checks first.
  const int64_t s = ceilDiv(size, count);
  const int64_t stride = std::max(s, kMinPartSize);
  const int64_t offset = index * s;
  if (index < count - 1) return {offset, stride};
  return {offset, size - (count - 1) * stride};
}

core::Result<std::vector<transfer::FilePartPtr>> File::initParts() {
  const api::AssetPtr asset = Asset();
  // Without an asset the result is an empty list, not an error, so setAsset has to come first.
  if (!asset) return std::vector<transfer::FilePartPtr>{};
  const auto count = static_cast<int64_t>(asset->UploadURLs.size());
  const int64_t size = Size();
  if (count == 0) return core::Errorf("The service gave no upload address for %s", Path());
  // More addresses than parts of the smallest size: the floor would make the
  // parts overlap and the last one end before it starts.
  if (count > 1 && ceilDiv(size, count) < kMinPartSize) {
    return core::Errorf("The service gave %d upload addresses for %d bytes; parts of at least %d bytes cannot "
                        "tile %s",
                        count, size, kMinPartSize, Path());
  }

  const source from = sourceOf();
  std::vector<transfer::FilePartPtr> parts;
  parts.reserve(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    transfer::FilePartPtr part =
        transfer::NewFilePart(*this, asset->UploadURLs[static_cast<std::size_t>(i)], getPartByteRange(size, count, i), i);
    part->MimeType = mimeType_;
    part->Root = from.root;
    part->Entry = from.entry;
    part->Planned = from.planned;
    parts.push_back(std::move(part));
  }
  // Registration waits until every part is built; the error returns above leave nothing
  // registered.
  transfer::RegisterPendingParts(*this, parts, size);
  return parts;
}

// ---- hashing and verification ----

core::Err File::calculateChecksum() {
  // hashMu_ is held for the whole hashing, so a second caller waits and then gets the stored
  // result. mu_ is taken only for short moments, which keeps the other methods usable meanwhile.
  std::lock_guard hashing(hashMu_);
  {
    std::lock_guard lock(mu_);
    if (hashed_) return xxHashErr_;
  }
  // hashed_ stays false here, so a canceled file is not taken for a hashed one.
  if (IsCanceled()) return nullptr;
  const source from = sourceOf();
  // Opens by the same root, entry and planned identity that initParts gives the parts.
  auto [local, openErr] = fileutil::OpenPlannedFile(from.root, from.entry, Path(), from.planned);
  auto [digest, err] = openErr ? core::Result<std::string>(openErr) : fileutil::XXHashOf(local.get(), Path());
  std::lock_guard lock(mu_);
  xxHash_ = err ? "" : digest;
  xxHashErr_ = err;
  // Set on failure too: the error is kept and returned by later calls without another try, and
  // verify then compares sizes.
  hashed_ = true;
  return err;
}

std::string File::LocalXXHash() const {
  std::lock_guard lock(mu_);
  return xxHash_;
}

// The caller holds mu_. Hashing must have ended, even with an error, and the state must be
// PartsCompleteState or CompleteState.
bool File::canVerifyLocked() const {
  if (!asset_ || asset_->Checksums.XXHash.empty() || !hashed_ || isVerified_) return false;
  const transfer::State state = GetState();
  return state >= transfer::PartsCompleteState && state < transfer::VerifiedState && !IsFailed();
}

bool File::canVerify() const {
  std::lock_guard lock(mu_);
  return canVerifyLocked();
}

// Test and claim happen under one lock, so two callers cannot both get true. force skips the hash
// and state conditions, but not the checks for an earlier claim or a failure.
bool File::beginVerification(bool force) {
  std::lock_guard lock(mu_);
  if (isVerified_ || IsFailed()) return false;
  if (!force && !canVerifyLocked()) return false;
  isVerified_ = true;
  return true;
}

// True from the claim in beginVerification on, before verify has run, and also after a mismatch.
// Only VerifiedState tells of matching hashes.
bool File::isVerificationComplete() const {
  std::lock_guard lock(mu_);
  return isVerified_;
}

core::Err File::verify() {
  std::lock_guard lock(mu_);
  isVerified_ = true;
  const std::string remote = asset_ ? asset_->Checksums.XXHash : "";
  // Sizes decide when either hash is missing or the local hashing failed. A size match returns
  // null but leaves the state unchanged, so the file does not become verified.
  if (!xxHash_.empty() && !xxHashErr_ && !remote.empty()) {
    if (remote != xxHash_) {
      return core::Errorf("The uploaded file xxHash checksum mismatches: %s | Expected: %s", remote, xxHash_);
    }
    SetState(transfer::VerifiedState);
    return nullptr;
  }
  const int64_t remoteSize = asset_ ? asset_->Filesize : 0;
  const int64_t localSize = Size();
  if (remoteSize != localSize) {
    return core::Errorf("The uploaded file size mismatches: %d | Expected: %d", remoteSize, localSize);
  }
  return nullptr;
}

// ---- realtime progress ----

bool File::canSendUploadProgress() {
  std::lock_guard lock(mu_);
  const auto now = core::Clock::now();
  // The first call only starts the interval. Later calls do not move it, so the sender must call
  // setLastSentProgress after a report.
  if (lastSentProgress_ == core::Clock::time_point{}) lastSentProgress_ = now;
  return now - lastSentProgress_ > core::timing().uploadProgressInterval;
}

void File::setLastSentProgress(core::Clock::time_point moment) {
  std::lock_guard lock(mu_);
  lastSentProgress_ = moment;
}

// ---- renewal, reports, teardown ----

core::Err File::RenewPartURL(transfer::FilePart& part, apiclient::KorvidClient* client) {
  const core::Context scope = Context();
  // Null here means nothing was renewed: the part keeps its address and its expired mark.
  if (!net::IsGraphQlServer(scope)) return nullptr;
  if (client == nullptr) return core::NewErr("No API client to renew the upload address");
  // The job holds the client for as long as it calls here: a reference that
  // does not own it serves the one call.
  const api::ClientPtr borrowed(api::ClientPtr(), client);
  auto [url, err] = GetUpdatedPart(scope, AssetID(), part.PartIndex, borrowed);
  // On failure the part stays marked as expired, with its old address.
  if (err) return err;
  part.URL = std::move(url);
  part.HasExpiredURL = false;
  return nullptr;
}

transfer::ItemProgress File::GetItemProgress() {
  transfer::ItemProgress progress = transfer::File::GetItemProgress();
  progress.MimeType = mimeType_;
  progress.Extension = extension_;
  return progress;
}

void File::Destroy() {
  {
    std::lock_guard lock(mu_);
    // From here Asset() gives null and IsUploadConfirmed false; copies already handed out stay
    // valid.
    asset_.reset();
  }
  transfer::File::Destroy();
}

}  // namespace quenta::upload
