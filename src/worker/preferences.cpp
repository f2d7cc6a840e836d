// Reading the preferences record.
#include "worker/preferences.h"

#include "core/format.h"

namespace quenta::worker {

namespace {

// Turns a JSON object into a Preferences record, checking the kind of each known member.
// ParsePreferences starts from a default record and runs one reader per key. A reader writes its
// field only when the member is present, not null and of the right kind, so a missing or null
// member keeps the default. The readers share wrongKind for errors that name the key, and kindOf
// supplies its word for the JSON kind.
const char* kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

core::Err wrongKind(const nlohmann::json& v, const char* key, const char* want) {
  return core::Errorf("json: cannot unmarshal %s into field %q of type %s", kindOf(v), key, want);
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
    // The parser holds an integer without a minus sign as unsigned, so 9223372036854775808
    // (INT64_MAX + 1) is refused here; the conversion below would turn it negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return core::Errorf("json: number %s out of range for field %q", it->dump(), key);
    }
    out = it->get<int64_t>();
    return nullptr;
  }
  // Nothing is rounded: 5.0 and 1e3 are floats to the parser and fail here, although their values
  // are whole.
  if (it->is_number_float()) return core::Errorf("json: cannot unmarshal number %s into field %q of type int64", it->dump(), key);
  return wrongKind(*it, key, "int64");
}

core::Err readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return wrongKind(*it, key, "string");
  out = it->get<std::string>();
  return nullptr;
}

}  // namespace

core::Result<Preferences> ParsePreferences(const nlohmann::json& value) {
  Preferences p;
  if (value.is_null()) return p;
  if (!value.is_object()) return core::Errorf("json: cannot unmarshal %s into preferences", kindOf(value));
  // The braced list is built before the loop starts, so all nine readers run, left to right, even
  // when an early one fails. The loop then returns the first error in this order and p is dropped,
  // so no half-read record gets out.
  for (core::Err err : {readBool(value, "throttle-download", p.ThrottleDownload),
                        readBool(value, "throttle-upload", p.ThrottleUpload),
                        readInt(value, "download-bandwidth", p.DownloadBandwidth),
                        readInt(value, "upload-bandwidth", p.UploadBandwidth),
                        readString(value, "conflict-resolution", p.ConflictResolution),
                        readString(value, "proxy-setting", p.ProxySetting),
                        readString(value, "proxy-server", p.ProxyServer),
                        readString(value, "proxy-username", p.ProxyUsername),
                        readString(value, "proxy-password", p.ProxyPassword)}) {
    if (err) return err;
  }
  return p;
}

}  // namespace quenta::worker
