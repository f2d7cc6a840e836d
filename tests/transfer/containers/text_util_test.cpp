// Tests of the text helpers: lower-cased search in lists and the decimal
// byte-count text at its unit boundaries.
#include "transfer/containers/text_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenta::transfer {
namespace {

TEST(TextUtilTest, Bytes) {
  struct Row {
    int64_t in;
    std::string want;
  };
  // Values below 1000, negative ones included, stay plain bytes; the others are divided by powers
  // of 1000 and shown with one decimal. 999999 is 999.999 KB, which rounds to 1000.0 without
  // moving on to MB. The smallest int64_t has no positive counterpart, so it could not simply be
  // negated.
  const std::vector<Row> rows = {
      {0, "0 B"},
      {-5, "-5 B"},
      {-5000, "-5000 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1536, "1.5 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},
      {1536000, "1.5 MB"},
      {1000000000, "1.0 GB"},
      {1500000000000, "1.5 TB"},
      {2000000000000000, "2.0 PB"},
      {1000000000000000000, "1.0 EB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Bytes(r.in), r.want) << r.in;
  }
}

TEST(TextUtilTest, ContainsLowersOnlyTheElements) {
  struct Row {
    std::vector<std::string> list;
    std::string search;
    bool want;
  };
  // The search text is used as given, so "MP4" cannot match an element lowered to "video/mp4". An
  // empty search matches an element but not an empty list. The byte \xff is not valid UTF-8 and
  // must pass through while the letters after it are lowered.
  const std::vector<Row> rows = {
      {{"Video/MP4"}, "mp4", true},
      {{"Video/MP4"}, "MP4", false},
      {{"image/png", "Video/MP4"}, "video/", true},
      {{"image/png", "audio/wav"}, "video", false},
      {{"ab"}, "abc", false},
      {{"abc"}, "", true},
      {{}, "", false},
      {{}, "x", false},
      {{"ÉCOLE"}, "école", true},
      {{"ŁÓDŹ"}, "łódź", true},
      {{"İSTANBUL"}, "istanbul", true},
      {{"ΑΘΉΝΑ"}, "αθήνα", true},
      {{"МОСКВА"}, "москва", true},
      {{"\xff" "ABC"}, "\xff" "abc", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Contains(r.list, r.search), r.want) << "search: " << r.search;
  }
}

}  // namespace
}  // namespace quenta::transfer
