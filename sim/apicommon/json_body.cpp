// Request bodies and typed reads of JSON members, without exceptions.
#include "apicommon/json_body.h"

#include <charconv>

namespace sim::apicommon {

using nlohmann::json;

namespace {

// The deepest nesting of arrays and objects, strings skipped.
int nestingDepth(std::string_view text) {
  // Parses request bodies and reads typed members, reporting problems as text. ParseJsonBody turns
  // away blank and too deeply nested bodies before parsing. The Read functions find their value
  // through member and write to out only when the type fits, so a default in out survives a
  // missing or null member. That case returns no error, so callers check required members
  // themselves.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. Brackets inside strings
        // do not count: {"a":"[["} has depth 1.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level over the limit settles the answer, so the rest of the text is not scanned.
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string wrongType(std::string_view key, std::string_view want) {
  return "member \"" + std::string(key) + "\" must be " + std::string(want);
}

const json* member(const json& object, std::string_view key) {
  // A value that is not an object is treated like one without the member.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

ParsedBody ParseJsonBody(std::string_view body) {
  ParsedBody out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.error = "the request body is empty; a JSON document is expected";
    return out;
  }
  // Measured on the text, so that no value deeper than the limit is ever built.
  if (nestingDepth(body) > kMaxJsonDepth) {
    out.error = "the request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return out;
  }
  try {
    // The last argument turns parse exceptions off: bad syntax gives a discarded value, which is
    // tested after the try block.
    out.value = json::parse(body.begin(), body.end(), nullptr, false);
  } catch (const std::exception& e) {
    out.error = std::string("the request body is not valid JSON: ") + e.what();
    return out;
  }
  if (out.value.is_discarded()) out.error = "the request body is not valid JSON";
  return out;
}

std::string ReadString(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "a string");
  out = v->get_ref<const std::string&>();
  return {};
}

std::string ReadInt(const json& object, std::string_view key, std::int64_t& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    // 9223372036854775808 fits only the unsigned type and would turn negative in out. A number
    // written as 3.0 is a float and is refused below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return wrongType(key, "an integer within 64 bits");
    }
    out = v->get<std::int64_t>();
    return {};
  }
  return wrongType(key, "an integer");
}

std::string ReadBool(const json& object, std::string_view key, bool& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(key, "true or false");
  out = v->get<bool>();
  return {};
}

std::string ReadStringList(const json& object, std::string_view key, std::vector<std::string>& out) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(key, "an array of strings");
  // Collected aside, so a wrong item leaves out unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_string()) return wrongType(key, "an array of strings");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it can't use, so ptr must reach the end: "-42" is
  // read, while "42x", "+42" and " 42" give nothing. Overflow shows in ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace sim::apicommon
