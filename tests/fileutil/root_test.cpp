// Entries beneath a root folder, in both forms of resolution (openat2 and
// the walk of openat calls): what is reached, what is refused (a symbolic
// link anywhere on the way, "..", rooted paths), folders created and
// entries removed below the root, a held folder against a remembered one,
// and files checked against the identity recorded when they were planned.
// A folder outside the root sits beside it; the tear-down checks that
// nothing there changed.
#include "fileutil/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"

namespace quenta::fileutil {
namespace {

namespace fs = std::filesystem;

// Lists what lies below a folder as paths that begin with "/": "/in", "/in/b.txt" and "/secret"
// for outside. Sorting is needed because the iterator's order is unspecified and two listings are
// compared whole. Names are recorded, not contents.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string().substr(dir.size()));
  std::sort(names.begin(), names.end());
  return names;
}

// Reads with pread at offset out.size(), so the descriptor's own position stays put. A failed read
// ends the loop just as the end of the file does, which gives "" for a folder, a write-only file
// or an invalid descriptor.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) out.append(buf, n);
  return out;
}

// lstat looks at the entry itself, so a dangling link still counts; a missing entry gives false.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// dest holds Sub/a.txt; outside holds secret and the folder in/. Runs under
// the form of resolution of the parameter.
class RootTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    SetResolutionForTest(GetParam());
    dest = tmp.MakeDir("dest");
    outside = tmp.MakeDir("outside");
    tmp.WriteFile("dest/Sub/a.txt", "inside");
    tmp.WriteFile("outside/secret", "outside bytes");
    tmp.WriteFile("outside/in/b.txt", "outside b");
    before = tree(outside);
    auto [held, err] = Root::Hold(dest);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    root = held;
  }
  void TearDown() override {
    // The form is chosen through a free function, not kept in a member of the fixture, so it is
    // cleared here for the tests that follow.
    SetResolutionForTest(std::nullopt);
    EXPECT_EQ(tree(outside), before) << "the outside folder changed";
    EXPECT_EQ(test::ReadFile(outside + "/secret"), "outside bytes");
  }

  test::TempDir tmp;
  std::string dest, outside;
  std::vector<std::string> before;
  RootPtr root;
};

// Each TEST_P runs once per form against the same expected texts, so the two forms must agree down
// to the error message. The lambda ends the test names in "kernel" or "walk" instead of an index.
INSTANTIATE_TEST_SUITE_P(BothForms, RootTest, ::testing::Values(Resolution::kernel, Resolution::walk),
                         [](const ::testing::TestParamInfo<Resolution>& p) {
                           return p.param == Resolution::kernel ? "kernel" : "walk";
                         });

TEST_P(RootTest, OpensWhatLiesBelowAndRefusesEveryWayOut) {
  tmp.Symlink("dest/Hop", outside);
  tmp.Symlink("dest/Sub/Deep", outside + "/in");
  tmp.Symlink("dest/Sub/to-secret", outside + "/secret");
  tmp.Symlink("dest/dangling", outside + "/new");
  tmp.Symlink("dest/abs", "/");
  // This link stays inside the root, as Sub/self/a.txt would be Sub/a.txt, yet it is refused too:
  // the rule is about links, not about where they lead.
  tmp.Symlink("dest/Sub/self", ".");
  struct Case {
    const char* what;
    std::string rel;
    int flags;
    std::string err;      // "": opened
    std::string content;  // read back (nothing from a file open for writing)
  };
  const std::string refused = " is a symbolic link (links are not followed below " + dest + ")";
  // Two refusals are told apart. Sub/../../outside/secret is reduced as text to the outside folder
  // and reported as not below dest. A link is blamed at the element where it stands, so Hop/secret
  // names dest/Hop.
  const Case cases[] = {
      {"a file in a folder", "Sub/a.txt", O_RDONLY, "", "inside"},
      {"the same with empty and dot elements", "./Sub//a.txt", O_RDONLY, "", "inside"},
      {"a new file", "Sub/new.txt", O_WRONLY | O_CREAT, "", ""},
      {"the root itself", "", O_RDONLY | O_DIRECTORY, "", ""},
      {"through a folder that is a link", "Hop/secret", O_RDONLY, "open " + dest + "/Hop/secret: " + dest + "/Hop" + refused, ""},
      {"created through a folder that is a link", "Hop/new", O_WRONLY | O_CREAT,
       "open " + dest + "/Hop/new: " + dest + "/Hop" + refused, ""},
      {"through a deeper link", "Sub/Deep/b.txt", O_RDWR,
       "open " + dest + "/Sub/Deep/b.txt: " + dest + "/Sub/Deep" + refused, ""},
      {"through a link to the folder itself", "Sub/self/a.txt", O_RDONLY,
       "open " + dest + "/Sub/self/a.txt: " + dest + "/Sub/self" + refused, ""},
      {"through a link to the root of the system", "abs/etc/passwd", O_RDONLY,
       "open " + dest + "/abs/etc/passwd: " + dest + "/abs" + refused, ""},
      {"the entry is a link", "Sub/to-secret", O_RDONLY, "open " + dest + "/Sub/to-secret: " + dest + "/Sub/to-secret" + refused, ""},
      {"the entry is a dangling link", "dangling", O_WRONLY | O_CREAT, "open " + dest + "/dangling: " + dest + "/dangling" + refused, ""},
      {"up and out", "../outside/secret", O_RDONLY, "open " + tmp.path() + "/outside/secret: not a path below " + dest, ""},
      {"up and out further down", "Sub/../../outside/secret", O_RDONLY,
       "open " + tmp.path() + "/outside/secret: not a path below " + dest, ""},
      {"a rooted path", "/etc/passwd", O_RDONLY, "open /etc/passwd: not a path below " + dest, ""},
      {"a file on the way", "Sub/a.txt/x", O_RDONLY, "open " + dest + "/Sub/a.txt/x: Not a directory", ""},
      {"a missing folder on the way", "None/x", O_WRONLY | O_CREAT, "open " + dest + "/None/x: No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [file, err] = root->Open(c.rel, c.flags, 0600);
    EXPECT_EQ(core::ErrText(err), c.err);
    EXPECT_EQ(static_cast<bool>(file), c.err.empty());
    // Failed rows are compared as well, with "" expected. The new file is open for writing only
    // and the root is a folder, so reading them fails and gives "" too.
    EXPECT_EQ(readAll(file.get()), c.content);
  }
  EXPECT_TRUE(fs::exists(dest + "/Sub/new.txt"));
  EXPECT_EQ(fileutil::ErrnoOf(root->Open("Sub/to-secret", O_RDONLY).err), ELOOP);
  EXPECT_EQ(fileutil::ErrnoOf(root->Open("None/x", O_RDONLY).err), ENOENT);
}

// A folder of the root swapped for a link once the root is held: the same
// name now leads outside, and is refused.
TEST_P(RootTest, AFolderSwappedForALinkIsRefusedAfterwards) {
  // A first success through the same folder name means that an answer kept from this open would
  // show up as a failure below.
  ASSERT_EQ(root->Open("Sub/a.txt", O_RDONLY).err, nullptr);
  fs::rename(dest + "/Sub", tmp / "Sub.moved");
  fs::create_directory_symlink(outside + "/in", dest + "/Sub");
  // The creating and truncating flags matter because following the link would do damage at the
  // open itself: O_TRUNC would empty outside/in/b.txt.
  for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(core::ErrText(root->Open("Sub/b.txt", flags, 0600).err),
              "open " + dest + "/Sub/b.txt: " + dest + "/Sub is a symbolic link (links are not followed below " + dest +
                  ")");
  }
  // TearDown compares names and the bytes of secret, so the bytes of b.txt need a check of their
  // own.
  EXPECT_EQ(test::ReadFile(outside + "/in/b.txt"), "outside b");
}

TEST_P(RootTest, FoldersAreCreatedBelowAndNeverThroughALink) {
  tmp.Symlink("dest/Hop", outside);
  struct Case {
    const char* what;
    std::string rel;
    std::string err;
  };
  // Rows run in order on one tree: the second finds the A/B/C made by the first. Had Hop/X/Y been
  // followed, X would appear in outside and TearDown would fail.
  const Case cases[] = {
      {"a new chain", "A/B/C", ""},
      {"again: folders that exist are kept", "A/B/C", ""},
      {"below a folder that exists", "Sub/New", ""},
      {"through a link", "Hop/X/Y", "mkdir " + dest + "/Hop/X/Y: " + dest + "/Hop is a symbolic link (links are not followed below " + dest + ")"},
      {"the link itself", "Hop", "mkdir " + dest + "/Hop: " + dest + "/Hop is a symbolic link (links are not followed below " + dest + ")"},
      {"a file in the way", "Sub/a.txt/X", "mkdir " + dest + "/Sub/a.txt/X: Not a directory"},
      {"up and out", "../outside/X", "mkdir " + tmp.path() + "/outside/X: not a path below " + dest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(core::ErrText(root->MakeFolders(c.rel)), c.err);
  }
  EXPECT_TRUE(fs::is_directory(dest + "/A/B/C"));
  EXPECT_TRUE(fs::is_directory(dest + "/Sub/New"));
  EXPECT_EQ(test::ReadFile(dest + "/Sub/a.txt"), "inside");
}

TEST_P(RootTest, EntriesAreExaminedAndRemovedThemselves) {
  tmp.Symlink("dest/Hop", outside);
  tmp.Symlink("dest/Sub/to-secret", outside + "/secret");

  // Stat and Remove act on the last element itself, so a link is accepted there. A link earlier in
  // the path, as in Hop/secret, is refused by both.
  auto [link, linkErr] = root->Stat("Sub/to-secret");
  ASSERT_EQ(linkErr, nullptr) << core::ErrText(linkErr);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  auto [self, selfErr] = root->Stat("");
  ASSERT_EQ(selfErr, nullptr) << core::ErrText(selfErr);
  EXPECT_TRUE(S_ISDIR(self.st_mode));
  const core::Err missing = root->Stat("Sub/none").err;
  EXPECT_EQ(core::ErrText(missing), "lstat " + dest + "/Sub/none: No such file or directory");
  EXPECT_EQ(ErrnoOf(missing), ENOENT);
  EXPECT_EQ(core::ErrText(root->Stat("Hop/secret").err),
            "lstat " + dest + "/Hop/secret: " + dest + "/Hop is a symbolic link (links are not followed below " + dest +
                ")");

  EXPECT_EQ(core::ErrText(root->Remove("Hop/secret")),
            "remove " + dest + "/Hop/secret: " + dest + "/Hop is a symbolic link (links are not followed below " +
                dest + ")");
  EXPECT_EQ(core::ErrText(root->Remove("Sub")), "remove " + dest + "/Sub: Is a directory");
  EXPECT_EQ(core::ErrText(root->Remove("")), "remove " + dest + ": Is a directory");
  EXPECT_EQ(root->Remove("Sub/to-secret"), nullptr);
  EXPECT_FALSE(isLink(dest + "/Sub/to-secret"));
}

// A held folder is the same folder wherever it goes; a remembered one must
// still stand at its path.
TEST_P(RootTest, AHeldFolderFollowsItsMoveAndARememberedOneMustStayPut) {
  // Both handles refer to the same folder until the rename below. The open that follows proves
  // that remembered works before it, so the later failure comes from the move.
  auto [remembered, err] = Root::Remember(dest);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  ASSERT_EQ(remembered->Open("Sub/a.txt", O_RDONLY).err, nullptr);

  fs::rename(dest, tmp / "dest.moved");
  // Puts a different folder with the same layout at dest, so a check by path alone would succeed.
  // The distinct text shows which of the two files was read.
  tmp.WriteFile("dest/Sub/a.txt", "another folder at the same path");

  auto [heldFile, heldErr] = root->Open("Sub/a.txt", O_RDONLY);
  ASSERT_EQ(heldErr, nullptr) << core::ErrText(heldErr);
  EXPECT_EQ(readAll(heldFile.get()), "inside");
  const core::Err moved = remembered->Open("Sub/a.txt", O_RDONLY).err;
  EXPECT_EQ(core::ErrText(moved), "open " + dest + "/Sub/a.txt: " + dest + " is no longer the folder planned");
  EXPECT_EQ(ErrnoOf(moved), ESTALE);

  // The path swapped for a link to another folder: refused alike.
  fs::remove_all(dest);
  // outside has a file named secret, so following this link would succeed. The link stands at the
  // root's own path, and the error is the one for a changed folder, not the one for a link below
  // it.
  fs::create_directory_symlink(outside, dest);
  EXPECT_EQ(core::ErrText(remembered->Open("secret", O_RDONLY).err),
            "open " + dest + "/secret: " + dest + " is no longer the folder planned");
  EXPECT_EQ(core::ErrText(Root::Hold(tmp / "none").err), "open " + (tmp / "none") + ": No such file or directory");
}

TEST_P(RootTest, RelativeTakesTheTextOfPathsAtOrBelowTheRoot) {
  struct Case {
    std::string path, rel, err;
  };
  // The result comes from the text: dest/Sub/../x gives "x" although no x exists. The path dest2/x
  // begins with the characters of dest but is not below it, and the errors repeat the path as
  // given.
  const Case cases[] = {
      {dest, "", ""},
      {dest + "/", "", ""},
      {dest + "/Sub/a.txt", "Sub/a.txt", ""},
      {dest + "/Sub/../x", "x", ""},
      {dest + "/../outside/secret", "", tmp / "dest/../outside/secret is not inside " + dest},
      {dest + "2/x", "", dest + "2/x is not inside " + dest},
      {"relative/x", "", "relative/x is not inside " + dest},
      {"/", "", "/ is not inside " + dest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rel, err] = root->Relative(c.path);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(core::ErrText(err), c.err);
  }
  // The explicit length 4 keeps the NUL and the "b" after it; such a path must fail rather than be
  // cut to "/a".
  EXPECT_NE(root->Relative(dest + std::string("/a\0b", 4)).err, nullptr);
}

// A file planned for reading, then changed in every way that would make a
// read return other bytes than the planned file's.
TEST_P(RootTest, APlannedFileIsReadOnlyWhileItIsThatFile) {
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/Sub/a.txt").c_str(), &st), 0);
  // Recorded once, before the changes. The second row appends to the file and still expects
  // success, so the identity must not depend on size or modification time.
  const FileID planned = IdentityOf(st);
  auto [remembered, err] = Root::Remember(dest);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  const std::string path = dest + "/Sub/a.txt";
  const std::string replaced = path + " is no longer the file planned (it was replaced)";
  const std::string linked = " is a symbolic link (links are not followed below " + dest + ")";

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string err;
  };
  const Case cases[] = {
      {"unchanged", [] {}, ""},
      {"written to in place", [&] { std::ofstream(path, std::ios::app) << " more"; }, ""},
      {"replaced by a link to an outside file",
       [&] {
         fs::remove(path);
         fs::create_symlink(outside + "/secret", path);
       },
       "open " + path + ": " + path + linked},
      {"replaced by a hard link to an outside file",
       [&] {
         fs::remove(path);
         // A hard link is a regular file and not a symbolic link, so it takes the identity to tell
         // it from the planned file.
         fs::create_hard_link(outside + "/secret", path);
       },
       replaced},
      {"replaced by a copy", [&] {
         fs::remove(path);
         // The name and the bytes first planned, yet another file. The old one lives on as keep,
         // so its inode number cannot be reused for the copy.
         tmp.WriteFile("dest/Sub/a.txt", "inside");
       },
       replaced},
      {"its folder replaced by a link", [&] {
         fs::rename(dest + "/Sub", tmp / "Sub.moved");
         // The link leads to the planned file itself, whose identity would match; the refusal
         // comes from the link on the way.
         fs::create_directory_symlink(tmp / "Sub.moved", dest + "/Sub");
       },
       "open " + path + ": " + dest + "/Sub" + linked},
      {"replaced by a pipe", [&] {
         fs::remove(path);
         // Nothing writes to this pipe, so a plain blocking open for reading would wait for a
         // writer and hang the test.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       path + " is not a regular file"},
  };
  // The planned file stays alive under another name, to be put back
  // between the cases.
  const std::string keep = tmp / "keep";
  // A hard link shares the file's inode, so linking it back restores the planned identity, which a
  // copy would not. Text appended by the second row therefore stays for the rest of the test.
  fs::create_hard_link(path, keep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto [file, openErr] = OpenPlannedFile(remembered, "Sub/a.txt", path, planned);
    EXPECT_EQ(core::ErrText(openErr), c.err);
    EXPECT_EQ(static_cast<bool>(file), c.err.empty());
    fs::remove_all(dest + "/Sub");  // a link goes, not what it points to
    fs::remove_all(tmp / "Sub.moved");
    fs::create_directory(dest + "/Sub");
    fs::create_hard_link(keep, path);
  }

  // Without a root the path is opened as it is, a link at its end refused.
  fs::remove(path);
  fs::create_symlink(outside + "/secret", path);
  EXPECT_EQ(core::ErrText(OpenPlannedFile(nullptr, "", path, std::nullopt).err),
            "open " + path + ": Too many levels of symbolic links");
  fs::remove(path);
  fs::create_hard_link(keep, path);
  auto [direct, directErr] = OpenPlannedFile(nullptr, "", path, planned);
  EXPECT_EQ(directErr, nullptr) << core::ErrText(directErr);
  // "inside" as first written, then " more" from the second row, carried along by the hard link.
  EXPECT_EQ(readAll(direct.get()), "inside more");
}

}  // namespace
}  // namespace quenta::fileutil
