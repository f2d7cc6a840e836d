// FilePart: one byte range of a file that moves with one request; the unit
// that a job queues, the manager hands out and a part transfer moves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "fileutil/root.h"
#include "net/storage_request.h"
#include "transfer/progress.h"

namespace quenta::transfer {

class File;

// A part is used by one task at a time (queued in its job, or held by one
// transfer task); hand-overs go through the job's queue and lock, so the
// fields need no lock of their own.
struct FilePart {
  std::string ID;      // FILEID@INDEX
  std::string FileID;
  std::string JobID;
  std::string Path;    // the local file
  // Where the local file is opened: Entry below Root, never through a
  // symbolic link (a download's destination held by its job, an upload's
  // source folder). Without a Root: Path, its last element not followed.
  fileutil::RootPtr Root;
  std::string Entry;
  // Uploads: the file planned at Path; a part that finds another file there
  // fails instead of sending it.
  std::optional<fileutil::FileID> Planned;
  std::string URL;     // storage address (download) or presigned part address (upload)
  net::ByteRange Range;  // Length 0: the whole object without a range
  std::string MimeType;  // sent with an uploaded part
  bool HasExpiredURL = false;  // storage said the address expired; cleared by renewal
  int64_t PartIndex = 0;
  bool SkipDownloadValidation = false;  // watermarked downloads: no byte-count check
  core::Context Context;  // a child of the file's scope
  core::CancelFunc Cancel;

  // The scope lives and the retry time has passed.
  bool IsReady() const;
  // True while retries is at most 5000.
  bool CanRetry() const;
  // Not ready for 2^retries back-off units (capped), then one more retry.
  void RetryLater();
  bool IsCanceled() const;

  int64_t Retries() const { return retries_; }
  core::Clock::time_point NextRetryTime() const { return nextRetryTime_; }

 private:
  core::Clock::time_point nextRetryTime_{};  // zero: ready at once
  int64_t retries_ = 0;
};

using FilePartPtr = std::shared_ptr<FilePart>;

// The largest number of retries after which a part may still be retried.
inline constexpr int64_t kMaxPartRetries = 5000;

// A report of part: its ids, bytes and state, with its range length as both
// totals (a download corrects them from the storage answer).
PartProgress NewPartProgress(const FilePart& part, State state, int64_t bytes = 0, core::Err err = nullptr);

// A part of file: id "%s@%d" (file id, index), owners and path from the
// file, a child scope of the file's scope. The file must have joined its job
// (have a scope) first.
FilePartPtr NewFilePart(const File& file, std::string url, net::ByteRange range, int64_t index);

// Registers a pending report of every part with file (fileBytes as the
// file's total), so that the file counts its ended parts against all of
// them before the first is handed out.
void RegisterPendingParts(File& file, const std::vector<FilePartPtr>& parts, int64_t fileBytes);

}  // namespace quenta::transfer
