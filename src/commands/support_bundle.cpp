// The support bundle command: payload, builder, reply and notices.
#include "commands/support_bundle.h"

#include <string>
#include <string_view>

#include "commands/json_text.h"
#include "ipc/message.h"
#include "logs/support_bundle.h"

namespace quenta::commands {
namespace {

// Parses the request, has logs::Generate build the bundle and reports on the bus. An unreadable
// request ends with a notice alone. Otherwise the reply goes out first, on success and failure
// alike, and a failure adds a notice after it.
constexpr const char* kTitle = "Support bundle failed";

core::Err parseRequest(std::string_view data, std::string& responseEvent, std::string& appVersion) {
  auto [value, err] = ParseJSON(data);
  if (err) return err;
  // A null payload, like absent or null data below, counts as an empty request: the outputs stay
  // empty strings and the handler still goes on to generate.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return CannotUnmarshal(value, "value of type GenerateSupportBundleWithResponse");
  if (core::Err e = ReadTextMember(value, "responseEvent", responseEvent)) return e;
  auto payload = value.find("data");
  if (payload == value.end() || payload->is_null()) return nullptr;
  if (!payload->is_object()) return WrongField(*payload, "data", "GenerateSupportBundle");
  return ReadTextMember(*payload, "appVersion", appVersion);
}

}  // namespace

ipc::Handler OnGenerateSupportBundle(std::shared_ptr<ipc::IPC> bus) {
  return [bus = std::move(bus)](const std::string& data) {
    // Starts out with the code of a failed bundle. The parse branch replaces that code, while the
    // later branch only has to fill in the message.
    ipc::Message notice = ipc::New(ipc::MessageTypeError, kTitle, "", ipc::CodeSupportBundleFailed);
    std::string responseEvent, appVersion;
    if (core::Err err = parseRequest(data, responseEvent, appVersion)) {
      notice.Message = core::ErrText(err);
      notice.Code = ipc::CodeJSONUnmarshalError;
      bus->Send("message", ipc::ToJSON(notice));
      return;
    }
    auto [path, err] = logs::Generate(appVersion);
    const std::string error = core::ErrText(err);
    bus->Send(responseEvent, nlohmann::ordered_json{{"bundlePath", err ? std::string() : path}, {"error", error}});
    if (!err) return;
    notice.Message = error;
    bus->Send("message", ipc::ToJSON(notice));
  };
}

}  // namespace quenta::commands
