// Reading the preferences record and applying it.
#include "commands/preferences.h"

#include "commands/json_text.h"
#include "core/format.h"
#include "net/url.h"
#include "proxy/manager.h"

namespace quenta::commands {

namespace {

core::Err wrongKind(const nlohmann::json& v, const char* key, const char* want) {
  return core::Errorf("json: cannot unmarshal %s into field %q of type %s", KindOf(v), key, want);
}

core::Err readBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return wrongKind(*it, key, "bool");
  out = it->get<bool>();
  return nullptr;
}

core::Err readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return core::Errorf("json: number %s out of range for field %q", it->dump(), key);
    }
    out = it->get<int64_t>();
    return nullptr;
  }
  if (it->is_number_float()) return core::Errorf("json: cannot unmarshal number %s into field %q of type int64", it->dump(), key);
  return wrongKind(*it, key, "int64");
}

}  // namespace

core::Result<Preferences> ParsePreferences(const nlohmann::json& value) {
  Preferences p;
  if (value.is_null()) return p;
  if (!value.is_object()) return core::Errorf("json: cannot unmarshal %s into preferences", KindOf(value));
  for (core::Err err : {readBool(value, "throttle-download", p.ThrottleDownload),
                        readBool(value, "throttle-upload", p.ThrottleUpload),
                        readInt(value, "download-bandwidth", p.DownloadBandwidth),
                        readInt(value, "upload-bandwidth", p.UploadBandwidth),
                        ReadTextMember(value, "conflict-resolution", p.ConflictResolution),
                        ReadTextMember(value, "proxy-setting", p.ProxySetting),
                        ReadTextMember(value, "proxy-server", p.ProxyServer),
                        ReadTextMember(value, "proxy-username", p.ProxyUsername),
                        ReadTextMember(value, "proxy-password", p.ProxyPassword)}) {
    if (err) return err;
  }
  return p;
}

core::Result<Preferences> ParsePreferences(std::string_view text) {
  auto [value, err] = ParseJSON(text);
  if (err) return err;
  return ParsePreferences(value);
}

void SetBandwidth(transfer::Manager& manager, const Preferences& preferences) {
  const bool upload = manager.Type == transfer::kUpload;
  const bool throttle = upload ? preferences.ThrottleUpload : preferences.ThrottleDownload;
  const int64_t megabits = upload ? preferences.UploadBandwidth : preferences.DownloadBandwidth;
  if (throttle) {
    manager.SetBandwidthThrottle(megabits * kBytesPerSecondPerMegabit);
  } else {
    manager.ResetBandwidthThrottle();
  }
}

void SetManagerPreferences(transfer::Manager& manager, const Preferences& preferences) {
  SetBandwidth(manager, preferences);
  SetProxyFromPreferences(preferences);
  if (manager.Type == transfer::kDownload) manager.SetFileConflictResolution(preferences.ConflictResolution);
}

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
    auto [server, err] = net::ParseURL(preferences.ProxyServer);
    if (!err) {
      if (!preferences.ProxyUsername.empty()) {
        server.user = preferences.ProxyUsername;
        server.hasUser = true;
        server.password = preferences.ProxyPassword;
        server.hasPassword = true;
      }
      proxy::Init(server.String());
      return;
    }
  }
  proxy::Init("");
}

}  // namespace quenta::commands
