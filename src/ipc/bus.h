// The IPC event bus: turns the authenticated inbound line stream into calls
// of handlers registered per event name (each call in a task of its own), and
// outbound events into JSON lines written by one writer task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chan.h"
#include "core/error.h"
#include "core/io.h"

namespace quenta::ipc {

// Receives the event's payload as raw JSON text ("null" when absent).
using Handler = std::function<void(const std::string& data)>;

class IPC {
 public:
  virtual ~IPC() = default;
  // Parses one inbound line and starts its handlers; nothing waits for them.
  virtual core::Err Dispatch(std::string_view line) = 0;
  // Adds a handler for the event name (several per name run in order of
  // registration, each in its own task).
  virtual void On(const std::string& event, Handler handler) = 0;
  // Hands the event to the writer task; returns once the writer has taken it.
  virtual void Send(const std::string& event, nlohmann::ordered_json data = nullptr) = 0;
};

// What the bus does when its input ends: exit status 3 at the end of input,
// 4 when reading the input failed. The default ends the process at once.
using EndAction = std::function<void(int status)>;
inline constexpr int kExitInputEnded = 3;
inline constexpr int kExitInputFailed = 4;
void ExitProcess(int status);

struct BusOptions {
  EndAction onEnd = ExitProcess;
  // Runs once the bus exists and before its first line is read, so that the
  // handlers it registers see every event from the first line on.
  std::function<void(const std::shared_ptr<IPC>&)> beforeScan;
};

// Creates the bus, starts its writer task on output and its scanning task on
// input.
std::shared_ptr<IPC> NewCustom(std::shared_ptr<core::Reader> input, std::shared_ptr<core::Writer> output,
                               BusOptions options = {});

}  // namespace quenta::ipc
