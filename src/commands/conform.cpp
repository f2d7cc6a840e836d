// The conform command: payload, job log, names from the edit list, the job
// created at once, and the search that ends in the download planner.
#include "commands/conform.h"

#include "commands/json_text.h"
#include "conform/edit_list.h"
#include "conform/folder_search.h"
#include "core/format.h"
#include "download/job.h"
#include "download/planner.h"
#include "ipc/message.h"
#include "logs/file_logger.h"

namespace quenta::commands {

namespace {

using nlohmann::json;

// The detective followed by the title text: 34 bytes.
constexpr std::string_view kSearchTitle = "\U0001F575\uFE0F\u200D\u2642\uFE0F BEGIN SEARCH FOR:";

void downloadFailed(MessageQueue& queue, std::string message, int code) {
  queue.Send(ipc::New(ipc::MessageTypeError, "Download failed", std::move(message), code));
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// One placeholder per missing name, "failed-0", "failed-1", ... in order.
std::vector<api::AssetPtr> placeholders(const std::vector<std::string>& missing) {
  std::vector<api::AssetPtr> assets;
  assets.reserve(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    auto asset = std::make_shared<api::Asset>();
    asset->ID = core::Sprintf("failed-%d", static_cast<int64_t>(i));
    asset->Name = missing[i];
    asset->Filesize = 0;
    assets.push_back(std::move(asset));
  }
  return assets;
}

struct searchTask {
  ConformDownloadSettings request;
  std::vector<std::string> names;
  download::Settings settings;
  std::shared_ptr<download::Job> job;
  logs::Logger log;
  MessageQueuePtr queue;

  void operator()() const {
    const conform::SearchResult result =
        conform::Folder(job->Context, request.FolderID, request.AccountID, names, settings.Client);
    log->Output(conform::PrettyPrintReport(result.Found, result.Missing));
    if (!result.Missing.empty()) {
      job->AddSkippedAssets(placeholders(result.Missing), core::NewErr(std::string(kNotFoundOnKorvid)));
    }
    if (result.Found.empty()) {
      log->Output("---- Nothing to download ----");
      job->EndFileFetching();
      return;
    }
    log->Output("---- Downloading ----");
    std::vector<api::AssetPtr> assets;
    assets.reserve(result.Found.size());
    for (const conform::FoundAsset& found : result.Found) assets.push_back(found.Asset);
    const download::Plan plan = download::Assets(core::Background(), assets, settings);
    if (plan.Err) {
      const std::string error = core::ErrText(plan.Err);
      log->Output(error);
      downloadFailed(*queue, error, ipc::CodeDownloadFailed);
    }
  }
};

}  // namespace

core::Err ReadConformDownloadSettings(std::string_view data, ConformDownloadSettings& out) {
  auto [value, err] = ParseJSON(data);
  if (err) return err;
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return CannotUnmarshal(value, "value of type ConformDownloadSettings");
  if (core::Err e = ReadDownloadAssets(value, out.Download)) return e;
  for (const auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"listPath", &out.ListPath}, {"folderAssetId", &out.FolderID}, {"accountId", &out.AccountID}}) {
    if (core::Err e = ReadTextMember(value, key, *field)) return e;
  }
  return nullptr;
}

std::string SearchTitleBlock(const std::vector<std::string>& names) {
  return core::Sprintf("\n%s\n%s\n%s\n", kSearchTitle, std::string(kSearchTitle.size(), '='), joinLines(names));
}

ipc::Handler OnConformDownload(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                               MessageQueuePtr queue) {
  return [client = std::move(client), manager = std::move(manager), queue = std::move(queue)](const std::string& data) {
    ConformDownloadSettings request;
    if (core::Err err = ReadConformDownloadSettings(data, request)) {
      downloadFailed(*queue, "Internal Error " + core::ErrText(err) + "\n", ipc::CodeJSONUnmarshalError);
      return;
    }
    const DownloadAssets& d = request.Download;
    const std::string logFolder = d.LogFolderPath.empty() ? d.TargetFolderPath : d.LogFolderPath;
    auto [log, logErr] = logs::createLoggerIfDoesntExist(d.JobID, logFolder, d.LogFileName);
    if (logErr) {
      downloadFailed(*queue, "Internal Error " + core::ErrText(logErr) + "\n", ipc::CodeLogInitializationError);
      return;
    }
    conform::FileNames names = conform::GetFileNamesFromFile(request.ListPath);
    if (names.Err) {
      downloadFailed(*queue, core::ErrText(names.Err), ipc::CodeExtractionError);
      return;
    }

    // The name and log as given; no review link, nothing excluded.
    download::Settings settings = PlannerSettings(d, manager, client);
    settings.ReviewLinkHeaders = {};
    settings.ExcludeAssetIds.clear();

    // The job exists from here on, so the desktop app sees it while the
    // search runs. Its scope is never cancelled by the request; it carries
    // the same values the planner would give it.
    const core::Context ctx = download::createDownloadContext(core::Background(), settings);
    auto job = std::dynamic_pointer_cast<download::Job>(manager->CreateJob(ctx, d.JobID, download::NewJob, client));
    if (!job) {
      const std::string error = core::Sprintf("job %s exists and is not a download job", d.JobID);
      log->Output(error);
      downloadFailed(*queue, error, ipc::CodeDownloadFailed);
      return;
    }
    if (!d.JobName.empty()) job->SetName(d.JobName);
    job->DispatchJobProgress();

    if (names.Names.empty()) {
      log->Output("Found no filename(s) to download in " + request.ListPath);
      job->EndFileFetching();
      return;
    }
    log->Output(SearchTitleBlock(names.Names));
    // In the handler, which holds its place on the bus's command lane: a
    // burst of requests runs as many searches at once as the lane allows.
    searchTask{std::move(request), std::move(names.Names), std::move(settings), std::move(job), std::move(log),
               queue}();
  };
}

}  // namespace quenta::commands
