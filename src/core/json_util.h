// JSON helpers for outbound data: compact serialisation with the escapes the
// IPC line requires (<, >, &, U+2028, U+2029), indented layout of JSON text,
// and RFC 3339 times with nanoseconds in local time.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenta::core {

// Compact JSON with <, >, & written as \u003c, \u003e, \u0026 and U+2028,
// U+2029 as \u2028, \u2029 inside strings; invalid UTF-8 becomes U+FFFD.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// 2026-01-31T12:00:00.5+01:00: local time, nanoseconds with trailing zeros
// dropped (no fraction when zero), "Z" when the offset is zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Valid JSON text laid out with unit per level: every token as written
// (strings, numbers, member order), white space between tokens replaced,
// "{}" and "[]" for empty ones, one blank after each ":". White space before
// the value is dropped, white space after it kept.
std::string IndentJSON(std::string_view valid, std::string_view unit);

// Parses an RFC 3339 time (fraction optional, "Z" or a numeric offset).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace quenta::core
