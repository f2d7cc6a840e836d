// Tally: adding and taking away one item's share of a job's counts.
#include "transfer/tally.h"

#include <utility>

namespace quenta::transfer {

namespace {

// The column an item in state counts in; null for the states that count
// nowhere (paused, started and unknown numbers).
int64_t* column(Statistic& s, State state, bool isFolder) {
  switch (state) {
    case PendingState: return &s.Pending;
    case UploadingState: return &s.Uploading;
    case DownloadingState: return &s.Downloading;
    // Every part is done but the file is not finished yet: still moving,
    // counted with the uploads whatever the direction.
    case PartsCompleteState: return &s.Uploading;
    // A finished folder was created; a finished file was not confirmed by
    // its hash (the job's summary lists those).
    case CompleteState: return isFolder ? &s.FolderCreated : &s.Complete;
    case VerifiedState: return &s.Verified;
    case VerificationSkipped: return &s.Complete;
    case ErrorState: return &s.Error;
    case CanceledState: return &s.Canceled;
    case SkippedState: return &s.Skipped;
    default: return nullptr;
  }
}

void add(Statistics& counts, const ItemShare& share, int64_t sign) {
  Statistic& s = counts.Statistic;
  if (int64_t* count = column(s, share.state, share.isFolder)) *count += sign;
  (share.isFolder ? s.TotalFolder : s.Total) += sign;
  counts.Bytes += sign * share.bytes;
}

}  // namespace

void Tally::Add(const ItemShare& share) {
  std::lock_guard lock(mu_);
  add(counts_, share, +1);
}

void Tally::Remove(const ItemShare& share) {
  std::lock_guard lock(mu_);
  add(counts_, share, -1);
}

void Tally::Move(const ItemShare& before, const ItemShare& after) {
  std::lock_guard lock(mu_);
  add(counts_, before, -1);
  add(counts_, after, +1);
}

Statistics Tally::Read() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void TallyShare::Join(TallyPtr tally, const ItemShare& share) {
  if (tally_) tally_->Remove(share_);
  tally_ = std::move(tally);
  share_ = share;
  if (tally_) tally_->Add(share_);
}

void TallyShare::Update(const ItemShare& share) {
  if (tally_) tally_->Move(share_, share);
  share_ = share;
}

}  // namespace quenta::transfer
