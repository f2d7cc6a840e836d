// The user's preferences as the desktop app sends them on "wakeup" and with
// later setting commands: throttles, bandwidths, the conflict rule and the
// proxy choice.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenta::worker {

struct Preferences {
  bool ThrottleDownload = false;      // "throttle-download"
  bool ThrottleUpload = false;        // "throttle-upload"
  int64_t DownloadBandwidth = 0;      // "download-bandwidth", megabits per second
  int64_t UploadBandwidth = 0;        // "upload-bandwidth", megabits per second
  std::string ConflictResolution;     // "conflict-resolution"
  std::string ProxySetting;           // "proxy-setting": "auto", "none" or a fixed proxy
  std::string ProxyServer;            // "proxy-server"
  std::string ProxyUsername;          // "proxy-username"
  std::string ProxyPassword;          // "proxy-password"
};

// A limit in bytes per second from one in megabits per second.
inline constexpr int64_t kBytesPerSecondPerMegabit = 125000;

// Reads the record from a JSON value: null leaves the defaults, unknown keys
// are ignored, a member of the wrong kind is an error naming the key.
core::Result<Preferences> ParsePreferences(const nlohmann::json& value);

}  // namespace quenta::worker
