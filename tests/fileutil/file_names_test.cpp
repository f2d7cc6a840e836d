// Tests of safe names, dot names, download-address file names, containment
// in a folder and free paths.
#include "fileutil/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "support/temp_dir.h"

namespace quenta::fileutil {
namespace {

using test::TempDir;

TEST(IsDotNameTest, DotsOnlyAfterDecoding) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"", false},
      {".", true},
      {"..", true},
      {"...", true},
      {"%2E%2E", true},
      {"%2e.", true},
      {".a", false},
      {"a.", false},
      {". .", false},
      {"+", false},
      {"..%zz", false},  // a malformed escape: the name is taken as it is
      {"%252E", false},  // decoded once only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDotName(c.name), c.want) << c.name;
  }
}

TEST(CleanupFileNameTest, SafeNames) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"", "Untitled"},
      {"...", "Untitled"},
      {"%2E%2E", "Untitled"},
      {"a:b/c", "a-b-c"},
      {"my+file%20name", "my file name"},
      {"%zz", "%zz"},            // malformed escape: unchanged
      {"a:b%zz", "a-b%zz"},      // ... but still made safe
      {"a%2Fb", "a-b"},          // an encoded separator
      {std::string("a\0b", 3), "a-b"},
      {"a%00b", "a-b"},          // an encoded NUL
      {"%252E%252E", "%2E%2E"},  // decoded once: a real name, not a dot name
      {"..a", "..a"},
      {"  spaced  .mov", "  spaced  .mov"},  // no trimming
      {"caf%E9\xff.mov", "caf\xe9\xff.mov"},  // bytes that are not UTF-8 pass through
      {"\\back", "\\back"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanupFileName(c.name), c.want) << c.name;
  }
}

TEST(ReplaceExtensionTest, FileNameAnnouncedByTheAddress) {
  const struct {
    const char* what;
    std::string url;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {"quoted file name in the decoded form",
       "https://storage.example/a/b?response-content-disposition=attachment%3B%20filename%3D%22clip_540.mp4%22"
       "&X-Signature=abc",
       "clip_540.mp4", ""},
      {"download parameter, decoded twice in all", "https://s.example/x?download=a%2Fb", "a-b", ""},
      {"download parameter, percent sequence decoded twice", "https://s.example/x?download=a%252Fb", "a-b", ""},
      {"download parameter ends at the next &", "https://s.example/x?download=clip.mov&sig=1", "clip.mov", ""},
      {"the quoted name wins over an earlier download parameter",
       "https://s.example/x?download=first.mov&cd=filename%3D%22second.mov%22", "second.mov", ""},
      {"plus is a space", "https://s.example/x?download=my+clip.mp4", "my clip.mp4", ""},
      {"backslashes are removed", R"(https://s.example/x?cd=filename="cl\ip\.mp4")", "clip.mp4", ""},
      {"a name that is only a backslash", R"(https://s.example/x?cd=filename="\")", "Untitled", ""},
      {"bytes that are not UTF-8", "https://s.example/x?download=caf%E9.mp4", "caf\xe9.mp4", ""},
      {"neither form", "https://s.example/x?name=clip.mp4", "", "No filename"},
      {"an empty quoted name is no name", "https://s.example/x?cd=filename%3D%22%22", "", "No filename"},
      {"malformed escape", "https://s.example/x?download=a%zz", "", "Error unescaping URL"},
      {"escape cut short at the end", "https://s.example/x?download=a%2", "", "Error unescaping URL"},
      {"quoted dot name", "https://s.example/x?cd=filename%3D%22...%22", "", R"(Invalid file name: "...")"},
      {"dot name once backslashes are gone", R"(https://s.example/x?cd=filename=".\.")", "",
       R"(Invalid file name: "..")"},
      {"dot name after the second decoding", "https://s.example/x?download=%252E%252E", "",
       R"(Invalid file name: "%2E%2E")"},
  };
  for (const auto& c : cases) {
    auto [name, err] = ReplaceExtension(c.url);
    EXPECT_EQ(core::ErrText(err), c.wantErr) << c.what;
    EXPECT_EQ(name, c.want) << c.what;
  }
}

TEST(IsWithinFolderTest, StrictlyInsideByText) {
  const struct {
    std::string folder, path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", false},
      {"/a/b", "/a/b/c", true},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},
      {"/a/b/", "/a/b//c/", true},
      {"/a/b", "/a/b/c/..", false},   // the folder itself
      {"/a/b", "/a/b/../c", false},   // a sibling
      {"/a/b", "/a/b/../b/c", true},  // out and back in
      {"/a/b", "/a/b/./c", true},
      {"/a/b", "/a/b/..c", true},     // a name that starts with two dots
      {"/a/b", "/a/b/...", true},
      {"/a/./x/../b", "/a/b/c", true},
      {"/", "/x", true},
      {"/", "/", false},
      {"/", "/..", false},            // ".." of the root is the root
      {"/a/b", "a/b/c", false},       // relative against absolute
      {"a/b", "/a/b/c", false},
      {"a", "a/b", true},
      {".", "x", true},
      {"", "x", true},
      {".", "../x", false},
      {"a", "../a/b", false},
      {"../a", "../a/b", true},
      {"../a", "b", false},           // cannot be made relative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinFolder(c.folder, c.path), c.want) << c.folder << " | " << c.path;
  }
}

TEST(IsWithinFolderTest, LinksAreNotFollowed) {
  // The judgement is on the text: a link inside the folder that points out
  // still names an entry inside it.
  TempDir dir;
  dir.Symlink("folder/out", "/etc");
  EXPECT_TRUE(IsWithinFolder(dir / "folder", dir / "folder/out/passwd"));
  EXPECT_FALSE(IsWithinFolder(dir / "folder", dir / "folder/out/../../x"));
}

TEST(UniquePathTest, FirstFreeCandidate) {
  TempDir dir;
  dir.WriteFile("clip.mp4");
  dir.WriteFile("clip 1.mp4");
  dir.WriteFile("clip");
  dir.WriteFile("clip 1");
  dir.MakeDir("Folder");
  dir.WriteFile("a.b.c");
  dir.WriteFile(".mp4");
  const std::string F = dir.path();
  const struct {
    std::string fileName, folder, ext, want;
  } cases[] = {
      {"clip.mov", F, ".mp4", F + "/clip 2.mp4"},
      {"clip.mov", F, ".mov", F + "/clip.mov"},
      {"clip.mov", F, "", F + "/clip 2"},
      {"other.mov", F, "", F + "/other"},
      {"clip", F, ".mp4", F + "/clip 2.mp4"},         // no extension of its own
      {"Folder", F, "", F + "/Folder 1"},             // a folder takes the name too
      {"a.b.c", F, ".c", F + "/a.b 1.c"},             // only the last extension is the extension
      {".mp4", F, ".mp4", F + "/ 1.mp4"},             // the whole name is the extension
      {"dir.x/clip", F, ".mp4", F + "/dir.x/clip.mp4"},  // a dot before the last "/" is no extension
      {"clip.mov", F + "//", ".mov", F + "/clip.mov"},   // the join is cleaned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UniquePath(c.fileName, c.folder, c.ext), c.want) << c.fileName << " " << c.ext;
  }
}

TEST(UniquePathTest, EndsWhenTheStatusCannotBeRead) {
  // Each candidate here fails the same way whatever its counter, so counting
  // on would never end; the first candidate comes back, and creating it
  // reports the real reason.
  TempDir dir;
  const std::string file = dir.WriteFile("plain-file");
  const std::string longName(300, 'x');
  EXPECT_EQ(UniquePath("clip.mov", file, ".mov"), file + "/clip.mov");  // not a folder
  EXPECT_EQ(UniquePath(longName, dir.path(), ".mov"), dir / (longName + ".mov"));  // name too long
  EXPECT_EQ(UniquePath(std::string("a\0b", 3), dir.path(), ""), dir.path() + std::string("/a\0b", 4));
}

}  // namespace
}  // namespace quenta::fileutil
