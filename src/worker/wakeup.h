// The "wakeup" event: its payload, the handler that answers "awake", and the
// set-up of the worker's transfer services that runs before the answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ipc/bus.h"
#include "commands/preferences.h"

namespace quenta::worker {

struct WakeupPayload {
  commands::Preferences preferences;  // "preferences"
  std::string version;      // "version": the desktop app's version
};

core::Result<WakeupPayload> ParseWakeupPayload(std::string_view data);

// Builds the services that commands need and registers the command handlers
// on the bus. Runs once per "wakeup".
void RunWakeupSetup(const WakeupPayload& payload, std::string_view envFlag, const std::shared_ptr<ipc::IPC>& bus);

// The "wakeup" handler: parses the payload (on error one diagnostic line and
// no answer), runs the set-up, then sends "awake" with the empty text.
ipc::Handler NewWakeupHandler(std::shared_ptr<ipc::IPC> bus, std::string envFlag);

}  // namespace quenta::worker
