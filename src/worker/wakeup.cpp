// The "wakeup" handler and the set-up it runs.
#include "worker/wakeup.h"

#include "core/diag_log.h"
#include "core/format.h"

namespace quenta::worker {

core::Result<WakeupPayload> ParseWakeupPayload(std::string_view data) {
  nlohmann::json value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::NewErr("invalid JSON payload");
  WakeupPayload payload;
  if (value.is_null()) return payload;
  if (!value.is_object()) return core::Errorf("json: cannot unmarshal %s into wakeup payload", value.type_name());
  if (auto it = value.find("preferences"); it != value.end()) {
    auto [prefs, err] = ParsePreferences(*it);
    if (err) return err;
    payload.preferences = std::move(prefs);
  }
  if (auto it = value.find("version"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return core::Errorf("json: cannot unmarshal %s into field \"version\" of type string", it->type_name());
    }
    payload.version = it->get<std::string>();
  }
  return payload;
}

void RunWakeupSetup(const WakeupPayload& /*payload*/, std::string_view /*envFlag*/,
                    const std::shared_ptr<ipc::IPC>& /*bus*/) {
  // The transfer services (proxy choice, progress relay, managers, API client,
  // message pump) and the command handlers are set up here as they are added.
}

ipc::Handler NewWakeupHandler(std::shared_ptr<ipc::IPC> bus, std::string envFlag) {
  return [bus = std::move(bus), envFlag = std::move(envFlag)](const std::string& data) {
    auto [payload, err] = ParseWakeupPayload(data);
    if (err) {
      core::Logf("error unmarshalling payload %v", err);
      return;
    }
    RunWakeupSetup(payload, envFlag, bus);
    bus->Send("awake", "");
  };
}

}  // namespace quenta::worker
