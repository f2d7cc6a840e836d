// The notice record sent to the desktop app as the data of the event
// "message", its types and its numeric codes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenta::ipc {

using MessageType = std::string;

inline const MessageType MessageTypeError = "error";
inline const MessageType MessageTypeSettingsError = "settingsError";

inline constexpr int CodeJSONUnmarshalError = 510;
inline constexpr int CodeLogInitializationError = 520;
inline constexpr int CodeDownloadFailed = 600;
inline constexpr int CodeDownloadPathInvalid = 620;
inline constexpr int CodeUploadFailed = 700;
inline constexpr int CodeUploadPathInvalid = 710;
inline constexpr int CodeExtractionError = 720;
inline constexpr int CodeSameNameError = 800;
inline constexpr int CodeInvalidProxySettings = 910;
inline constexpr int CodePauseResumeFailed = 920;
inline constexpr int CodeSupportBundleFailed = 950;

// {"type","title","message","code"} in this order; "code" left out when 0.
struct Message {
  MessageType Type;
  std::string Title;
  std::string Message;
  int Code = 0;
};

struct Message New(MessageType type, std::string title, std::string message, int code);

nlohmann::ordered_json ToJSON(const struct Message& m);

}  // namespace quenta::ipc
