// Request bodies and typed reads of JSON members. Nothing here throws: a
// malformed body or a member of the wrong type becomes an error text that
// the route answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::apicommon {

// Nesting deeper than this is refused before parsing: no honest request
// needs it, and it keeps hostile bodies from exhausting the stack.
inline constexpr int kMaxJsonDepth = 64;

struct ParsedBody {
  nlohmann::json value;
  std::string error;  // empty on success
};

// Parses a request body as JSON.
ParsedBody ParseJsonBody(std::string_view body);

// Typed member reads of an object. Each returns an error text naming the
// member when it is present with another type; absent members leave out
// untouched and succeed (callers decide what is required).
std::string ReadString(const nlohmann::json& object, std::string_view key, std::string& out);
std::string ReadInt(const nlohmann::json& object, std::string_view key, std::int64_t& out);
std::string ReadBool(const nlohmann::json& object, std::string_view key, bool& out);
std::string ReadStringList(const nlohmann::json& object, std::string_view key, std::vector<std::string>& out);

// A decimal integer query value ("150"); nullopt when it is not one.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace sim::apicommon
