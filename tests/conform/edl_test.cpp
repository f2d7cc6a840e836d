// The EDL parser: values of clip-name lines, source-file lines winning over
// them, "(NULL)" values, colons inside values, line endings, lines across
// the parser's read chunks, the line length limit and an endless stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conform/edit_list.h"
#include "conform_test_support.h"
#include "core/error.h"

namespace quenta::conform {
namespace {

using Names = std::vector<std::string>;
using test::ParseText;

TEST(EdlTest, NamesComeFromTheMarkerLines) {
  struct Case {
    const char* what;
    std::string edl;
    Names want;
  };
  // Rows with both markers depend on line order. In the second, A001 is collected, the first
  // source-file line discards it and adds A001.mov, B001 is then ignored, and B001.mxf is added.
  // In the third, the (NULL) value adds nothing but the switch still happens, so no name is left.
  const std::vector<Case> cases = {
      {"clip-name values, trimmed",
       "001  A001 V C 01:00:00:00 01:00:01:00 00:00:00:00 00:00:01:00\n"
       "* FROM CLIP NAME:   A001.mov  \n"
       "* TO CLIP NAME: A002.mov\n"
       "* FROM CLIP NAME:\tB001.mxf\n",
       {"A001.mov", "B001.mxf"}},
      {"source-file lines drop the names before them and win from then on",
       "* FROM CLIP NAME: A001\n"
       "* SOURCE FILE: A001.mov\n"
       "* FROM CLIP NAME: B001\n"
       "* SOURCE FILE: B001.mxf\n",
       {"A001.mov", "B001.mxf"}},
      {"a source-file line with a (NULL) value still switches",
       "* FROM CLIP NAME: A001.mov\n* SOURCE FILE: (NULL)\n* FROM CLIP NAME: B001.mov\n",
       {}},
      {"(NULL) anywhere in the value",
       "* FROM CLIP NAME: (NULL)\n* FROM CLIP NAME: BLACK (NULL) 2\n* FROM CLIP NAME: A001.mov\n",
       {"A001.mov"}},
      {"colons inside the value vanish",
       "* SOURCE FILE: 10:00 take.mov\n* SOURCE FILE: a:b:c.wav\n",
       {"1000 take.mov", "abc.wav"}},
      {"a marker line without a colon, or with nothing after it, gives the empty name",
       "* FROM CLIP NAME A001.mov\n* FROM CLIP NAME:   \n",
       {"", ""}},
      {"CR LF endings and a last line without one",
       "TITLE: CUT\r\n* FROM CLIP NAME: A001.mov\r\n* FROM CLIP NAME: B001.mov",
       {"A001.mov", "B001.mov"}},
      {"Unicode white space is trimmed",
       "* FROM CLIP NAME:\u00a0A001.mov\u3000\n",
       {"A001.mov"}},
      {"markers are matched in their exact letter case",
       "* from clip name: A001.mov\n* Source File: B001.mov\n* FROM CLIP NAME: C001.mov\n",
       {"C001.mov"}},
      {"no marker line at all", "TITLE: EMPTY\nFCM: NON-DROP FRAME\n", {}},
  };
  for (const Case& c : cases) {
    // The value starts after the first colon; later colons are removed and the ends trimmed, so "
    // 10:00 take.mov" becomes "1000 take.mov".
    FileNames got = ParseText(edl::Parse, c.edl);
    EXPECT_EQ(got.Err, nullptr) << c.what << ": " << core::ErrText(got.Err);
    EXPECT_EQ(got.Names, c.want) << c.what;
  }
}

TEST(EdlTest, LinesAcrossReadChunksArriveWhole) {
  // About 50 bytes a line, 8000 lines: several of the parser's 64 KiB reads,
  // with lines split at every chunk boundary.
  std::string edl;
  Names want;
  for (int i = 0; i < 8000; ++i) {
    // The padding runs from 0 to 16 letters and starts again at every 17th line, so chunk
    // boundaries fall at varying places within a line. The running number makes each name unique,
    // which lets a lost or doubled line show.
    const std::string name = "clip_" + std::to_string(i) + std::string(i % 17, 'x') + ".mov";
    // Alternating endings also allow a boundary to fall between a CR and its LF.
    edl += "* FROM CLIP NAME: " + name + (i % 2 == 0 ? "\r\n" : "\n");
    want.push_back(name);
  }
  // Guards the input, not the parser: below 196608 bytes, the text might cross too few chunk
  // boundaries to prove anything.
  ASSERT_GT(edl.size(), 3u * 64 * 1024);
  FileNames got = ParseText(edl::Parse, edl);
  EXPECT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  EXPECT_EQ(got.Names, want);
}

TEST(EdlTest, ALineOverTheLimitStopsWithTheNamesSoFar) {
  const std::string first = "* FROM CLIP NAME: A001.mov\n";
  // The marker counts toward the line limit. It is 18 bytes long, so a line of 65536 bytes carries
  // a name of 65518.
  const std::string marker = "* FROM CLIP NAME: ";
  // A marker line of exactly n bytes (LF not counted), and its name.
  const auto line = [&](std::size_t n) { return marker + std::string(n - marker.size(), 'b'); };
  // Must use the same arithmetic as line above. n may not be smaller than the marker, or the
  // unsigned subtraction wraps to a huge length.
  const auto name = [&](std::size_t n) { return std::string(n - marker.size(), 'b'); };
  const Names stopped = {"A001.mov"};
  struct Case {
    const char* what;
    std::string edl;
    Names want;
    bool tooLong;
  };
  // The pairs sit on both sides of the limit: 65536 bytes pass and 65537 fail. A CR at the end is
  // not counted, with or without an LF after it, so a line of 65536 bytes and a CR still passes
  // although 65537 bytes were read.
  const std::vector<Case> cases = {
      // The limit holds for the line's own bytes, whatever ends it.
      {"65536 bytes and LF", first + line(65536) + "\n", {"A001.mov", name(65536)}, false},
      {"65536 bytes and CR LF", first + line(65536) + "\r\n", {"A001.mov", name(65536)}, false},
      {"65536 bytes as the last line, without LF", first + line(65536), {"A001.mov", name(65536)}, false},
      {"65537 bytes and LF", first + line(65537) + "\n", stopped, true},
      {"65537 bytes and CR LF", first + line(65537) + "\r\n", stopped, true},
      {"65537 bytes as the last line, without LF", first + line(65537), stopped, true},
      {"65536 bytes and a CR, as the last line", first + line(65536) + "\r", {"A001.mov", name(65536)}, false},
      {"70000 bytes", first + line(70000) + "\n* FROM CLIP NAME: C001.mov\n", stopped, true},
      {"several MiB", first + std::string(5 << 20, 'z') + "\r\n", stopped, true},
  };
  for (const Case& c : cases) {
    FileNames got = ParseText(edl::Parse, c.edl);
    // ErrText gives an empty text for no error, so one comparison covers both outcomes.
    EXPECT_EQ(core::ErrText(got.Err), c.tooLong ? "token too long" : "") << c.what;
    EXPECT_EQ(got.Names, c.want) << c.what;
  }
}

TEST(EdlTest, AnEndlessStreamEndsAtTheSizeLimit) {
  // Each line stays far below the line limit, so only the total size can stop the parser. The
  // pattern is 4039 bytes with a single name in it, which keeps the result to about 66,000 names
  // over 256 MiB. The buffer repeats whole patterns, so no line is broken where a block starts
  // again.
  test::EndlessBuffer endless("* FROM CLIP NAME: A001.mov\n* COMMENT: " + std::string(4000, '-') + "\n");
  std::istream in(&endless);
  FileNames got = edl::Parse(in);
  EXPECT_EQ(core::ErrText(got.Err), "the edit list is larger than 256 MiB");
  // Names read before the limit are kept. The assertion must come first, because front() on an
  // empty vector is undefined.
  ASSERT_FALSE(got.Names.empty());
  EXPECT_EQ(got.Names.front(), "A001.mov");
}

}  // namespace
}  // namespace quenta::conform
