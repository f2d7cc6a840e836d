// The download command: payload, destination check, job name and log, the
// planner, the reply and the notices.
#include "commands/download.h"

#include <span>

#include "commands/json_text.h"
#include "core/format.h"
#include "download/planner.h"
#include "fileutil/path_validation.h"
#include "ipc/message.h"
#include "logs/file_logger.h"
#include "logs/log_header.h"

namespace quenta::commands {

namespace {

using nlohmann::json;

// HasAssets keeps "no list" apart from "an empty list": null or an absent member leaves it false,
// while [] sets it with no records. The job name and the choice of planner call both depend on
// that difference.
core::Err readAssets(const json& obj, DownloadAssets& out) {
  auto it = obj.find("assets");
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return WrongField(*it, "assets", "[]Asset");
  out.HasAssets = true;
  for (const json& item : *it) {
    auto asset = std::make_shared<api::Asset>();
    // The readers here report errors by return value, so an exception from a record's conversion
    // is turned into one. A single bad record fails the whole request.
    try {
      from_json(item, *asset);
    } catch (const std::exception& e) {
      return core::Errorf("json: cannot unmarshal field \"assets\": %s", e.what());
    }
    out.Assets.push_back(std::move(asset));
  }
  return nullptr;
}

// Without the member both texts stay empty and the request goes on. The id is read before the
// password, so the error names the id when both are of a wrong kind.
core::Err readReviewLinkHeaders(const json& obj, apiclient::ReviewLinkHeaders& out) {
  auto it = obj.find("reviewLinkHeaders");
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return WrongField(*it, "reviewLinkHeaders", "ReviewLinkHeaders");
  if (core::Err err = ReadTextMember(*it, "reviewLinkId", out.ID)) return err;
  return ReadTextMember(*it, "reviewLinkPassword", out.Password);
}

// The whole payload; the error as the desktop app reads it.
core::Err parseRequest(std::string_view data, std::string& responseEvent, DownloadAssets& request) {
  // A JSON null, or an object whose "data" is absent or null, passes without an error and leaves
  // the request at its defaults. The handler then goes on to the destination check with an empty
  // path.
  auto [value, err] = ParseJSON(data);
  if (err) return err;
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return CannotUnmarshal(value, "value of type DownloadAssetsWithResponse");
  if (core::Err e = ReadTextMember(value, "responseEvent", responseEvent)) return e;
  auto payload = value.find("data");
  if (payload == value.end() || payload->is_null()) return nullptr;
  if (!payload->is_object()) return WrongField(*payload, "data", "DownloadAssets");
  return ReadDownloadAssets(*payload, request);
}

// Sends on the bus directly, unlike the control handlers, which put their notices in the message
// queue.
void sendNotice(ipc::IPC& bus, const ipc::MessageType& type, std::string title, std::string message, int code) {
  bus.Send("message", ipc::ToJSON(ipc::New(type, std::move(title), std::move(message), code)));
}

// The paths come as a JSON value so that the caller can choose between an array and null: a
// refused destination answers with [], a plan without paths with null.
nlohmann::ordered_json reply(const std::string& error, const std::string& logFilePath, const json& paths) {
  return {{"error", error}, {"logFilePath", logFilePath}, {"paths", paths}};
}

}  // namespace

// Reads the members in a fixed order and stops at the first of a wrong kind. The members read
// before it stay in out, so a caller must not use out after an error: a good "jobId" and a numeric
// "proxy" give an error and a filled JobID.
core::Err ReadDownloadAssets(const json& obj, DownloadAssets& out) {
  // Each row pairs a key with the address of its field, so another plain text member needs only
  // another row.
  for (const auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"jobId", &out.JobID},
           {"jobName", &out.JobName},
           {"destination", &out.TargetFolderPath},
           {"logFileName", &out.LogFileName},
           {"logFolderPath", &out.LogFolderPath},
           {"proxy", &out.ProxyResolution}}) {
    if (core::Err err = ReadTextMember(obj, key, *field)) return err;
  }
  if (core::Err err = ReadTextsMember(obj, "assetIds", out.AssetIds)) return err;
  if (core::Err err = ReadTextsMember(obj, "excludedAssets", out.ExcludeAssetIds)) return err;
  if (core::Err err = readAssets(obj, out)) return err;
  if (core::Err err = readReviewLinkHeaders(obj, out.ReviewLinkHeaders)) return err;
  if (core::Err err = ReadBoolMember(obj, "reviewLinkDownloadAll", out.ReviewLinkDownloadAll)) return err;
  return ReadIntMember(obj, "accountVersion", out.AccountVersion);
}

// Records decide the name before identifiers do when a request carries both. The size test also
// guards the access to the first record, so an empty "assets" array yields "Download Batch". A
// single identifier yields just "Download", as no asset name is at hand for it.
std::string CreateDownloadJobName(const DownloadAssets& request) {
  if (!request.JobName.empty()) return request.JobName;
  if (request.HasAssets) return request.Assets.size() == 1 ? request.Assets[0]->Name : "Download Batch";
  return request.AssetIds.size() >= 2 ? "Download Batch" : "Download";
}

// The name and log file name are copied as given and may be empty; OnDownloadAssets overwrites
// both with the values it has worked out. The assets, the identifiers and the whole-link flag are
// left out, because the handler uses them to pick and call the planner.
download::Settings PlannerSettings(const DownloadAssets& request, transfer::ManagerPtr manager,
                                   std::shared_ptr<apiclient::KorvidClient> client) {
  download::Settings settings;
  settings.JobID = request.JobID;
  settings.JobName = request.JobName;
  settings.TargetFolderPath = request.TargetFolderPath;
  settings.Manager = std::move(manager);
  settings.Client = std::move(client);
  settings.LogFileName = request.LogFileName;
  settings.LogFolderPath = request.LogFolderPath;
  settings.Proxy = request.ProxyResolution;
  settings.ReviewLinkHeaders = request.ReviewLinkHeaders;
  settings.ExcludeAssetIds = request.ExcludeAssetIds;
  settings.AccountVersion = request.AccountVersion;
  return settings;
}

// The destination is checked before the log is opened, because the log goes into the destination
// when no log folder is given. A payload or log failure produces only a notice, while a refused
// destination and the planner's result are also answered on the response event.
ipc::Handler OnDownloadAssets(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                              std::shared_ptr<ipc::IPC> bus) {
  return [client = std::move(client), manager = std::move(manager), bus = std::move(bus)](const std::string& data) {
    std::string responseEvent;
    DownloadAssets request;
    if (core::Err err = parseRequest(data, responseEvent, request)) {
      sendNotice(*bus, ipc::MessageTypeError, "Download failed", "Internal Error " + core::ErrText(err) + "\n",
             ipc::CodeJSONUnmarshalError);
      return;
    }
    const std::vector<std::string> destination = {request.TargetFolderPath};
    if (core::Err err = fileutil::ValidatePaths(destination)) {
      sendNotice(*bus, ipc::MessageTypeError, "Download failed", core::ErrText(err), ipc::CodeDownloadPathInvalid);
      bus->Send(responseEvent, reply(core::ErrText(err), "", json::array()));
      return;
    }
    const std::string jobName = CreateDownloadJobName(request);
    // The log name is derived from the resolved job name, not from the raw member. Two identifiers
    // without a "jobName" thus give a log named from "Download Batch".
    const std::string logFileName =
        request.LogFileName.empty() ? logs::CreateLogFilename(jobName) : request.LogFileName;
    const std::string logFolder = request.LogFolderPath.empty() ? request.TargetFolderPath : request.LogFolderPath;
    auto [log, logErr] = logs::createLoggerIfDoesntExist(request.JobID, logFolder, logFileName);
    if (logErr) {
      sendNotice(*bus, ipc::MessageTypeError, "Download failed", "Internal Error " + core::ErrText(logErr) + "\n",
             ipc::CodeLogInitializationError);
      return;
    }

    // The manager and the client are copied, not moved, because the handler keeps them for its
    // next call.
    download::Settings settings = PlannerSettings(request, manager, client);
    settings.JobName = jobName;
    settings.LogFileName = logFileName;

    download::Plan plan;
    // The sources are tried in a fixed order: records, the whole review link, identifiers. An
    // empty "assets" array still takes the first branch, even with "reviewLinkDownloadAll" set.
    if (request.HasAssets) {
      plan = download::Assets(core::Background(), request.Assets, settings);
    } else if (request.ReviewLinkDownloadAll) {
      plan = download::ReviewLinkAll(settings);
    } else {
      plan = download::AssetsByID(request.AssetIds, settings);
    }
    const std::string error = plan.Err ? core::ErrText(plan.Err) : "";
    // The reply goes out for success and failure alike, before any notice.
    bus->Send(responseEvent, reply(error, plan.LogFilePath, plan.Paths.empty() ? json(nullptr) : json(plan.Paths)));
    if (!plan.Err) return;
    // This case is recognised only by the wording of the planner's error. If that text changes,
    // the failure falls through to the general notice below and the user loses the hint about
    // conflict settings. The early return also means that this handler does not write the error to
    // the job log.
    if (error.find("Multiple assets with the same name") != std::string::npos) {
      sendNotice(*bus, ipc::MessageTypeSettingsError, "Files Require Unique Names",
             "Rename files or change conflict settings to ‘Keep Both’", ipc::CodeSameNameError);
      return;
    }
    log->Output(error);
    sendNotice(*bus, ipc::MessageTypeError, "Download failed", error, ipc::CodeDownloadFailed);
  };
}

}  // namespace quenta::commands
