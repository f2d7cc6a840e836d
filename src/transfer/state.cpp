// The texts of the transfer states and their JSON form (the text as a JSON
// string); numbers outside the enumeration read "Unknown state".
#include "transfer/state.h"

namespace quenta::transfer {

std::string String(State state) {
  switch (state) {
    case PendingState: return "pending";
    case PausedState: return "paused";
    case StartedState: return "started";
    case UploadingState: return "uploading";
    case DownloadingState: return "downloading";
    case PartsCompleteState: return "parts-complete";
    case CompleteState: return "complete";
    case VerifiedState: return "verified";
    case VerificationSkipped: return "verification-skipped";
    case ErrorState: return "error";
    case CanceledState: return "canceled";
    case SkippedState: return "skipped";
  }
  return "Unknown state";
}

nlohmann::ordered_json MarshalJSON(State state) { return String(state); }

}  // namespace quenta::transfer
