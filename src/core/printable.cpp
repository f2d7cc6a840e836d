// Control characters as visible escapes.
#include "core/printable.h"

#include <cstdio>

namespace quenta::core {

namespace {

std::string escape(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", next);
        out += buf;
        ++i;
        continue;
      }
    }
    // Bytes from 0x80 up pass here too, which leaves other multi-byte UTF-8 text intact.
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    // A carriage return is escaped even when lines are kept.
    if (keepLines && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Eight bytes suffice: the escape takes four characters and the terminator one.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view text) { return escape(text, false); }

std::string EscapeControlsButLines(std::string_view text) { return escape(text, true); }

}  // namespace quenta::core
