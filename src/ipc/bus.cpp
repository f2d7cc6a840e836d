// The bus: the handler table, Dispatch onto the lanes, the scanning and
// writer tasks.
#include "ipc/bus.h"

#include <cstdio>
#include <cstdlib>

#include "core/diag_log.h"
#include "core/json_scan.h"
#include "core/json_util.h"
#include "core/task.h"
#include "ipc/lane.h"

namespace quenta::ipc {

namespace json = core::json;

// Connects an inbound line stream to registered handlers, and outbound events to an output stream.
// The scanning task passes each line to Dispatch, which extracts type and data, looks up the
// handlers and gives each one to the lane chosen by the event name. Send goes the other way,
// through a channel to the writer task, which turns events into lines. The end of input is
// reported through the end action with a status.
void ExitProcess(int status) {
  // Other tasks may be blocked anywhere (a write, a handler): end at once
  // without running destructors under them. Output is written unbuffered.
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace {

struct OutMessage {
  std::string type;
  nlohmann::ordered_json data;
};

class Bus final : public IPC, public std::enable_shared_from_this<Bus> {
 public:
  Bus(std::shared_ptr<core::Reader> input, std::shared_ptr<core::Writer> output, BusOptions& options)
      : input_(std::move(input)),
        output_(std::move(output)),
        onEnd_(std::move(options.onEnd)),
        lanes_(std::move(options.lanes)),
        command_(options.limits.command),
        control_(options.limits.control),
        credentials_(options.limits.credentials) {}

  // The writer starts before the hook runs, because Send waits until the writer takes the event
  // and a hook that sends would otherwise block. Both tasks hold a shared pointer to the bus, so
  // it outlives the caller's handle while they run.
  void Start(const std::function<void(const std::shared_ptr<IPC>&)>& beforeScan) {
    auto self = shared_from_this();
    core::Go([self] { self->writeLoop(); });
    if (beforeScan) beforeScan(self);
    core::Go([self] { self->scanLoop(); });
  }

  core::Err Dispatch(std::string_view line) override {
    std::string type;
    // Absent data and an explicit null reach the handlers as the same text.
    std::string data = "null";
    bool hasType = false;
    core::Err err = json::ForEachMember(line, [&](std::string_view name, std::string_view value) -> core::Err {
      if (json::NameIs(name, "type")) {
        json::Kind kind = json::KindOf(value);
        if (kind == json::Kind::Null) return nullptr;
        if (kind != json::Kind::String) {
          return core::Errorf("json: cannot unmarshal %s into field type of type string",
                              json::KindName(kind));
        }
        type = json::DecodeString(value);
        // Set anew for each type member, so the last string decides: "a" followed by "" counts as
        // missing. A null in between changes nothing.
        hasType = !type.empty();
      } else if (json::NameIs(name, "data")) {
        data = std::string(value);
      }
      return nullptr;
    });
    if (err) return err;
    if (!hasType) return core::NewErr("Malformed incoming json data is missing a 'type' attribute");
    std::vector<Handler> handlers;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(type);
      // An event without handlers is not an error; the line is simply ignored.
      if (it == handlers_.end()) return nullptr;
      // Copied so that the lock is released before the lane is used. A handler that On adds after
      // this point sees only later lines.
      handlers = it->second;
    }
    Lane& lane = laneOf(type);
    for (Handler& h : handlers) {
      // Each call owns its copy of data, because it may run long after Dispatch has returned and
      // the line is gone.
      lane.Run([h = std::move(h), data] { h(data); });
    }
    return nullptr;
  }

  void On(const std::string& event, Handler handler) override {
    std::lock_guard lock(mu_);
    handlers_[event].push_back(std::move(handler));
  }

  void Send(const std::string& event, nlohmann::ordered_json data) override {
    sendQueue_.Send(OutMessage{event, std::move(data)});
  }

 private:
  Lane& laneOf(std::string_view type) {
    auto it = lanes_.find(type);
    if (it == lanes_.end()) return command_;
    switch (it->second) {
      case LaneKind::kControl: return control_;
      case LaneKind::kCredentials: return credentials_;
      case LaneKind::kCommand: break;
    }
    return command_;
  }

  void scanLoop() {
    core::LineReader lines(*input_, 4096);
    for (;;) {
      auto [line, err] = lines.Next();
      if (!err) {
        Dispatch(line);  // a line that fails here vanishes
        continue;
      }
      if (core::Is(err, *core::ErrEOF)) {
        onEnd_(kExitInputEnded);
      } else {
        core::Logf("[ipc] reading input failed: %v", err);
        onEnd_(kExitInputFailed);
      }
      // Only reached where the end action returns (tests): let the writer go.
      sendQueue_.Close();
      return;
    }
  }

  void writeLoop() {
    for (;;) {
      std::optional<OutMessage> msg = sendQueue_.Recv();
      // An empty result means the channel was closed, which ends this task.
      if (!msg) return;
      std::string line;
      // A payload that cannot be serialised costs only its own event; the task logs it and goes on
      // with the next.
      try {
        nlohmann::ordered_json out;
        out["type"] = msg->type;
        out["data"] = std::move(msg->data);
        line = core::DumpJSON(out);
      } catch (const std::exception& e) {
        core::Logf("[ipc] cannot serialise %q: %s", msg->type, e.what());
        continue;
      }
      line += '\n';
      // Text and newline go out in one call, and this task alone writes to output_ within the bus,
      // so events do not mix within a line.
      output_->Write(line);  // a write error is ignored
    }
  }

  std::shared_ptr<core::Reader> input_;
  std::shared_ptr<core::Writer> output_;
  EndAction onEnd_;
  // Constant after construction, so laneOf reads it without mu_. The transparent comparison allows
  // lookup by string_view without building a string.
  const std::map<std::string, LaneKind, std::less<>> lanes_;
  Lane command_;
  Lane control_;
  Lane credentials_;
  std::mutex mu_;
  std::map<std::string, std::vector<Handler>, std::less<>> handlers_;  // guarded by mu_
  core::Chan<OutMessage> sendQueue_;
};

}  // namespace

std::shared_ptr<IPC> NewCustom(std::shared_ptr<core::Reader> input, std::shared_ptr<core::Writer> output,
                               BusOptions options) {
  // The constructor moves onEnd and lanes out of options but leaves beforeScan in place for Start.
  auto bus = std::make_shared<Bus>(std::move(input), std::move(output), options);
  // Start is separate from the constructor because shared_from_this works only once a shared
  // pointer owns the object.
  bus->Start(options.beforeScan);
  return bus;
}

}  // namespace quenta::ipc
