// The user's preferences as the desktop app sends them on "wakeup" and with
// later setting commands (throttles, bandwidths, the conflict rule and the
// proxy choice), and how they are applied to a manager and to the proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "transfer/manager.h"

namespace quenta::commands {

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
// megabits (above 0) in bytes per second; rates beyond the largest count
// as the largest.
int64_t BandwidthBytesPerSecond(int64_t megabits);

// Reads the record from a JSON value: null leaves the defaults, unknown keys
// are ignored, a member of the wrong kind is an error naming the key.
core::Result<Preferences> ParsePreferences(const nlohmann::json& value);
// The same from JSON text; errors as the JSON reader gives them.
core::Result<Preferences> ParsePreferences(std::string_view text);

// The limit of the manager's direction: the throttle in bytes per second
// when its flag is set and the limit is above 0, else none. Returns once
// the manager applies it.
void SetBandwidth(transfer::Manager& manager, const Preferences& preferences);
// SetBandwidth, SetProxyFromPreferences, and for downloads the conflict
// setting as given (also when empty).
void SetManagerPreferences(transfer::Manager& manager, const Preferences& preferences);
// "auto": detection; "none": no proxy; another non-empty setting with a
// server that parses: that server (with the user name and the password,
// also an empty one, when a user name is given); anything else: no proxy.
void SetProxyFromPreferences(const Preferences& preferences);

}  // namespace quenta::commands
