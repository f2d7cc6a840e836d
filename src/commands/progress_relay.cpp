// Forwarding progress to the desktop app, with the per-file filter.
#include "commands/progress_relay.h"

#include <utility>

namespace quenta::commands {

// Both callbacks end in send_: job progress unconditionally, item progress after folders are
// dropped and moving files are held to the interval. The send times are kept per asset ID and
// touched only under mu_, which is released before send_ runs.
ProgressHandler::ProgressHandler(SendFunc send, Clock now) : send_(std::move(send)), now_(std::move(now)) {}

std::shared_ptr<ProgressHandler> NewHandler(SendFunc send, ProgressHandler::Clock now) {
  return std::make_shared<ProgressHandler>(std::move(send), std::move(now));
}

void ProgressHandler::OnJobProgress(transfer::JobProgress progress) { send_("job-progress", progress.MarshalJSON()); }

void ProgressHandler::OnItemProgress(transfer::ItemProgress progress) {
  if (progress.IsFolder) return;
  const bool moving = (progress.State == transfer::UploadingState || progress.State == transfer::DownloadingState) &&
                      progress.Size != progress.Bytes;
  if (moving) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto it = lastProgressSentBy_.find(progress.AssetID);
    // Whole milliseconds since the last one let through, rounded down.
    if (it != lastProgressSentBy_.end() &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second) < itemProgressInterval) {
      return;
    }
    // Stored only when an update passes, so dropped ones do not extend the wait: after a send at 0
    // ms, 499 ms is dropped and 500 ms passes.
    lastProgressSentBy_[progress.AssetID] = now;
  }
  send_("track-file-progress", progress.MarshalJSON());
}

}  // namespace quenta::commands
