// The Final Cut Pro 7 XML parser: a realistic sequence and project, the
// order and reach of the walk, path URLs, durations, and documents that are
// wrong, malformed or hostile (entity expansion, external entities, deep
// nesting, an endless stream).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conform/edit_list.h"
#include "conform_test_support.h"
#include "core/error.h"

namespace quenta::conform {
namespace {

using Names = std::vector<std::string>;
using test::ParseText;

// A clip item whose file has this path URL (and duration, when given).
std::string clipItem(const std::string& pathURL, const std::string& duration = "") {
  // The path goes in as raw markup, not escaped. Callers write &amp; for an ampersand, and the
  // entity tests rely on references such as &lol3; reaching the parser intact.
  std::string file = "<pathurl>" + pathURL + "</pathurl>";
  // An empty duration leaves the element out altogether, which is a different case from a duration
  // of "0".
  if (!duration.empty()) file += "<duration>" + duration + "</duration>";
  return "<clipitem><file>" + file + "</file></clipitem>";
}

// A sequence with one video track and one audio track of clip items.
std::string sequence(const std::string& video, const std::string& audio = "") {
  // Both tracks are present even when their text is empty, so documents without audio also take
  // the parser through an empty track.
  return "<sequence><media><video><track>" + video + "</track></video><audio><track>" + audio +
         "</track></audio></media></sequence>";
}

std::string xmeml(const std::string& body) { return "<?xml version=\"1.0\"?>\n<xmeml version=\"5\">" + body + "</xmeml>"; }

TEST(Fcp7XmlTest, ASequenceAndAProjectGiveTheirClipFilesInOrder) {
  std::ifstream in(test::DataPath("sequence.xml"), std::ios::binary);
  // Without this stop, a missing data file would look like an empty document and fail with a
  // misleading syntax error.
  ASSERT_TRUE(in);
  FileNames got = fcp7xml::Parse(in);
  ASSERT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  // shot.dpx appears twice because the parser reports every use; GetFileNamesFromFile is what
  // reduces the list to distinct names.
  EXPECT_EQ(got.Names, (Names{"shot.dpx", "A001_C002_0101AB.R3D", "comp.exr", "shot.dpx", "Interview Take 2.wav",
                              "B002C001.mxf"}));
}

TEST(Fcp7XmlTest, TheWalkReachesSequencesAndClipItemsOnly) {
  struct Case {
    const char* what;
    std::string doc;
    Names want;
  };
  // Expected names follow the walk, not the document. In the first row own.mov stands between two
  // media elements yet comes first, and audio1.wav precedes the videos in its media yet follows
  // them. In the last row the second file replaces the path but leaves the duration of 5 from the
  // first, so second_0001.dpx still loses its frame number. In the row on skipped files, %zz is no
  // valid escape and drops the file, while %25 decodes to a percent sign.
  const std::vector<Case> cases = {
      {"a sequence's own files, then video tracks, then audio tracks, media by media",
       xmeml("<sequence>"
             "<media><audio><track>" + clipItem("/a/audio1.wav") + "</track></audio>"
             "<video><track>" + clipItem("/a/video1.mov") + "</track><track>" + clipItem("/a/video2.mov") + "</track></video></media>"
             "<file><pathurl>/a/own.mov</pathurl></file>"
             "<media><video><track>" + clipItem("/a/video3.mov") + "</track></video></media>"
             "</sequence>"),
       {"own.mov", "video1.mov", "video2.mov", "audio1.wav", "video3.mov"}},
      {"top-level sequences before the project's, whatever the document order",
       xmeml("<project><children>" + sequence(clipItem("/p/in_project.mov")) + "</children></project>" +
             sequence(clipItem("/p/top.mov"))),
       {"top.mov", "in_project.mov"}},
      {"bins, clips and deeper sequences are not searched",
       xmeml("<project><children>"
             "<bin><children>" + sequence(clipItem("/b/in_bin.mov")) + "</children></bin>"
             "<clip><file><pathurl>/b/clip.mov</pathurl></file></clip>" +
             sequence("<clipitem>" + sequence(clipItem("/b/nested.mov")) + "</clipitem>" + clipItem("/b/direct.mov")) +
             "</children></project>"),
       {"direct.mov"}},
      {"files without a path, with an empty one or a malformed escape are skipped",
       xmeml(sequence("<clipitem><file><name>Slug</name></file></clipitem>"
                      "<clipitem/>" + clipItem("") + clipItem("/c/50%zz.mov") + clipItem("/c/100%25.mov"))),
       {"100%.mov"}},
      {"path URLs: %20 and + are blanks, entities and CDATA are text",
       xmeml(sequence(clipItem("file://localhost/Volumes/A/Take%20One+2.mov") +
                      clipItem("file:///Volumes/A/Tom%20&amp;%20Jerry.mov") +
                      "<clipitem><file><pathurl><![CDATA[file:///Volumes/A/<cdata>.mov]]></pathurl></file></clipitem>")),
       {"Take One 2.mov", "Tom & Jerry.mov", "<cdata>.mov"}},
      {"the last path element: trailing slashes dropped, only slashes give /",
       xmeml(sequence(clipItem("file:///Volumes/A/shots/") + clipItem("///") + clipItem("plain.mov"))),
       {"shots", "/", "plain.mov"}},
      {"frame numbers go only with a positive duration",
       xmeml(sequence(clipItem("/v/shot_0001.dpx", "48") + clipItem("/v/still_0001.dpx", "0") +
                      clipItem("/v/plate_0100_0100.exr", " 10 ") + clipItem("/v/nodur_0001.dpx"))),
       {"shot.dpx", "still_0001.dpx", "plate.exr", "nodur_0001.dpx"}},
      {"repeated file elements of a clip item add up, later members winning",
       xmeml(sequence("<clipitem><file><pathurl>/r/first_0001.dpx</pathurl><duration>5</duration></file>"
                      "<file><pathurl>/r/second_0001.dpx</pathurl></file></clipitem>")),
       {"second.dpx"}},
  };
  for (const Case& c : cases) {
    FileNames got = ParseText(fcp7xml::Parse, c.doc);
    EXPECT_EQ(got.Err, nullptr) << c.what << ": " << core::ErrText(got.Err);
    // The whole list is compared, so a name picked up from a bin, a clip or a nested sequence
    // fails the test just as a missing one does.
    EXPECT_EQ(got.Names, c.want) << c.what;
  }
}

TEST(Fcp7XmlTest, DocumentsThatAreNotListsFailWithTheReadersError) {
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE xmeml [\n"
      " <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      "]>\n" +
      xmeml(sequence(clipItem("/x/&lol3;.mov")));
  const std::string external =
      "<!DOCTYPE xmeml [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n" + xmeml(sequence(clipItem("/x/&xxe;")));
  struct Case {
    const char* what;
    std::string doc;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"another root", "<fcpxml version=\"1.10\"><resources/></fcpxml>",
       "expected element type <xmeml> but have <fcpxml>"},
      {"not well-formed", xmeml("\n<sequence>\n<media></sequence>"),
       "XML syntax error on line 4: Start-end tags mismatch"},
      {"no element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "XML syntax error: No document element found"},
      {"empty", "", "XML syntax error: No document element found"},
      {"not XML", "TITLE: CUT\n* FROM CLIP NAME: A001.mov\n", "XML syntax error: No document element found"},
      {"a duration that is not a number", xmeml(sequence(clipItem("/d/a.mov", "forty"))),
       "file duration \"forty\" is not a 32-bit integer"},
      {"a duration beyond 32 bits", xmeml(sequence(clipItem("/d/a.mov", "2147483648"))),
       "file duration \"2147483648\" is not a 32-bit integer"},
      {"entity expansion (billion laughs)", laughs, "XML syntax error on line 3: entity declarations are not supported"},
      {"an external entity", external, "XML syntax error on line 1: entity declarations are not supported"},
  };
  for (const Case& c : cases) {
    FileNames got = ParseText(fcp7xml::Parse, c.doc);
    EXPECT_EQ(core::ErrText(got.Err), c.err) << c.what;
    // A bad duration fails the whole document, even though its path was readable. Unlike the EDL
    // parser, this one hands back no partial list in these cases.
    EXPECT_TRUE(got.Names.empty()) << c.what;
  }
}

TEST(Fcp7XmlTest, NothingOutsideTheDocumentIsEverRead) {
  // An entity that is referred to but never declared stays the text it is;
  // an external document type is never fetched.
  const std::string undeclared = "<!DOCTYPE xmeml>\n" + xmeml(sequence(clipItem("file:///x/&xxe;")));
  // Only the document type names an outside file here; no entity is declared, so the document is
  // accepted and its own path is read as usual.
  const std::string externalType =
      "<!DOCTYPE xmeml SYSTEM \"file:///etc/passwd\">\n" + xmeml(sequence(clipItem("file:///x/passwd.mov")));
  FileNames got = ParseText(fcp7xml::Parse, undeclared);
  EXPECT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  // The last path element is the reference itself, letter for letter. It is neither dropped nor
  // turned into an error.
  EXPECT_EQ(got.Names, Names{"&xxe;"});
  got = ParseText(fcp7xml::Parse, externalType);
  EXPECT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  EXPECT_EQ(got.Names, Names{"passwd.mov"});
}

TEST(Fcp7XmlTest, DeepNestingIsReadWithoutRecursion) {
  // 200,000 nested elements beside the sequence, and a document type whose
  // internal subset nests conditional sections as deep.
  const int depth = 200000;
  std::string deep;
  deep.reserve(depth * 7);
  for (int i = 0; i < depth; ++i) deep += "<bin>";
  for (int i = 0; i < depth; ++i) deep += "</bin>";
  // The nested elements come before the sequence, so the name is found only if the parser gets
  // down through all levels and back up again. The bins lie directly under the root and add no
  // names themselves.
  FileNames got = ParseText(fcp7xml::Parse, xmeml(deep + sequence(clipItem("/n/A001.mov"))));
  EXPECT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  EXPECT_EQ(got.Names, Names{"A001.mov"});

  std::string subset;
  // Openers and closers must match in number, so that the bracket added after the subset really
  // ends the document type and the root element follows it.
  for (int i = 0; i < depth; ++i) subset += "<![INCLUDE[";
  for (int i = 0; i < depth; ++i) subset += "]]>";
  got = ParseText(fcp7xml::Parse, "<!DOCTYPE xmeml [" + subset + "]>" + xmeml(sequence(clipItem("/n/B001.mov"))));
  EXPECT_EQ(got.Err, nullptr) << core::ErrText(got.Err);
  // A different name from the first half makes sure that this result comes from the second
  // document.
  EXPECT_EQ(got.Names, Names{"B001.mov"});
}

TEST(Fcp7XmlTest, AnEndlessStreamEndsAtTheSizeLimit) {
  // Each repeat is a valid start tag that is never closed, so neither a syntax error nor the end
  // of the document can stop the parser before the size limit. By then about 38 million elements
  // are open, seven bytes each, so the cost of an open element matters here.
  test::EndlessBuffer endless("<xmeml>");
  std::istream in(&endless);
  FileNames got = fcp7xml::Parse(in);
  // Only the error is checked, since no path occurs in the stream.
  EXPECT_EQ(core::ErrText(got.Err), "the edit list is larger than 256 MiB");
}

}  // namespace
}  // namespace quenta::conform
