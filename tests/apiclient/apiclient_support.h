// Test doubles and helpers of the API client tests: a fake of the desktop
// app's end of the IPC channel, a capture of job-log lines, and changes of
// process-wide settings made only while every pool thread is idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/job_log.h"
#include "core/task.h"
#include "core/timing.h"
#include "ipc/bus.h"
#include "logs/file_logger.h"
#include "support/sync.h"

namespace quenta::apiclient::apitest {

// Unpadded URL-safe Base64, as the parts of a JWT are written.
inline std::string base64URLNoPad(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}


// Runs change once no pool thread is busy: pool threads read the timing
// table and the environment settings, and the pool's lock orders their last
// reads before the change.
inline void WhileIdle(const std::function<void()>& change) {
  test::Eventually([] {
    const core::TaskPoolStats s = core::GetTaskPoolStats();
    return s.idle == s.alive;
  });
  change();
}

inline void UseTiming(const core::Timing& t) {
  WhileIdle([&] { core::SetTimingForTest(t); });
}

// The desktop app's end of the channel: records every outbound event and
// may react to one (as the app answers "refresh-credentials").
class FakeApp final : public ipc::IPC {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json data;
  };
  using Reaction = std::function<void(const Event&)>;

  core::Err Dispatch(std::string_view) override { return nullptr; }
  void On(const std::string&, ipc::Handler) override {}
  void Send(const std::string& event, nlohmann::ordered_json data) override {
    Event e{event, std::move(data)};
    Reaction react;
    {
      std::lock_guard g(mu_);
      sent_.push_back(e);
      if (auto it = reactions_.find(event); it != reactions_.end()) react = it->second;
      cv_.notify_all();
    }
    if (react) react(e);
  }

  void React(const std::string& event, Reaction r) {
    std::lock_guard g(mu_);
    reactions_[event] = std::move(r);
  }

  std::vector<Event> Sent(const std::string& event) const {
    std::lock_guard g(mu_);
    std::vector<Event> out;
    for (const Event& e : sent_) {
      if (e.name == event) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;                 // guarded by mu_
  std::vector<Event> sent_;                    // guarded by mu_
  std::map<std::string, Reaction> reactions_;  // guarded by mu_
};

// The client's job-log lines, and the job each went to (the job id its
// request's scope carried, as the job log reads it).
class LogCapture {
 public:
  JobLogFunc Func() {
    return [this](const core::Context& ctx, std::string_view text) {
      const std::string* job = core::ValueAs<std::string>(ctx, std::string(logs::kIDKey));
      std::lock_guard g(mu_);
      lines_.emplace_back(text);
      jobs_.push_back(job != nullptr ? *job : "");
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // The lines written to the log of the job with this id.
  std::vector<std::string> OfJob(const std::string& jobID) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (jobs_[i] == jobID) out.push_back(lines_[i]);
    }
    return out;
  }
  // The lines that start with prefix.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::vector<std::string> jobs_;   // guarded by mu_: the job of each line ("" for none)
};

}  // namespace quenta::apiclient::apitest
