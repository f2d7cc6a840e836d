// UTF-8 decoding, encoding, counting and white-space trimming.
#include "core/utf8.h"

namespace quenta::core::utf8 {

// An invalid sequence always costs one byte, whatever its lead byte promised, so callers resume at
// the very next byte and never skip a valid character behind a broken lead. Byte 0 is read
// unconditionally, hence the non-empty precondition.
Decoded Decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Decoded bad{kRuneError, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // The lead ranges already reject stray continuation bytes, 0xC0 and 0xC1 (always overlong) and
  // leads above 0xF4; min catches the longer overlong forms once r is assembled.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() <= need) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    // For E2 82 AC, r starts as 2, becomes 0x82 and ends as 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || IsSurrogate(r)) return bad;
  return {r, need + 1};
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || IsSurrogate(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t Count(std::string_view s) {
  std::size_t n = 0;
  // The width is at least 1 even for an invalid byte, so the loop always advances.
  for (std::size_t i = 0; i < s.size(); i += Decode(s.substr(i)).width) ++n;
  return n;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = Decode(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD, which decodes with width 3. A bad byte
    // grows from one byte to three, so out may outgrow its reservation.
    if (d.rune == kRuneError && d.width == 1) {
      Append(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = Decode(s);
    if (d.rune == kRuneError || !IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = Decode(s.substr(start));
    // With "A" followed by a lone 0x80, start backs up to "A", Decode gives width 1 where 2 bytes
    // remain, and trimming stops: invalid bytes are kept.
    if (d.width != s.size() - start || d.rune == kRuneError || !IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace quenta::core::utf8
