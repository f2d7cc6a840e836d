// Sidebar file URLs: absolute and relative paths, folding of "." and "..",
// and percent-encoding of every byte that could break a bookmarks line or
// be read as URL syntax.
#include "tools/sidebar-pin/file_url.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenta::sidebar {
namespace {

// Feeds paths to FileURL::FromPath and compares what comes out, with an empty optional standing
// for refusal. Both tables share this type but read its second field differently: as the whole
// encoded URL for absolute paths, and as the unencoded rest after the current folder for relative
// ones.
struct UrlCase {
  const char* path;
  const char* url;
};

TEST(SidebarFileURL, EncodesAbsolutePaths) {
  // In "//srv/./media/../clips//day/" the empty and "." segments vanish, ".." takes back media and
  // the final slash goes, leaving /srv/clips/day; ".." at the root stays at the root. Bytes above
  // ASCII are encoded one by one, C3 A9 as %C3%A9.
  const UrlCase cases[] = {
      {"/srv/media", "file:///srv/media"},
      {"/", "file:///"},
      {"/srv/My Trip", "file:///srv/My%20Trip"},
      {"/srv/a\nb\rc", "file:///srv/a%0Ab%0Dc"},
      {"/srv/100%", "file:///srv/100%25"},
      {"/srv/a#b?c", "file:///srv/a%23b%3Fc"},
      {"/srv/Caf\xC3\xA9", "file:///srv/Caf%C3%A9"},
      {"/srv/A-z_0.9~", "file:///srv/A-z_0.9~"},
      {"/srv/a+b=c&d:e@f", "file:///srv/a%2Bb%3Dc%26d%3Ae%40f"},
      {"//srv/./media/../clips//day/", "file:///srv/clips/day"},
      {"/../..", "file:///"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<FileURL> url = FileURL::FromPath(c.path);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->string(), c.url);
  }
}

TEST(SidebarFileURL, TakesRelativePathsFromTheCurrentFolder) {
  test::TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder still exists.
  test::ScopedCwd cwd(dir.path());
  const UrlCase cases[] = {
      {"Media", "/Media"},
      {"./Media/Day 1", "/Media/Day 1"},
      {"Media/../Clips/", "/Clips"},
      {".", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<FileURL> url = FileURL::FromPath(c.path);
    ASSERT_TRUE(url.has_value());
    // path() is not encoded, so "Day 1" keeps its blank, and "." gives the folder itself with no
    // slash added.
    EXPECT_EQ(url->path(), dir.path() + c.url);
  }
}

TEST(SidebarFileURL, RefusesPathsThatNameNothing) {
  EXPECT_FALSE(FileURL::FromPath(""));
  // The length of 8 counts the six characters of /srv/a, the NUL and the b; without it the view
  // would end at the NUL and name a valid path.
  EXPECT_FALSE(FileURL::FromPath(std::string_view("/srv/a\0b", 8)));
}

}  // namespace
}  // namespace quenta::sidebar
