// UTF-8 text helpers: decoding one code point with the replacement rule for
// invalid bytes, appending code points, counting them, replacing invalid
// bytes, and trimming Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenta::core::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid byte (rune kRuneError)
};

// Decodes the first code point of s (s must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Decoded Decode(std::string_view s);

void Append(std::string& out, char32_t rune);

inline bool IsSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// The number of code points (each invalid byte counts as one).
std::size_t Count(std::string_view s);

// s with each invalid byte replaced by U+FFFD (a valid s comes back as it
// is): text from outside read as the input channel reads it.
std::string ToValid(std::string_view s);

bool IsSpace(char32_t r);

// s without leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

}  // namespace quenta::core::utf8
