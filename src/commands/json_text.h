// Reading command payloads: JSON text into a document, with the error texts
// the desktop app knows ("unexpected end of JSON input", "invalid character
// 'x' looking for beginning of value", "json: cannot unmarshal ..."), and
// the typed reads the commands need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenta::commands {

core::Result<nlohmann::json> ParseJSON(std::string_view text);

// "null", "bool", "number", "string", "array" or "object".
const char* KindOf(const nlohmann::json& value);
// "json: cannot unmarshal <kind> into <what>".
core::Err CannotUnmarshal(const nlohmann::json& value, std::string_view what);

// A JSON array of texts.
core::Result<std::vector<std::string>> ParseTextList(std::string_view text);
// A JSON text value.
core::Result<std::string> ParseText(std::string_view text);
// "json: cannot unmarshal <kind> into field "<key>" of type <type>".
core::Err WrongField(const nlohmann::json& value, const char* key, const char* type);
// The member key of obj into out (absent or null: unchanged); a member of
// another kind is the error.
core::Err ReadTextMember(const nlohmann::json& obj, const char* key, std::string& out);
core::Err ReadTextsMember(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);
core::Err ReadBoolMember(const nlohmann::json& obj, const char* key, bool& out);
core::Err ReadIntMember(const nlohmann::json& obj, const char* key, int64_t& out);

}  // namespace quenta::commands
