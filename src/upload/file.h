// The upload file: a transfer file that becomes one file asset in the
// service. It knows its content type, extension and local folder, cuts itself
// into parts from the upload addresses the service hands out, hashes the
// local bytes, decides when the service has confirmed and verified the
// upload, and renews expired part addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/asset.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/timing.h"
#include "fileutil/root.h"
#include "net/storage_request.h"
#include "transfer/file.h"
#include "transfer/file_part.h"
#include "transfer/progress.h"
#include "upload/upload_item.h"

namespace quenta::upload {

// The smallest part storage accepts (all but the last part of a file).
inline constexpr int64_t kMinPartSize = 5 * 1024 * 1024;

// Every operation of the transfer file is the upload file's, unchanged,
// except IsComplete, which an upload file answers for itself (below).
class File : public transfer::File, public UploadItem {
 public:
  // A pending file (use NewFile).
  File(std::string id, std::string jobID, std::string name, std::string path, int64_t size, std::string mimeType);

  // UploadItem.
  bool IsCanceled() const override { return transfer::File::IsCanceled(); }
  bool IsFolder() const override { return false; }
  std::string Name() const override { return transfer::File::Name; }
  transfer::JobItemPtr AsJobItem() override { return shared_from_this(); }
  std::string ParentID() const override;
  std::string ParentAssetID() const override;
  void SetParentAssetID(std::string id) override;
  // A file asset named after the file, of its size and content type, in the
  // parent folder. "File is canceled" once the file's scope has ended.
  core::Result<api::AssetPtr> requestAsset(const api::ClientPtr& client, const std::string& transferBatchId) override;

  void SetParentID(std::string id);
  // Where the bytes are read: entry below root (the folder the file was
  // found in, checked to be that folder at every read), and the file that
  // stood there when planned. Parts and the hash read that file or fail.
  // Without a source, Path is read, its last element not followed.
  void SetSource(fileutil::RootPtr root, std::string entry, fileutil::FileID planned);
  const std::string& MimeType() const { return mimeType_; }
  const std::string& Extension() const { return extension_; }

  // The service's record of the file (null before its creation); a copy.
  api::AssetPtr Asset() const;
  // Stores the record (null drops it) and takes its asset and project ids.
  void setAsset(const api::AssetPtr& asset);
  // Takes the checksum and the upload times of a fresher record; the first
  // record that says the upload completed moves a file below CompleteState
  // to CompleteState and starts the checksum deadline.
  void updateUploadStatus(const api::Asset& asset);
  // The service has said the upload completed (a non-zero time).
  bool IsUploadConfirmed() const;
  // When the service's checksum stops being awaited: the confirmation plus
  // checksumWait(Size()). Before any confirmation, a time that has passed.
  core::Clock::time_point checksumTimeoutAt() const;
  // Hides the transfer file's test: failed, or without a live scope, or
  // every part sent and the upload confirmed.
  bool IsComplete() const;

  // The parts of the upload, one per address of the asset, with a pending
  // record registered for each; none without an asset. The file must have
  // joined its job. Fails, before any byte moves, when the asset has no
  // address or more addresses than parts of at least kMinPartSize allow.
  core::Result<std::vector<transfer::FilePartPtr>> initParts();

  // Hashes the local file once (xxHash64) while the scope lives, read from
  // its source as the parts read it; a second caller waits for the first
  // one's result. The failure is kept and returned.
  core::Err calculateChecksum();
  // The local digest; empty until computed (or when hashing failed).
  std::string LocalXXHash() const;
  // The job has read the report of every part, the service's record carries
  // a checksum, the local hash is known (or failed), the file is neither
  // verified nor failed, and no verification was attempted yet.
  bool canVerify() const;
  // Claims the one verification of this file: false when it was attempted
  // already, the file failed, or (unless forced) canVerify is false.
  bool beginVerification(bool force);
  bool isVerificationComplete() const;
  // Compares the local hash with the service's (VerifiedState when equal),
  // or, without both of them, the sizes (the state stays).
  core::Err verify();

  // Realtime progress pacing: false on the first call (which starts the
  // clock), then true once more than uploadProgressInterval has passed since
  // the last send.
  bool canSendUploadProgress();
  void setLastSentProgress(core::Clock::time_point moment);

  // GraphQL jobs only (the scope's server marker): the part's address from
  // the process-wide cache of the asset's upload addresses. REST jobs get
  // nothing new.
  core::Err RenewPartURL(transfer::FilePart& part, apiclient::KorvidClient* client) override;
  // The transfer file's report with the content type and extension.
  transfer::ItemProgress GetItemProgress() override;
  // Drops the asset record, then destroys the transfer file.
  void Destroy() override;

 private:
  // What SetSource recorded.
  struct source {
    fileutil::RootPtr root;
    std::string entry;
    std::optional<fileutil::FileID> planned;
  };

  bool canVerifyLocked() const;  // mu_ held
  source sourceOf() const;

  const std::string mimeType_;
  const std::string extension_;

  mutable std::mutex mu_;  // guards the fields below; taken before the transfer file's lock
  api::AssetPtr asset_;
  std::string parentID_;
  std::string parentAssetID_;
  source source_;
  std::string xxHash_;
  core::Err xxHashErr_;
  bool hashed_ = false;  // xxHash_ or xxHashErr_ is final
  bool isVerified_ = false;
  core::Clock::time_point uploadConfirmedAt_{};
  core::Clock::time_point lastSentProgress_{};

  std::mutex hashMu_;  // one hashing at a time; never taken under mu_
};

using FilePtr = std::shared_ptr<File>;

// The upload file of the file at path of size bytes for job jobID: a new
// random id, its base name, the content type its bytes show.
FilePtr NewFile(const std::string& path, const std::string& jobID, int64_t size);

// The text after the last "." of path when that dot follows the last "/";
// otherwise empty.
std::string fileExtension(std::string_view path);

// Part index of a file of size bytes cut for count addresses: offset
// index × s with s = size ÷ count rounded up, and length max(s, kMinPartSize)
// (the last part: what remains).
net::ByteRange getPartByteRange(int64_t size, int64_t count, int64_t index);

// How long the service's checksum is awaited after confirmation: size at
// 25 MiB/s (125 MiB/s above 400,000,000 bytes) plus checksumGrace, rounded up
// to a whole number of checksumRounding.
core::Clock::duration checksumWait(int64_t size, const core::Timing& timing);

}  // namespace quenta::upload
