// The vocabulary of the transfer engine: the state of a file or part, the
// two transfer directions and the conflict settings of download planning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenta::transfer {

// The numbers are part of the contract: files compare states by number.
// 4 and 5 move bytes; 6 to 9 mean every part is done; 7 and above are final
// for a file.
enum State : int64_t {
  PendingState = 1,
  PausedState = 2,
  StartedState = 3,
  UploadingState = 4,
  DownloadingState = 5,
  PartsCompleteState = 6,
  CompleteState = 7,
  VerifiedState = 8,
  VerificationSkipped = 9,
  ErrorState = 10,
  CanceledState = 11,
  SkippedState = 12,
};

// "pending" ... "skipped"; "Unknown state" for 0 and any other number.
std::string String(State state);
// The text as a JSON string.
nlohmann::ordered_json MarshalJSON(State state);

// "download" or "upload". Tests for one value treat every other value as
// the other direction (each such test says which way it leans).
using TransferType = std::string;
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kUpload = "upload";

// What a download does when the target name exists. Stored as the desktop
// app sends it, without validation.
using ConflictResolutionType = std::string;
inline constexpr std::string_view kKeepBoth = "keep-both";
inline constexpr std::string_view kOverwrite = "overwrite";
inline constexpr std::string_view kSkip = "skip";

}  // namespace quenta::transfer
