// Tests of the path blocklist and the allowed-roots check, with links that
// lead into refused folders and ".." after links.
#include "fileutil/path_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"

namespace quenta::fileutil {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Turns the verdict on a list into text: "" when it passes, the message when it does not. One
// comparison thus checks both decision and wording.
std::string validate(const std::vector<std::string>& paths) { return core::ErrText(ValidatePaths(paths)); }

std::string validateRoots(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  return core::ErrText(ValidateAgainstAllowedRoots(paths, roots));
}

// A temporary folder with a home folder in it, named by HOME.
class ValidatePathsTest : public ::testing::Test {
 protected:
  // The members are built by now, so HOME already names the temporary home. A skip here also skips
  // the test body, whose allowed cases under dir could not pass.
  void SetUp() override {
    // The temporary folder must itself be allowed (it is under /tmp on Linux).
    if (ValidatePaths(std::vector<std::string>{dir.path()})) GTEST_SKIP() << dir.path() << " is refused itself";
  }

  // The order of these members matters: home is made inside dir, and homeEnv takes its value from
  // home. Destruction runs the other way, homeEnv first and dir last.
  TempDir dir;
  const std::string home = dir.MakeDir("home");
  ScopedEnv homeEnv{"HOME", home};
};

TEST_F(ValidatePathsTest, RefusedAndAllowedPaths) {
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      // Every blocklisted folder, at and below it; the macOS ones need not exist.
      {"/bin", true}, {"/sbin/x", true}, {"/usr/local/x", true}, {"/opt/x", true}, {"/etc/passwd", true},
      {"/var/tmp", true}, {"/dev/null", true}, {"/proc/self", true}, {"/sys/x", true}, {"/run/x", true},
      {"/boot/x", true}, {home + "/.ssh", true}, {home + "/.aws/credentials", true},
      {home + "/.config/x/y", true}, {"/private/tmp/x", true}, {"/System/Library", true},
      {"/Library/Keychains", true}, {"/Applications/x.app", true}, {"/.vol/1/2", true}, {"/cores/x", true},
      // The data volume prefix counts as the root.
      {"/System/Volumes/Data/usr/x", true},
      {"/System/Volumes/Data/Users/a", false},
      {"/System/Volumes/Data", false},
      {"/System/Volumes/Other", true},
      // Dot entries of the root folder.
      {"/.hidden", true},
      {"/a/.hidden", false},
      // Lexical ".." on parts that do not exist.
      {"/Users/a/../../etc/x", true},
      {"/usr/../Users/a", false},
      {"/", false},
      {"/.", false},
      {"/Users/a/Movies", false},
      {"/usrx/y", false},  // a prefix that is not a whole element
      {home, false},
      {home + "/.sshx", false},
      {home + "/Movies/.ssh", false},
  };
  for (const auto& c : cases) {
    // The message must repeat the path as it was given, not as resolved: "/Users/a/../../etc/x" is
    // refused because it comes to /etc/x, yet the expected text keeps the dots.
    EXPECT_EQ(validate({c.path}), c.refused ? "path is not allowed: " + c.path : "") << c.path;
  }
}

TEST_F(ValidatePathsTest, LinksAreResolvedAsOnOpen) {
  const std::string movies = dir.MakeDir("Movies");
  // The folder must exist for ".." to climb from it. Movies/up/../id_rsa then means
  // home/.ssh/id_rsa and is refused; cancelling "up/.." in the text would give Movies/id_rsa,
  // which is allowed.
  const std::string keys = dir.MakeDir("home/.ssh/keys");
  // Rows are initialised from top to bottom and make their links as they go, so order counts: the
  // second needs the "etc" link of the first, the seventh reuses Movies/up from the fifth. The
  // seventh climbs from keys through .ssh and home to dir, then enters Movies.
  const struct {
    const char* what;
    std::string path;
    bool refused;
  } cases[] = {
      {"a link to a refused folder", dir.Symlink("etc", "/etc") + "/passwd", true},
      {"an entry that does not exist yet behind such a link", dir / "etc/quenta-not-there/x", true},
      {"a dangling link into a refused folder", dir.Symlink("dangling", "/etc/quenta-not-there"), true},
      {"a link into a refused folder that does not exist here", dir.Symlink("ptmp", "/private/tmp") + "/x", true},
      // ".." after a link climbs from the link's target, not from the link.
      {"'..' after a link", dir.Symlink("Movies/up", keys) + "/../id_rsa", true},
      {"a link that stays in allowed folders", dir.Symlink("m", movies) + "/clip.mov", false},
      {"'..' after a link back to allowed ground", dir / "Movies/up/../../../Movies", false},
      {"a relative link", dir.Symlink("Movies/rel", "../home/.aws"), true},
      {"a link loop is taken as it reads", dir.Symlink("loop", dir / "loop") + "/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate({c.path}), c.refused ? "path is not allowed: " + c.path : "") << c.what;
  }
}

TEST_F(ValidatePathsTest, HomeReachedThroughALink) {
  // The credential folders are refused at their real place too.
  const std::string real = dir.MakeDir("real-home");
  const std::string linked = dir.Symlink("home-link", real);
  // Replaces the fixture's HOME, so the home folder is now named by its link while two of the
  // paths below use the real one. Neither .ssh nor .aws is created: refusal must not depend on
  // their existence.
  ScopedEnv linkedHome("HOME", linked);
  for (const std::string& path : {real + "/.ssh/id_rsa", linked + "/.ssh/id_rsa", real + "/.aws"}) {
    EXPECT_EQ(validate({path}), "path is not allowed: " + path);
  }
  EXPECT_EQ(validate({real + "/Movies"}), "");
}

TEST_F(ValidatePathsTest, WithoutAHomeFolderItsEntriesMatchNothing) {
  ScopedEnv noHome("HOME", std::nullopt);
  // Working in dir gives ".ssh/x" its purpose: if an unset HOME left the entry as a bare relative
  // ".ssh", this path would match it.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(validate({home + "/.ssh", ".ssh/x"}), "");
}

TEST_F(ValidatePathsTest, RelativePathsAgainstTheWorkingFolder) {
  dir.MakeDir("home/.ssh");
  // From here "id_rsa" comes to home/.ssh/id_rsa and "../Movies" to home/Movies, so the same
  // working folder yields one refusal and one pass.
  ScopedCwd cwd(home + "/.ssh");
  EXPECT_EQ(validate({"id_rsa"}), "path is not allowed: id_rsa");
  EXPECT_EQ(validate({"../Movies"}), "");
  EXPECT_EQ(validate({""}), "path is not allowed: ");  // the empty path names the working folder
}

TEST_F(ValidatePathsTest, ListsStopAtTheFirstRefusal) {
  EXPECT_EQ(validate({}), "");
  // /usr/b is on refused ground too, but the message names the earlier /etc/a. The allowed path in
  // front shows that a pass does not end the scan.
  EXPECT_EQ(validate({dir.path(), "/etc/a", "/usr/b"}), "path is not allowed: /etc/a");
  // The length 9 counts four characters, the NUL and four more; without it the string would stop
  // at the NUL and be plain "/tmp".
  EXPECT_EQ(validate({std::string("/tmp\0/etc", 9), "/etc"}), R"(invalid path "/tmp\x00/etc": Invalid argument)");
}

TEST(ValidateAgainstAllowedRootsTest, PathsInsideTheRoots) {
  TempDir dir;
  const std::string root = dir.MakeDir("root");
  const std::string other = dir.MakeDir("other");
  const std::string rootLink = dir.Symlink("root-link", root);
  dir.Symlink("root/out", other);
  // Holding goes by whole path elements once links are resolved. The path dir/rootx shares the
  // text of dir/root but is outside it, and root/out/new/x comes to other/new/x, outside although
  // its text begins with the root.
  const struct {
    const char* what;
    std::string path;
    std::vector<std::string> roots;
    bool held;
  } cases[] = {
      {"equal to a root", root, {root}, true},
      {"below a root", root + "/a/b.mov", {root}, true},
      {"a name that only starts like the root", root + "x", {root}, false},
      {"a sibling that shares the root's prefix", "/a/bc", {"/a/b"}, false},
      {"outside", other + "/x", {root}, false},
      {"held by the second root", other + "/x", {root, other}, true},
      {"a root with a trailing separator", root + "/x", {root + "/"}, true},
      {"a root given through a link", root + "/x", {rootLink}, true},
      {"a path given through a link", rootLink + "/x", {root}, true},
      {"'..' out of the root", root + "/../other/x", {root}, false},
      {"a link out of the root", root + "/out/x", {root}, false},
      {"an entry that does not exist yet behind a link out", root + "/out/new/x", {root}, false},
      {"the root folder holds everything", other + "/x", {"/"}, true},
      {"a root that does not exist", "/nowhere/a/b", {"/nowhere/a"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateRoots({c.path}, c.roots), c.held ? "" : "path is outside allowed directories: " + c.path)
        << c.what;
  }
}

TEST(ValidateAgainstAllowedRootsTest, ListsAndErrors) {
  TempDir dir;
  const std::string root = dir.MakeDir("root");
  ScopedCwd cwd(root);
  // An empty list of roots is an error in itself, with or without paths, while an empty list of
  // paths against a given root passes.
  EXPECT_EQ(validateRoots({}, {}), "allowedRoots must not be empty");
  EXPECT_EQ(validateRoots({root}, {}), "allowedRoots must not be empty");
  EXPECT_EQ(validateRoots({}, {root}), "");
  EXPECT_EQ(validateRoots({"a", "b/c", "."}, {"."}), "");  // both against the working folder
  EXPECT_EQ(validateRoots({"a", "../x", "/y"}, {root}), "path is outside allowed directories: ../x");
  EXPECT_EQ(validateRoots({std::string("a\0", 2)}, {root}), R"(invalid path "a\x00": Invalid argument)");
}

}  // namespace
}  // namespace quenta::fileutil
