// The FCPXML parser: a realistic library, the order of media-rep and asset
// sources, no frame-number removal, and the root element check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "conform/edit_list.h"
#include "conform_test_support.h"
#include "core/error.h"

namespace quenta::conform {
namespace {

using Names = std::vector<std::string>;
using test::ParseText;

TEST(FcpXmlTest, ALibraryGivesItsAssetsMedia) {
  std::ifstream in(test::DataPath("project.fcpxml"), std::ios::binary);
  // Stops here if the data file is missing, so that the failure is not mistaken for a parser
  // error.
  ASSERT_TRUE(in);
  FileNames got = fcpxxml::Parse(in);
  ASSERT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  // shot_0001.dpx keeps its frame number, unlike clips with a positive duration in the Final Cut
  // Pro 7 parser.
  EXPECT_EQ(got.Names, (Names{"A001C003.mov", "A001C003_proxy.mov", "comp.exr", "shot_0001.dpx",
                              "A001_C002_0101AB.R3D", "Room Tone 1.wav"}));
}

TEST(FcpXmlTest, SourcesComeFromResourcesOnly) {
  struct Case {
    const char* what;
    std::string doc;
    Names want;
  };
  // In the first row own1.mov is an attribute of the asset and so precedes its media-reps in the
  // text, yet it is listed after them. An asset counts only as a direct child of a resources
  // element under the root, so the one inside media is passed over. In the last row the range
  // [0007-0007] shrinks to 0007, the RED name loses its _003, and the asset without a source adds
  // nothing.
  const std::vector<Case> cases = {
      {"each asset's media-reps, then its own source, asset by asset",
       R"(<fcpxml version="1.8"><resources>
            <asset id="r1" src="file:///a/own1.mov"><media-rep src="file:///a/rep1.mov"/><media-rep src="file:///a/rep2.mov"/></asset>
            <asset id="r2" src="file:///a/own2.mov"/>
          </resources><resources><asset id="r3" src="file:///a/later.mov"/></resources></fcpxml>)",
       {"rep1.mov", "rep2.mov", "own1.mov", "own2.mov", "later.mov"}},
      {"sources outside the resources are not read",
       R"(<fcpxml version="1.10"><library><asset src="file:///x/library.mov"/></library>
          <resources><format id="r0" src="file:///x/format.mov"/><media id="r1"><asset src="file:///x/deeper.mov"/></media></resources></fcpxml>)",
       {}},
      {"frame numbers stay; ranges and RED clip numbers go; bad escapes are skipped",
       R"(<fcpxml version="1.10"><resources>
            <asset id="r1" src="file:///v/shot_0001.dpx" duration="2/1s"/>
            <asset id="r2" src="file:///v/plate.[0007-0007].exr"/>
            <asset id="r3" src="file:///v/A002_C004_0220XY_003.r3d"/>
            <asset id="r4" src="file:///v/bad%g1.mov"/>
            <asset id="r5"/>
          </resources></fcpxml>)",
       {"shot_0001.dpx", "plate.0007.exr", "A002_C004_0220XY.r3d"}},
  };
  for (const Case& c : cases) {
    FileNames got = ParseText(fcpxxml::Parse, c.doc);
    EXPECT_EQ(got.Err, nullptr) << c.what << ": " << core::ErrText(got.Err);
    // An exact comparison, so an empty expected list also proves that nothing was picked up
    // outside the resources.
    EXPECT_EQ(got.Names, c.want) << c.what;
  }
}

TEST(FcpXmlTest, OtherDocumentsFail) {
  // In the second row the asset's source is readable before the tags turn out not to match, yet no
  // name may come back. In the third the error arises at the entity declaration, before the
  // attribute that refers to it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<xmeml version="5"><sequence/></xmeml>)", "expected element type <fcpxml> but have <xmeml>"},
      {R"(<fcpxml version="1.10"><resources><asset src="a.mov"></resources></fcpxml>)",
       "XML syntax error on line 1: Start-end tags mismatch"},
      {"<!DOCTYPE fcpxml [<!ENTITY a SYSTEM \"file:///etc/passwd\">]><fcpxml><resources><asset src=\"&a;\"/></resources></fcpxml>",
       "XML syntax error on line 1: entity declarations are not supported"},
  };
  for (const auto& [doc, err] : cases) {
    FileNames got = ParseText(fcpxxml::Parse, doc);
    // The document itself labels a failure, as these rows carry no description.
    EXPECT_EQ(core::ErrText(got.Err), err) << doc;
    EXPECT_TRUE(got.Names.empty()) << doc;
  }
}

}  // namespace
}  // namespace quenta::conform
