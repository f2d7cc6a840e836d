// Text helpers of the transfer engine: lower-casing search in lists of texts
// (ASCII plus the common alphabets' simple lower case) and byte-count text.
#include "transfer/containers/text_util.h"

#include <cstddef>

#include "core/format.h"
#include "core/utf8.h"

namespace quenta::transfer {

namespace {

// The simple lower case of r for ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic, Armenian and the fullwidth Latin letters; other code points are
// returned unchanged.
char32_t ToLower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if (r <= 0xDE) return r == 0xD7 ? r : r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    const bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    const bool evenUpper = (r <= 0x137 && r != 0x130) || (r >= 0x14A && r <= 0x177);
    if (oddUpper && r % 2 == 1) return r + 1;
    if (evenUpper && r % 2 == 0) return r + 1;
    return r;
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
      ++i;
      continue;
    }
    const core::utf8::Decoded d = core::utf8::Decode(s.substr(i));
    if (d.rune == core::utf8::kRuneError && d.width == 1) {
      out += c;  // not valid UTF-8: copied as it is
      ++i;
      continue;
    }
    core::utf8::Append(out, ToLower(d.rune));
    i += d.width;
  }
  return out;
}

}  // namespace

bool Contains(const std::vector<std::string>& list, std::string_view search) {
  for (const std::string& element : list) {
    if (Lower(element).find(search) != std::string::npos) return true;
  }
  return false;
}

std::string Bytes(int64_t count) {
  constexpr int64_t kUnit = 1000;
  if (count < kUnit) return core::Sprintf("%d B", count);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = count / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return core::Sprintf("%.1f %cB", static_cast<double>(count) / static_cast<double>(div),
                       "KMGTPE"[exp]);
}

}  // namespace quenta::transfer
