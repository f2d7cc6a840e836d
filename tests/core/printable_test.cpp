// Control characters of outside texts as visible escapes.
#include "core/printable.h"

#include <gtest/gtest.h>

namespace quenta::core {
namespace {

TEST(PrintableTest, ControlCharactersBecomeEscapes) {
  struct Case {
    // butLines keeps newline and tab raw; a carriage return is escaped in both forms.
    std::string text, escaped, butLines;
  };
  // The NUL row passes its length, 8, because the bare literal would end at the NUL. Splitting the
  // literal after \x9B keeps the digits 31 out of that hex escape. U+00A0 lies just past the
  // control range, so it stays.
  const Case cases[] = {
      {"clip 1.mov", "clip 1.mov", "clip 1.mov"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {"\x1b[2Jgone", "\\x1b[2Jgone", "\\x1b[2Jgone"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      {"csi \xC2\x9B" "31m", "csi \\u009b31m", "csi \\u009b31m"},
      {"caf\xC3\xA9 \xC2\xA0\xE2\x9C\x85", "caf\xC3\xA9 \xC2\xA0\xE2\x9C\x85", "caf\xC3\xA9 \xC2\xA0\xE2\x9C\x85"},
      {"cut \xC2", "cut \xC2", "cut \xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.text;
    EXPECT_EQ(EscapeControlsButLines(c.text), c.butLines) << c.text;
  }
}

}  // namespace
}  // namespace quenta::core
