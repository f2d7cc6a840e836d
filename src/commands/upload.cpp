// The upload command: payload, path checks, job name and log file name, the
// planner, the reply and the notices.
#include "commands/upload.h"

#include "commands/json_text.h"
#include "fileutil/path_validation.h"
#include "ipc/message.h"
#include "logs/file_logger.h"
#include "logs/log_header.h"
#include "upload/path_text.h"
#include "upload/planner.h"

namespace quenta::commands {

namespace {

using nlohmann::json;

// The whole payload; the error as the desktop app reads it.
core::Err parseRequest(std::string_view data, std::string& responseEvent, UploadPaths& request) {
  auto [value, err] = ParseJSON(data);
  if (err) return err;
  // A null payload is not an error: the request keeps its defaults, and the handler carries on to
  // the path checks with empty Paths and an empty responseEvent.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return CannotUnmarshal(value, "value of type UploadPathsWithResponse");
  if (core::Err e = ReadTextMember(value, "responseEvent", responseEvent)) return e;
  auto payload = value.find("data");
  if (payload == value.end() || payload->is_null()) return nullptr;
  if (!payload->is_object()) return WrongField(*payload, "data", "UploadPaths");
  return ReadUploadPaths(*payload, request);
}

// Shared by every failure exit of OnUploadPaths, so those notices differ only in text and code.
void uploadFailed(MessageQueue& queue, std::string message, int code) {
  queue.Send(ipc::New(ipc::MessageTypeError, "Upload failed", std::move(message), code));
}

}  // namespace

// Stops at the first member that fails to read. Members read before it are already stored in out,
// so after an error out may be half filled and the caller should drop it, as OnUploadPaths does by
// returning.
core::Err ReadUploadPaths(const json& obj, UploadPaths& out) {
  // The table pairs each key with a pointer into out, so the loop writes directly to the caller's
  // struct. A new text member needs only a row here.
  for (const auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"jobId", &out.JobID},
           {"jobName", &out.JobName},
           {"folderAssetId", &out.FolderID},
           {"logFileName", &out.LogFileName},
           {"logFolderPath", &out.LogFolderPath},
           {"accountId", &out.AccountID}}) {
    if (core::Err err = ReadTextMember(obj, key, *field)) return err;
  }
  if (core::Err err = ReadIntMember(obj, "accountVersion", out.AccountVersion)) return err;
  if (core::Err err = ReadTextsMember(obj, "paths", out.Paths)) return err;
  return ReadTextsMember(obj, "allowedRoots", out.AllowedRoots);
}

std::string CreateUploadJobName(const UploadPaths& request) {
  if (!request.JobName.empty()) return request.JobName;
  // Only a single path lends its name. With no path or with several, the fixed name below is used,
  // so Paths[0] is never read from an empty list.
  if (request.Paths.size() == 1) return upload::baseName(request.Paths[0]);
  return "Upload Batch";
}

ipc::Handler OnUploadPaths(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                           MessageQueuePtr queue, std::shared_ptr<ipc::IPC> bus) {
  // The handler owns a share of each object, which keeps them alive for as long as it can be
  // called. Each call copies client and manager into its settings instead of moving them, so the
  // next call still finds them.
  return [client = std::move(client), manager = std::move(manager), queue = std::move(queue),
          bus = std::move(bus)](const std::string& data) {
    std::string responseEvent;
    UploadPaths request;
    if (core::Err err = parseRequest(data, responseEvent, request)) {
      uploadFailed(*queue, core::ErrText(err), ipc::CodeJSONUnmarshalError);
      return;
    }
    // Both path checks come before the planner starts. A failure in either ends the request with a
    // notice and sends nothing on responseEvent.
    if (core::Err err = fileutil::ValidatePaths(request.Paths)) {
      uploadFailed(*queue, core::ErrText(err), ipc::CodeUploadPathInvalid);
      return;
    }
    if (core::Err err = fileutil::ValidateAgainstAllowedRoots(request.Paths, request.AllowedRoots)) {
      uploadFailed(*queue, core::ErrText(err), ipc::CodeUploadPathInvalid);
      return;
    }

    upload::Settings settings;
    settings.JobID = request.JobID;
    settings.JobName = CreateUploadJobName(request);
    settings.FolderAssetID = request.FolderID;
    settings.Client = client;
    settings.Manager = manager;
    // Needs settings.JobName, so it must come after that assignment. The log name thus follows the
    // derived job name: a request with neither name and three paths gets a log name made from
    // "Upload Batch".
    settings.LogFileName =
        request.LogFileName.empty() ? logs::CreateLogFilename(settings.JobName) : request.LogFileName;
    settings.LogFolderPath = request.LogFolderPath;
    settings.IncludeHiddenFiles = true;
    settings.AccountVersion = request.AccountVersion;
    settings.AccountID = request.AccountID;
    settings.AllowedRoots = request.AllowedRoots;

    auto [logFilePath, err] = upload::Paths(core::Background(), request.Paths, settings);
    const std::string error = err ? core::ErrText(err) : "";
    // Once the planner has run, the reply is sent whatever the outcome. An empty error text marks
    // success, and logFilePath is passed on as returned, even beside an error.
    bus->Send(responseEvent, nlohmann::ordered_json{{"error", error}, {"logFilePath", logFilePath}});
    if (!err) return;
    // The same text goes out three times: in the reply above, to the logger for this job ID and as
    // a notice.
    logs::WithID(request.JobID)->Output(error);
    uploadFailed(*queue, error, ipc::CodeUploadFailed);
  };
}

}  // namespace quenta::commands
