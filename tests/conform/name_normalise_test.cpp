// The name normalisers: frame numbers of image sequences (only for image
// extensions and positive durations, every occurrence), frame ranges, RED
// clip numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conform/edit_list.h"

namespace quenta::conform {
namespace {

TEST(NameNormaliseTest, FrameNumbersGoOnlyFromImageSequencesWithADuration) {
  struct Case {
    std::string name;
    int32_t duration;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shot_0001.dpx", 48, "shot.dpx"},
      {"shot_0001.dpx", 0, "shot_0001.dpx"},
      {"shot_0001.dpx", -1, "shot_0001.dpx"},
      {"shot_0100_0100.exr", 10, "shot.exr"},  // the same text elsewhere goes too
      {"plate.1001.EXR", 5, "plate.EXR"},       // extensions in any letter case
      {"plate-1001.tiff", 5, "plate.tiff"},
      {"plate 1001.jpeg", 5, "plate.jpeg"},
      {"frame1001.png", 5, "frame.png"},        // no separator before the digits
      {"A001_0001.mov", 48, "A001_0001.mov"},   // not an image extension
      {"shot.dpx", 48, "shot.dpx"},             // no digits before the extension
      {"sc1_sh1_001.nef", 3, "sc1_sh1.nef"},    // only the text before the extension is looked for
      {"a.b.0001.psd", 2, "a.b.psd"},
      {"0001.dpx", 2, ".dpx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveDigitsIfImageSequence(c.name, c.duration), c.want) << c.name << " " << c.duration;
  }
}

TEST(NameNormaliseTest, FrameRangesGoOrBecomeTheSingleFrame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clip.[0001-0100].dpx", "clip.dpx"},
      {"clip.[0007-0007].dpx", "clip.0007.dpx"},
      {"clip_[0001-0100].dpx", "clip_.dpx"},  // "_" is no separator: only the brackets go
      {"clip [1-9].tif", "clip.tif"},
      {"clip-[1-9].tif", "clip.tif"},
      {"clip[1-9]x[1-9].tif", "clipx.tif"},   // every occurrence of the first match
      {"clip.[1-9]-[2-8].tif", "clip-[2-8].tif"},
      {"clip.[a-b].tif", "clip.[a-b].tif"},
      {"clip.mov", "clip.mov"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(RemoveImageSequenceRange(name), want) << name;
}

TEST(NameNormaliseTest, RedClipNumbersGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A001_C002_0101AB_001.R3D", "A001_C002_0101AB.R3D"},
      {"A001_C002_0101AB_001.r3d", "A001_C002_0101AB.r3d"},
      {"A001_C002_001AB_001.R3D", "A001_C002AB.R3D"},  // the same text elsewhere goes too
      {"A001_C002_0101AB.R3D", "A001_C002_0101AB.R3D"},  // no clip number right before .R3D
      {"A001_C002_0101AB_001.mov", "A001_C002_0101AB_001.mov"},
      {"A001.R3D", "A001.R3D"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(RemoveR3DSequence(name), want) << name;
}

}  // namespace
}  // namespace quenta::conform
