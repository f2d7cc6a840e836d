// The "wakeup" handler and the set-up it runs.
#include "worker/wakeup.h"

#include "core/diag_log.h"
#include "core/format.h"
#include "core/task.h"
#include "core/timing.h"
#include "core/utf8.h"
#include "download/journal.h"
#include "worker/services.h"
#include "worker/test_hooks.h"

namespace quenta::worker {

// Turns one "wakeup" text into a working set of services. The handler parses first, and a payload
// that fails to parse stops there, before any proxy setting, journal or manager is touched. The
// set-up then builds each part before the ones that take it: the relay, the two managers that
// report through it, the client, the notice queue, and last the command handlers that use them
// all.
core::Result<WakeupPayload> ParseWakeupPayload(std::string_view data) {
  // Bytes that are not UTF-8 read as U+FFFD, as the input channel reads them.
  nlohmann::json value = nlohmann::json::parse(core::utf8::ToValid(data), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::NewErr("invalid JSON payload");
  WakeupPayload payload;
  // The text "null" is accepted and yields default preferences and an empty version.
  if (value.is_null()) return payload;
  if (!value.is_object()) return core::Errorf("json: cannot unmarshal %s into wakeup payload", value.type_name());
  if (auto it = value.find("preferences"); it != value.end()) {
    auto [prefs, err] = commands::ParsePreferences(*it);
    if (err) return err;
    payload.preferences = std::move(prefs);
  }
  // A null version counts as absent; a number such as 5 fails with "cannot unmarshal number".
  if (auto it = value.find("version"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return core::Errorf("json: cannot unmarshal %s into field \"version\" of type string", it->type_name());
    }
    payload.version = it->get<std::string>();
  }
  return payload;
}

void RunWakeupSetup(const WakeupPayload& payload, std::string_view envFlag, const std::shared_ptr<ipc::IPC>& bus) {
  const commands::Preferences& preferences = payload.preferences;
  commands::SetProxyFromPreferences(preferences);
  // Before any download is planned: a journal left that can no longer be
  // resumed goes, with its data file.
  if (const int removed = download::CleanUpJournals(core::timing().journalKeep); removed > 0) {
    core::Logf("[journal] removed %d download journals that can no longer be resumed", removed);
  }

  auto services = std::make_shared<Services>();
  services->relay = commands::NewHandler(
      [bus](const std::string& event, nlohmann::ordered_json data) { bus->Send(event, std::move(data)); });
  services->download = CreateDownloadManager(services->relay);
  // Preferences are in place before any command handler of this set is registered, so no command
  // can start a job under the defaults.
  commands::SetManagerPreferences(*services->download, preferences);
  services->upload = CreateUploadManager(services->relay);
  commands::SetManagerPreferences(*services->upload, preferences);
  services->client = CreateClientWithChan("quenta", payload.version, envFlag, bus);

  // The pump: every notice a handler reports goes out as "message".
  services->messages = std::make_shared<commands::MessageQueue>();
  // The task shares ownership of the queue and the bus, and ends once Recv yields nothing.
  core::Go([messages = services->messages, bus] {
    while (auto notice = messages->Recv()) bus->Send("message", ipc::ToJSON(*notice));
  });

  for (auto& [event, handler] : CommandTable(*services, bus)) bus->On(event, std::move(handler));
  RegisterTestCommands(*services, bus);
  KeepServices(std::move(services));
}

ipc::Handler NewWakeupHandler(std::shared_ptr<ipc::IPC> bus, std::string envFlag) {
  return [bus = std::move(bus), envFlag = std::move(envFlag)](const std::string& data) {
    auto [payload, err] = ParseWakeupPayload(data);
    if (err) {
      core::Logf("error unmarshalling payload %v", err);
      return;
    }
    RunWakeupSetup(payload, envFlag, bus);
    // Sent after registration, so an app that waits for "awake" finds its commands' handlers in
    // place.
    bus->Send("awake", "");
  };
}

}  // namespace quenta::worker
