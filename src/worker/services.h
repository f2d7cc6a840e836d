// What one "wakeup" builds: the progress relay, the download and upload
// managers, the API client and the notice queue with its pump, and the
// table of command handlers registered on the bus for them. The sets live
// until the process ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/korvid_client.h"
#include "commands/control.h"
#include "commands/preferences.h"
#include "commands/progress_relay.h"
#include "ipc/bus.h"
#include "transfer/manager.h"

namespace quenta::worker {

struct Services {
  std::shared_ptr<commands::ProgressHandler> relay;
  transfer::ManagerPtr download;
  transfer::ManagerPtr upload;
  std::shared_ptr<apiclient::KorvidClient> client;
  commands::MessageQueuePtr messages;
};

transfer::ManagerPtr CreateDownloadManager(transfer::ProgressConsumerPtr consumer);
transfer::ManagerPtr CreateUploadManager(transfer::ProgressConsumerPtr consumer);
// Sets the client identity (name "/" version) and the environment, then
// makes the API client with the bus as its channel to the desktop app and
// the service's pacing (ten requests every three seconds).
std::shared_ptr<apiclient::KorvidClient> CreateClientWithChan(std::string_view name, std::string_view version,
                                                              std::string_view environment,
                                                              std::shared_ptr<ipc::IPC> bus);

// The command handlers of one set, in the order they are registered.
std::vector<std::pair<std::string, ipc::Handler>> CommandTable(const Services& services,
                                                               const std::shared_ptr<ipc::IPC>& bus);

// The bus lane of every command that must not queue behind the others
// (ipc::LaneKind): "credentials" alone on its lane; "wakeup" and the
// commands that pause, resume, cancel, throttle, reorder or change the
// conflict rule or the proxy on the control lane. Everything else (downloads,
// uploads, conform searches, support bundles, test commands) runs on the
// command lane.
std::map<std::string, ipc::LaneKind, std::less<>> CommandLanes();

// Every set built so far, oldest first.
std::vector<std::shared_ptr<const Services>> AllServices();
void KeepServices(std::shared_ptr<const Services> services);

}  // namespace quenta::worker
