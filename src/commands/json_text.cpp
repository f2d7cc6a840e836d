// Payload reading with the JSON reader's texts.
#include "commands/json_text.h"

#include "core/format.h"
#include "core/json_scan.h"
#include "core/utf8.h"

namespace quenta::commands {

const char* KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// Validation comes first because its error carries the text that is reported to the desktop app.
// The library's parser runs with exceptions off and would only say that it failed.
core::Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (core::Err err = core::json::Validate(text)) return err;
  // Bytes that are not UTF-8 read as U+FFFD, as the input channel that
  // accepted the line reads them.
  nlohmann::json value = nlohmann::json::parse(core::utf8::ToValid(text), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value. Turning it into an error
  // here keeps such a value from reaching the typed reads.
  if (value.is_discarded()) return core::NewErr("invalid JSON");
  return value;
}

core::Err CannotUnmarshal(const nlohmann::json& value, std::string_view what) {
  return core::Errorf("json: cannot unmarshal %s into %s", KindOf(value), std::string(what));
}

// A null gives an empty list. One item of another kind fails the whole list, and the error names
// the item's kind: ["a", 3] gives "json: cannot unmarshal number into value of type string".
core::Result<std::vector<std::string>> ParseTextList(std::string_view text) {
  auto [value, err] = ParseJSON(text);
  if (err) return err;
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return CannotUnmarshal(value, "value of type []string");
  for (const auto& item : value) {
    if (!item.is_string()) return CannotUnmarshal(item, "value of type string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A null counts as an empty text, so a caller cannot tell it from "".
core::Result<std::string> ParseText(std::string_view text) {
  auto [value, err] = ParseJSON(text);
  if (err) return err;
  if (value.is_null()) return std::string();
  if (!value.is_string()) return CannotUnmarshal(value, "value of type string");
  return value.get<std::string>();
}

core::Err WrongField(const nlohmann::json& value, const char* key, const char* type) {
  return core::Errorf("json: cannot unmarshal %s into field %q of type %s", KindOf(value), key, type);
}

// Items are appended without clearing out, and those read before a bad item stay in it. Callers
// should pass an empty list and drop it on an error.
core::Err ReadTextsMember(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return WrongField(*it, key, "[]string");
  for (const auto& item : *it) {
    if (!item.is_string()) return WrongField(item, key, "string");
    out.push_back(item.get<std::string>());
  }
  return nullptr;
}

// Only true and false are accepted. A 0, a 1 or the text "true" is an error, and out then keeps
// its value.
core::Err ReadBoolMember(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return WrongField(*it, key, "bool");
  out = it->get<bool>();
  return nullptr;
}

core::Err ReadIntMember(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_integer()) {
    // The parser holds non-negative integers as unsigned, so 9223372036854775808 would fit there
    // but not in int64_t. The test must come before the conversion, which would otherwise change
    // the value.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return core::Errorf("json: number %s out of range for field %q", it->dump(), key);
    }
    out = it->get<int64_t>();
    return nullptr;
  }
  // The parser's type decides here, not the value, so 5.0 and 1e3 are refused although they are
  // whole. The error quotes the number itself, whereas other kinds are named by WrongField.
  if (it->is_number_float()) return core::Errorf("json: cannot unmarshal number %s into field %q of type int64", it->dump(), key);
  return WrongField(*it, key, "int64");
}

// The default already in out survives an absent or null member, so callers can set defaults first
// and read afterwards.
core::Err ReadTextMember(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return core::Errorf("json: cannot unmarshal %s into field %q of type string", KindOf(*it), key);
  out = it->get<std::string>();
  return nullptr;
}

}  // namespace quenta::commands
