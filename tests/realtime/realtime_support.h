// Shared pieces of the realtime tests: a receiver that records what the
// client tells it, direct connections (no proxy lookup), and the log lines
// written while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/diag_log.h"
#include "realtime/client.h"
#include "realtime/receivers.h"
#include "support/sync.h"

namespace quenta::test {

// Records connection and channel events as short texts ("connect",
// "disconnect 1000", "join projects:a", "message AssetUpdated", ...) and the
// messages themselves.
class Recorder final : public realtime::ConnectionReceiver, public realtime::ChannelReceiver {
 public:
  void OnConnect() override { add("connect"); }
  void OnDisconnect(int code, core::Err) override { add("disconnect " + std::to_string(code)); }
  void OnChannelClose(const realtime::Message& m) override { add("close " + m.Topic, m); }
  void OnJoin(const realtime::Message& m) override { add("join " + m.Topic, m); }
  void OnJoinError(const realtime::Message& m) override { add("joinError " + m.Topic, m); }
  void OnMessage(const realtime::Message& m) override { add("message " + m.Event, m); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<realtime::Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  // Waits until event was heard at least n times.
  bool Heard(const std::string& event, int n = 1) {
    return Eventually([&] { return Count(event) >= n; });
  }

 private:
  void add(std::string event, const realtime::Message& m = {}) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    messages_.push_back(m);
  }

  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<realtime::Message> messages_;
};

inline realtime::ClientOptions DirectConnections() {
  realtime::ClientOptions options;
  options.findProxy = [](const net::Url&) { return core::Result<std::optional<net::Url>>(std::nullopt); };
  return options;
}

// Collects the process's log lines for as long as it lives.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = core::SetDiagSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { core::SetDiagSink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

 private:
  core::DiagSink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quenta::test
