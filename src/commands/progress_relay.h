// The progress relay: the consumer of both managers' progress, which sends
// job progress as "job-progress" and per-file progress as
// "track-file-progress" to the desktop app, letting a moving file through at
// most once per 500 ms (state changes and final byte counts always pass).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer/job_item.h"

namespace quenta::commands {

// The bus's Send: an event name and its data.
using SendFunc = std::function<void(const std::string& event, nlohmann::ordered_json data)>;

inline constexpr std::chrono::milliseconds itemProgressInterval{500};

class ProgressHandler final : public transfer::ProgressConsumer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  void OnJobProgress(transfer::JobProgress progress) override;
  void OnItemProgress(transfer::ItemProgress progress) override;

  ProgressHandler(SendFunc send, Clock now);

 private:
  const SendFunc send_;
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastProgressSentBy_;  // guarded by mu_
};

// now: the clock the filter reads (tests give their own).
std::shared_ptr<ProgressHandler> NewHandler(SendFunc send, ProgressHandler::Clock now = std::chrono::steady_clock::now);

}  // namespace quenta::commands
