// A small JSON scanner for the places where the raw text of a value matters
// (signed lines): it checks syntax, finds the extent of a value, walks the
// members of an object, removes white space outside strings, and decodes and
// encodes string tokens by exact rules. It builds no document tree.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace quenta::core::json {

// The kind of a JSON value, from its first byte.
enum class Kind { Null, Bool, Number, String, Array, Object };

// Nesting deeper than this is refused (keeps scanning bounded on any input).
inline constexpr int kMaxDepth = 10000;

// Scans one value starting at pos (leading white space skipped) and returns
// the offset just past it. Errors name the offending character and offset:
// "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input".
Result<std::size_t> ScanValue(std::string_view text, std::size_t pos);

// Checks that text holds exactly one value, with only white space around it.
Err Validate(std::string_view text);

// Calls fn(raw name token, raw value) for each member of the object that
// text holds (white space around it allowed), in order. Stops at fn's first
// error and returns it.
Err ForEachMember(std::string_view text,
                  const std::function<Err(std::string_view nameToken, std::string_view value)>& fn);

// The value with every white-space byte outside strings removed. The input
// must be valid (scanned) JSON; string contents are copied byte for byte.
std::string Compact(std::string_view raw);

// Decodes a string token (with its quotes): escapes resolved, invalid UTF-8
// and unpaired surrogate escapes turned into U+FFFD. The token must be valid.
std::string DecodeString(std::string_view token);

// Encodes text as a JSON string token: " and \ escaped, the bytes 8, 9, 10,
// 12, 13 as \b \t \n \f \r, other bytes below 32 as \u00xx (lower-case hex),
// U+2028 and U+2029 as \u2028 and \u2029, everything else as it is.
std::string EncodeString(std::string_view text);

// True when the member name token decodes to name, ASCII letters compared
// without regard to case (name given in lower case).
bool NameIs(std::string_view nameToken, std::string_view name);

Kind KindOf(std::string_view value);
// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

// Parses a number token as an unsigned 64-bit integer; fails when it has a
// sign, a fraction or an exponent, or does not fit.
Result<uint64_t> ParseUint64(std::string_view number);

}  // namespace quenta::core::json
