// FilePart: a file's byte range with its own scope below the file's, and the
// retry bookkeeping (readiness, the retry limit and the doubling back-off).
#include "transfer/file_part.h"

#include <algorithm>

#include "core/format.h"
#include "core/timing.h"
#include "transfer/file.h"

namespace quenta::transfer {

namespace {

// 2^retries back-off units, capped. Large exponents go straight to the cap
// instead of overflowing the shift.
core::Clock::duration retryDelay(int64_t retries) {
  const auto unit = core::timing().retryBackoffUnit;
  const auto cap = core::timing().retryBackoffCap;
  if (retries < 0) retries = 0;
  auto delay = cap;
  if (retries < 62 && unit.count() > 0) {
    const int64_t factor = int64_t{1} << retries;
    if (unit.count() <= cap.count() / factor) delay = std::min(cap, unit * factor);
  }
  return std::chrono::duration_cast<core::Clock::duration>(delay);
}

}  // namespace

FilePartPtr NewFilePart(const File& file, std::string url, net::ByteRange range, int64_t index) {
  auto part = std::make_shared<FilePart>();
  part->ID = core::Sprintf("%s@%d", file.ID(), index);
  part->FileID = file.ID();
  part->JobID = file.JobID;
  part->Path = file.Path();
  part->URL = std::move(url);
  part->Range = range;
  part->PartIndex = index;
  const core::Context fileScope = file.Context();
  auto [scope, cancel] = core::WithCancel(fileScope ? fileScope : core::Background());
  // A file without a scope counts as canceled; so are its parts, rather than
  // living forever below the root.
  if (!fileScope) cancel();
  part->Context = std::move(scope);
  part->Cancel = std::move(cancel);
  return part;
}

// A part built without a scope is treated as one below the root: it never
// ends.
bool FilePart::IsReady() const { return !IsCanceled() && core::Clock::now() > nextRetryTime_; }

bool FilePart::CanRetry() const { return retries_ <= kMaxPartRetries; }

void FilePart::RetryLater() {
  nextRetryTime_ = core::Clock::now() + retryDelay(retries_);
  ++retries_;
}

bool FilePart::IsCanceled() const { return Context != nullptr && Context->Done(); }

PartProgress NewPartProgress(const FilePart& part, State state, int64_t bytes, core::Err err) {
  PartProgress p;
  p.ID = part.ID;
  p.FileID = part.FileID;
  p.JobID = part.JobID;
  p.Bytes = bytes;
  p.TotalBytes = part.Range.Length;
  p.TotalFileBytes = part.Range.Length;
  p.Error = std::move(err);
  p.State = state;
  return p;
}

void RegisterPendingParts(File& file, const std::vector<FilePartPtr>& parts, int64_t fileBytes) {
  for (const auto& part : parts) {
    PartProgress record = NewPartProgress(*part, PendingState);
    record.TotalFileBytes = fileBytes;
    file.SetPartProgress(record);
  }
}

}  // namespace quenta::transfer
