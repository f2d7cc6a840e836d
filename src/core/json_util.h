// JSON helpers for outbound data: compact serialisation with the escapes the
// IPC line requires (<, >, &, U+2028, U+2029), and RFC 3339 times with
// nanoseconds in local time.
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

// Parses an RFC 3339 time (fraction optional, "Z" or a numeric offset).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace quenta::core
