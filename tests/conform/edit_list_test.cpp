// GetFileNamesFromFile: the parser by extension, distinct names in first-seen
// order, unsupported extensions, files that cannot be opened or read, and a
// parser's error passed on with its names.
#include "conform/edit_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conform_test_support.h"
#include "core/error.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace quenta::conform {
namespace {

using Names = std::vector<std::string>;

// Nothing checks that the file opened: a missing one gives an empty string, which shows up later
// as wrong names or a parse error. Binary mode keeps CR LF endings as they are on disk.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EditListTest, EachKindGivesItsDistinctNamesInFirstSeenOrder) {
  ::quenta::test::TempDir dir;
  struct Case {
    std::string data;  // the checked-in list
    // Differs from data on purpose: PROMO.EDL and sequence.Xml show that letter case does not
    // affect the choice of parser, and v1.2/project.FCPXML that a dot in a folder name is not
    // taken for the extension.
    std::string as;    // the name it is read under
    Names want;
  };
  const std::vector<Case> cases = {
      {"cut_clip_names.edl", "cut_clip_names.edl",
       {"A001C003_230512_R1AB.mov", "B002C001.mxf", "Interview Take 2.wav", "1000 take.mov"}},
      {"cut_source_file.edl", "PROMO.EDL", {"A001C003.mov", "B002C001.mxf", "1000 take.mov"}},
      {"sequence.xml", "sequence.Xml",
       {"shot.dpx", "A001_C002_0101AB.R3D", "comp.exr", "Interview Take 2.wav", "B002C001.mxf"}},
      {"project.fcpxml", "v1.2/project.FCPXML",
       {"A001C003.mov", "A001C003_proxy.mov", "comp.exr", "shot_0001.dpx", "A001_C002_0101AB.R3D",
        "Room Tone 1.wav"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile(c.as, readFile(test::DataPath(c.data)));
    FileNames got = GetFileNamesFromFile(path);
    EXPECT_EQ(got.Err, nullptr) << c.as << ": " << core::ErrText(got.Err);
    // The sequence shows the removal of duplicates: its parser gives shot.dpx first and again
    // fourth, and here only the first remains.
    EXPECT_EQ(got.Names, c.want) << c.as;
  }
}

TEST(EditListTest, UnsupportedExtensionsAreRefusedBeforeOpening) {
  // The extension is what follows the last dot of the last path element, in lower case: cut.TXT
  // gives txt, while cut.edl/list has none, so the message starts with a blank. None of these
  // paths is expected to exist, so opening one first would give an "open" error instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nowhere/cut.TXT", "txt extension. File is unsupported"},
      {"/nowhere/cut", " extension. File is unsupported"},
      {"/nowhere/cut.", " extension. File is unsupported"},
      {"/nowhere/cut.edl/list", " extension. File is unsupported"},
      {"/nowhere/cut.edl.bak", "bak extension. File is unsupported"},
      {"/nowhere/cut.fcpxmld", "fcpxmld extension. File is unsupported"},
  };
  for (const auto& [path, err] : cases) {
    FileNames got = GetFileNamesFromFile(path);
    EXPECT_EQ(core::ErrText(got.Err), err) << path;
    EXPECT_TRUE(got.Names.empty()) << path;
  }
}

TEST(EditListTest, FilesThatCannotBeReadGiveTheSystemsError) {
  ::quenta::test::TempDir dir;
  // The name passes the extension check, and a directory can be opened for reading on POSIX
  // systems. The failure therefore comes from the read, and the message starts with "read", not
  // "open".
  const std::string folder = dir.MakeDir("folder.edl");
  const std::string pipe = dir / "pipe.xml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {dir / "missing.edl", "open " + (dir / "missing.edl") + ": No such file or directory"},
      {folder, "read " + folder + ": Is a directory"},
      // A pipe nobody writes to would never end: it is refused at once.
      {pipe, "open " + pipe + ": not a regular file"},
  };
  for (const Case& c : cases) {
    FileNames got;
    // A blocking open of a pipe waits for a writer, so the call runs under Finishes. The assertion
    // leaves the test before got is compared if that reports false.
    ASSERT_TRUE(::quenta::test::Finishes([&] { got = GetFileNamesFromFile(c.path); })) << c.path;
    EXPECT_EQ(core::ErrText(got.Err), c.err);
    EXPECT_TRUE(got.Names.empty()) << c.path;
  }
}

TEST(EditListTest, AParsersErrorComesWithItsNames) {
  ::quenta::test::TempDir dir;
  // The third line exceeds the EDL parser's limit of 65536 bytes, so B001.mov behind it is never
  // reached.
  const std::string path = dir.WriteFile(
      "long.edl", "* FROM CLIP NAME: A001.mov\n* FROM CLIP NAME: A001.mov\n* FROM CLIP NAME: " +
                      std::string(70000, 'x') + "\n* FROM CLIP NAME: B001.mov\n");
  FileNames got = GetFileNamesFromFile(path);
  EXPECT_EQ(core::ErrText(got.Err), "token too long");
  // A001.mov stays twice: duplicates are dropped only when the parser succeeds.
  EXPECT_EQ(got.Names, (Names{"A001.mov", "A001.mov"})) << "the names before the failure, as the parser gave them";

  // The extension alone picks the parser, so FCPXML content under an .xml name reaches the xmeml
  // parser and fails on its root element.
  const std::string wrongRoot = dir.WriteFile("cut.xml", readFile(test::DataPath("project.fcpxml")));
  got = GetFileNamesFromFile(wrongRoot);
  EXPECT_EQ(core::ErrText(got.Err), "expected element type <xmeml> but have <fcpxml>");
  EXPECT_TRUE(got.Names.empty());
}

}  // namespace
}  // namespace quenta::conform
