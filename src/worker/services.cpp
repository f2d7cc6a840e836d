// The objects of a wakeup and the command table.
#include "worker/services.h"

#include <mutex>

#include "commands/conform.h"
#include "commands/download.h"
#include "commands/support_bundle.h"
#include "commands/upload.h"
#include "ipc/output.h"
#include "net/environment.h"

namespace quenta::worker {

namespace {

// Builds the parts of a wakeup's service set, maps command names to handlers and to bus lanes, and
// keeps finished sets for the life of the process. The two manager factories and
// CreateClientWithChan make the parts. CommandTable copies pointers out of the set it is given, so
// the managers, client and message queue must be in place before it is called. KeepServices and
// AllServices share one mutex-guarded list, reached through sets().
struct registry {
  std::mutex mu;
  std::vector<std::shared_ptr<const Services>> sets;  // guarded by mu
};

registry& sets() {
  static registry* r = new registry();  // never destroyed: tasks use the sets until the process ends
  return *r;
}

// The newline is added first so that the text and its line end go out in one Write call, not in
// two that another thread's output could separate.
void plainLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  ipc::Stdout()->Write(text);
}

}  // namespace

transfer::ManagerPtr CreateDownloadManager(transfer::ProgressConsumerPtr consumer) {
  auto manager = transfer::NewManager(4, std::string(transfer::kDownload));
  manager->SetProgressConsumer(std::move(consumer));
  return manager;
}

transfer::ManagerPtr CreateUploadManager(transfer::ProgressConsumerPtr consumer) {
  auto manager = transfer::NewManager(4, std::string(transfer::kUpload));
  manager->SetProgressConsumer(std::move(consumer));
  return manager;
}

std::shared_ptr<apiclient::KorvidClient> CreateClientWithChan(std::string_view name, std::string_view version,
                                                              std::string_view environment,
                                                              std::shared_ptr<ipc::IPC> bus) {
  // "quenta" and "2.1" give "quenta/2.1"; an empty version leaves "quenta/".
  net::SetKorvidClientID(std::string(name) + "/" + std::string(version));
  net::SetEnvironment(environment);
  apiclient::KorvidClientSettings settings;
  // The division is in floating point: about 3.33 requests a second, or one every 0.3 seconds.
  // Written as 10 / 3 it would give 3.
  settings.RateLimiterSettings.Limit = 10.0 / 3.0;
  settings.RateLimiterSettings.Burst = 1;
  settings.RateLimiterSettings.Backoff = 0.25;
  settings.IpcOut = std::move(bus);
  return apiclient::NewKorvidClient(std::move(settings));
}

std::vector<std::pair<std::string, ipc::Handler>> CommandTable(const Services& s, const std::shared_ptr<ipc::IPC>& bus) {
  // Local copies for the lambdas below to capture by value: the handlers then own the managers
  // jointly and do not depend on the lifetime of s.
  auto download = s.download;
  auto upload = s.upload;
  return {
      {"credentials", commands::OnCredentials(plainLine)},
      {"download-assets", commands::OnDownloadAssets(s.client, download, bus)},
      {"upload-paths", commands::OnUploadPaths(s.client, upload, s.messages, bus)},
      {"pause-resume-upload-job", commands::OnPauseResumeJob(upload, s.messages, bus)},
      {"pause-resume-download-job", commands::OnPauseResumeJob(download, s.messages, bus)},
      {"cancel-download-jobs",
       commands::OnCancelJobs([download](const std::string& id) { return download->CancelJob(id); }, plainLine)},
      {"cancel-upload-jobs",
       commands::OnCancelJobs([upload](const std::string& id) { return upload->CancelJob(id); }, plainLine)},
      {"set-transfer-bandwidth", commands::OnThrottle(download, upload)},
      {"job-reorder", commands::OnJobReorder(download, upload, plainLine)},
      {"update-conflict-setting",
       commands::OnConflictSettingChange(
           [download](const transfer::ConflictResolutionType& v) { download->SetFileConflictResolution(v); })},
      {"update-proxy-settings", commands::OnProxyChange(plainLine)},
      {"conform-download", commands::OnConformDownload(s.client, download, s.messages)},
      {"generate-support-bundle", commands::OnGenerateSupportBundle(bus)},
  };
}

// The keys must match the registered command names exactly. A command renamed in CommandTable but
// not here would fall to the command lane, where it could wait behind the transfers it is meant to
// steer. "wakeup" is listed although CommandTable lacks it, because main registers it.
std::map<std::string, ipc::LaneKind, std::less<>> CommandLanes() {
  using ipc::LaneKind;
  return {
      {"credentials", LaneKind::kCredentials},
      {"wakeup", LaneKind::kControl},
      {"pause-resume-upload-job", LaneKind::kControl},
      {"pause-resume-download-job", LaneKind::kControl},
      {"cancel-download-jobs", LaneKind::kControl},
      {"cancel-upload-jobs", LaneKind::kControl},
      {"set-transfer-bandwidth", LaneKind::kControl},
      {"job-reorder", LaneKind::kControl},
      {"update-conflict-setting", LaneKind::kControl},
      {"update-proxy-settings", LaneKind::kControl},
  };
}

// Returns a copy made under the lock, so a caller can walk it without holding mu while
// KeepServices appends; its shared pointers keep the sets alive.
std::vector<std::shared_ptr<const Services>> AllServices() {
  std::lock_guard lock(sets().mu);
  return sets().sets;
}

void KeepServices(std::shared_ptr<const Services> services) {
  std::lock_guard lock(sets().mu);
  sets().sets.push_back(std::move(services));
}

}  // namespace quenta::worker
