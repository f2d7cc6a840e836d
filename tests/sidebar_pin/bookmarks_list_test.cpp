// The bookmarks-file list under the sidebar manager: the file's mode and
// links survive a rewrite, no temporary file is left, concurrent runs lose
// no entry, a list that cannot be opened is skipped, and a display name that
// would break a line is never written.
#include "tools/sidebar-pin/bookmarks_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "tools/sidebar-pin/sidebar_manager.h"

namespace quenta::sidebar {
namespace {

namespace fs = std::filesystem;

// Drives SidebarManager and BookmarksList against real files in a temporary folder and reads the
// files back byte for byte. Calls through the manager find that folder by XDG_CONFIG_HOME and
// change two lists, bookmarks and korvid-favorite-volumes, while a BookmarksList opened by path
// works on one file alone. Checking the full set of names in a folder, not just the expected ones,
// is what makes a leftover file fail a test.
std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// FromPath gives an empty optional for an empty path or one with a NUL in it, and that must not be
// dereferenced, so pass plain non-empty paths here.
FileURL urlOf(const std::string& path) { return *FileURL::FromPath(path); }

// The order of the members matters: each path is built from dir_, and config_ comes last so that
// it is destroyed while the folder still exists.
class BookmarksListTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  const std::string folder_ = dir_.MakeDir("config/gtk-3.0");
  const std::string bookmarks_ = folder_ + "/bookmarks";
  const std::string volumes_ = folder_ + "/korvid-favorite-volumes";
  test::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
};

TEST_F(BookmarksListTest, RewriteKeepsTheModeAndLeavesNoTemporaryFile) {
  dir_.WriteFile("config/gtk-3.0/bookmarks", "file:///srv/a A\n");
  // 0640 is neither the 0644 that the usual umask of 022 gives a new file nor the 0600 of mkstemp,
  // so a replacement file that did not take over the old mode would show.
  ASSERT_EQ(::chmod(bookmarks_.c_str(), 0640), 0);

  SidebarManager::add("B", urlOf("/srv/b"));
  SidebarManager::remove("A");

  EXPECT_EQ(test::ReadFile(bookmarks_), "file:///srv/b B\n");
  struct stat st {};
  ASSERT_EQ(::stat(bookmarks_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  // The two lock files stay behind and are part of the expected set; any further name would be a
  // leftover of the rewrite.
  EXPECT_EQ(entriesOf(folder_), (std::set<std::string>{"bookmarks", ".bookmarks.lock", "korvid-favorite-volumes",
                                                        ".korvid-favorite-volumes.lock"}));
}

TEST_F(BookmarksListTest, ASymlinkedFileKeepsItsLinkAndItsTargetChanges) {
  const std::string target = dir_.WriteFile("dotfiles/bookmarks", "file:///srv/a A\n");
  dir_.Symlink("config/gtk-3.0/bookmarks", target);

  SidebarManager::add("B", urlOf("/srv/b"));

  // Renaming a new file onto the link's own path would turn the link into a regular file, so the
  // rewrite has to act on the target.
  EXPECT_TRUE(fs::is_symlink(bookmarks_));
  EXPECT_EQ(test::ReadFile(target), "file:///srv/a A\nfile:///srv/b B\n");
  // Neither a lock nor a temporary file may remain beside the target.
  EXPECT_EQ(entriesOf(dir_ / "dotfiles"), std::set<std::string>{"bookmarks"});
}

TEST_F(BookmarksListTest, ConcurrentRunsLoseNoEntry) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Names run from 0-0 to 3-19 and never repeat, so two runs that overwrite each other's
        // work show up as a missing line.
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        SidebarManager::add(name, urlOf("/srv/" + name));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (const std::string& file : {bookmarks_, volumes_}) {
    SCOPED_TRACE(file);
    // The threads interleave in no fixed order, so lines are compared without regard to order; a
    // multiset still counts duplicates. Each file must hold 4 * 20 = 80 lines.
    std::multiset<std::string> lines;
    std::istringstream in(test::ReadFile(file));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        expected.insert("file:///srv/" + name + " " + name);
      }
    }
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(BookmarksListTest, AListThatCannotBeOpenedIsSkipped) {
  dir_.MakeDir("config/gtk-3.0/bookmarks");  // a folder where the file belongs

  SidebarManager::add("Korvid", urlOf("/srv/m"));
  // The failure to open bookmarks must not keep the manager from updating the other list.
  EXPECT_EQ(test::ReadFile(volumes_), "file:///srv/m Korvid\n");
  SidebarManager::remove("Korvid");
  EXPECT_EQ(test::ReadFile(volumes_), "");

  EXPECT_TRUE(fs::is_directory(bookmarks_));
  EXPECT_TRUE(fs::is_empty(bookmarks_));
}

TEST_F(BookmarksListTest, TheListRefusesNamesThatWouldBreakALine) {
  dir_.WriteFile("config/gtk-3.0/bookmarks", "file:///srv/a A\n");
  const std::unique_ptr<BookmarksList> list = BookmarksList::Open(bookmarks_);
  ASSERT_TRUE(list);
  // Written out, the first name would end its own line at "X" and add a second entry for /etc. The
  // last name needs its explicit length of 3, since a plain literal would stop at the NUL.
  for (const std::string_view name : {std::string_view("X\nfile:///etc Etc"), std::string_view("X\r"),
                                      std::string_view("X\0Y", 3)}) {
    EXPECT_FALSE(list->insertItemLast(name, urlOf("/srv/x")));
  }
  EXPECT_EQ(test::ReadFile(bookmarks_), "file:///srv/a A\n");
  // The snapshot can be empty-handed, so it is tested before the next line dereferences it.
  ASSERT_TRUE(list->copySnapshot());
  EXPECT_EQ(list->copySnapshot()->size(), 1U);
}

TEST_F(BookmarksListTest, AnItemIsRemovedOnlyOnce) {
  dir_.WriteFile("config/gtk-3.0/bookmarks", "file:///srv/a A\nfile:///srv/b\n");
  const std::unique_ptr<BookmarksList> list = BookmarksList::Open(bookmarks_);
  ASSERT_TRUE(list);
  // The items are copied out of the snapshot, so items[0] is still usable after the list has
  // dropped it.
  const std::vector<ListItem> items = *list->copySnapshot();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].displayName, "A");
  // A line without a blank after its URL has no name at all, which differs from an empty one.
  EXPECT_EQ(items[1].displayName, std::nullopt);

  EXPECT_TRUE(list->removeItem(items[0]));
  // The item is stale by now: removal reports false and leaves the entry for /srv/b alone.
  EXPECT_FALSE(list->removeItem(items[0]));
  EXPECT_EQ(test::ReadFile(bookmarks_), "file:///srv/b\n");
}

}  // namespace
}  // namespace quenta::sidebar
