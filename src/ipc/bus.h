// The IPC event bus: turns the authenticated inbound line stream into calls
// of handlers registered per event name (each call a task of its own on the
// event's lane), and outbound events into JSON lines written by one writer
// task.
#pragma once

#include <cstddef>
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
  // Parses one inbound line and hands its handlers to the event's lane;
  // never waits for them.
  virtual core::Err Dispatch(std::string_view line) = 0;
  // Adds a handler for the event name (several per name are handed to the
  // lane in order of registration, each as a call of its own).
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

// The lanes that run handlers (lane.h): every event name runs on one. A
// lane runs a bounded number of calls at once and queues the rest, so a
// burst of commands takes a bounded number of threads; its queue has no
// bound, since holding back the input would also hold back the lines that
// release waiting handlers. A handler must never wait for a call that can
// be queued behind it: on its own lane, or on a lane that may wait for it.
//  - kCommand: every event not listed otherwise (transfers, searches,
//    support bundles, queries). Its handlers may wait for the service, and
//    so for fresh credentials, but never for another command's handler.
//  - kControl: "wakeup" and the commands that steer what runs; they never
//    queue behind transfers. They may wait for locks that running command
//    handlers hold, and so, through them, for fresh credentials.
//  - kCredentials: "credentials" alone. It releases every handler that
//    waits for fresh credentials, so it waits for nothing and queues only
//    behind earlier credentials, which it keeps in order of arrival.
enum class LaneKind { kCommand, kControl, kCredentials };

// The most calls that run at once on each lane: at most 21 threads run
// handlers, whatever the input.
inline constexpr std::size_t kMaxCommandHandlers = 16;
inline constexpr std::size_t kMaxControlHandlers = 4;
inline constexpr std::size_t kMaxCredentialsHandlers = 1;

struct LaneLimits {
  std::size_t command = kMaxCommandHandlers;
  std::size_t control = kMaxControlHandlers;
  std::size_t credentials = kMaxCredentialsHandlers;
};

struct BusOptions {
  EndAction onEnd = ExitProcess;
  // Runs once the bus exists and before its first line is read, so that the
  // handlers it registers see every event from the first line on.
  std::function<void(const std::shared_ptr<IPC>&)> beforeScan;
  // The lane of each event name; names not listed run on kCommand.
  std::map<std::string, LaneKind, std::less<>> lanes;
  LaneLimits limits;  // tests shrink them
};

// Creates the bus, starts its writer task on output and its scanning task on
// input.
std::shared_ptr<IPC> NewCustom(std::shared_ptr<core::Reader> input, std::shared_ptr<core::Writer> output,
                               BusOptions options = {});

}  // namespace quenta::ipc
