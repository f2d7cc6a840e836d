// Reading the preferences record and applying it.
#include "commands/preferences.h"

#include <algorithm>
#include <limits>

#include "commands/json_text.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "net/url.h"
#include "proxy/manager.h"

namespace quenta::commands {

// The record is built in a local and returned only when every read succeeds, so a caller gets
// either a complete record or an error.
core::Result<Preferences> ParsePreferences(const nlohmann::json& value) {
  Preferences p;
  if (value.is_null()) return p;
  if (!value.is_object()) return core::Errorf("json: cannot unmarshal %s into preferences", KindOf(value));
  // The braced list runs all the reads, from left to right, before the loop looks at the first
  // result. The error returned is therefore the first in this order, whatever the order of the
  // keys in the payload.
  for (core::Err err : {ReadBoolMember(value, "throttle-download", p.ThrottleDownload),
                        ReadBoolMember(value, "throttle-upload", p.ThrottleUpload),
                        ReadIntMember(value, "download-bandwidth", p.DownloadBandwidth),
                        ReadIntMember(value, "upload-bandwidth", p.UploadBandwidth),
                        ReadTextMember(value, "conflict-resolution", p.ConflictResolution),
                        ReadTextMember(value, "proxy-setting", p.ProxySetting),
                        ReadTextMember(value, "proxy-server", p.ProxyServer),
                        ReadTextMember(value, "proxy-username", p.ProxyUsername),
                        ReadTextMember(value, "proxy-password", p.ProxyPassword)}) {
    if (err) return err;
  }
  return p;
}

// A std::string converts to a JSON value as well as to a string_view, so callers holding one must
// name string_view to select this overload.
core::Result<Preferences> ParsePreferences(std::string_view text) {
  auto [value, err] = ParseJSON(text);
  if (err) return err;
  return ParsePreferences(value);
}

int64_t BandwidthBytesPerSecond(int64_t megabits) {
  // Capping before the multiplication prevents signed overflow. The cap is 73786976294838
  // megabits; an ordinary 100 becomes 12500000 bytes per second.
  constexpr int64_t kMaxMegabits = std::numeric_limits<int64_t>::max() / kBytesPerSecondPerMegabit;
  return std::min(megabits, kMaxMegabits) * kBytesPerSecondPerMegabit;
}

void SetBandwidth(transfer::Manager& manager, const Preferences& preferences) {
  // The manager's own direction selects both the flag and the limit, so the same record can be
  // applied to either manager.
  const bool upload = manager.Type == transfer::kUpload;
  const bool throttle = upload ? preferences.ThrottleUpload : preferences.ThrottleDownload;
  const int64_t megabits = upload ? preferences.UploadBandwidth : preferences.DownloadBandwidth;
  // A limit of nothing or less would stop every transfer of the direction:
  // it means no limit.
  if (throttle && megabits > 0) {
    manager.SetBandwidthThrottle(BandwidthBytesPerSecond(megabits));
  } else {
    // Switching the throttle off comes through here too, which lifts a limit set by an earlier
    // command.
    manager.ResetBandwidthThrottle();
  }
}

// The proxy step takes no manager, so calling this for several managers with the same record
// repeats the same proxy choice. The conflict setting is left alone on any manager that is not for
// downloads.
void SetManagerPreferences(transfer::Manager& manager, const Preferences& preferences) {
  SetBandwidth(manager, preferences);
  SetProxyFromPreferences(preferences);
  if (manager.Type == transfer::kDownload) manager.SetFileConflictResolution(preferences.ConflictResolution);
}

// Each path ends in one call to proxy::Init, so a new choice replaces the old one even when it
// cannot be used. With "auto" or "none" a filled-in server is ignored.
void SetProxyFromPreferences(const Preferences& preferences) {
  if (preferences.ProxySetting == "auto") {
    proxy::Init("auto");
    return;
  }
  if (preferences.ProxySetting == "none") {
    proxy::Init("");
    return;
  }
  if (!preferences.ProxySetting.empty() && !preferences.ProxyServer.empty()) {
    // "host:port" as typed in the settings is an http proxy.
    auto [server, err] = proxy::ParseProxyAddress(preferences.ProxyServer);
    if (!err) {
      // A given user name replaces both credentials from the typed address, the password even by
      // an empty one. Without a user name the address keeps what it carried, and a separate
      // password is ignored.
      if (!preferences.ProxyUsername.empty()) {
        server.user = preferences.ProxyUsername;
        server.hasUser = true;
        server.password = preferences.ProxyPassword;
        server.hasPassword = true;
      }
      proxy::Init(server.String());
      return;
    }
    core::Logf("Invalid proxy server: %v", err);  // the parse error masks a password
  }
  // Reached by an empty setting, a missing server or one that does not parse. The earlier proxy is
  // dropped rather than kept in these cases.
  proxy::Init("");
}

}  // namespace quenta::commands
