// The SidebarPin program run for real against lists in a temporary
// configuration folder: which command lines change which list and how, that
// it always exits with 0 and prints nothing, and where the lists are looked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "run_program.h"
#include "support/temp_dir.h"

namespace quenta::sidebar {
namespace {

namespace fs = std::filesystem;

// "{work}" in a case stands for the folder the program runs in.
std::string expand(std::string text, const std::string& work) {
  // The search resumes behind the inserted text, so a folder name that itself held "{work}" could
  // not loop forever. With work "/t/w", "{work}/a" becomes "/t/w/a" and the next search starts at
  // 4.
  for (size_t at = text.find("{work}"); at != std::string::npos; at = text.find("{work}", at + work.size())) {
    text.replace(at, 6, work);
  }
  return text;
}

// Keeps a missing file apart from an empty one: removing the last entry leaves "", while a list
// that was never there stays absent.
std::optional<std::string> readIfPresent(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return test::ReadFile(path);
}

// A file replaced by a rename gets another inode, and one written in place gets another
// modification time, so the pair reveals either kind of rewrite.
struct FileId {
  ino_t inode = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns give 2000000005. Whole
  // seconds would miss a rewrite made right after the setup.
  return FileId{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// None for a list file means "absent".
struct ProgramCase {
  // Becomes the last part of the test's name, for which GoogleTest accepts only letters, digits
  // and underscores, without duplicates.
  const char* name;
  std::vector<std::string> args;  // after the program name
  // "items" is the bookmarks file and "volumes" is korvid-favorite-volumes, here and in the fields
  // below.
  std::optional<std::string> itemsBefore;
  std::optional<std::string> volumesBefore;
  std::optional<std::string> itemsAfter;
  std::optional<std::string> volumesAfter;
};

// One entry with a name and one without. These strings have to be defined above kCases, which
// copies them while it is initialized, and initialization follows the order of definition.
const std::string kItems = "file:///home/ann/Documents Documents\nfile:///srv/media\n";
// The folder is not known until a test runs, so the placeholder stays in the text and is expanded
// there. The line break at the end lets cases join entries with a plus sign.
const std::string kPinned = "file://{work}/Media Korvid\n";

// An entry's name is everything after the blank that follows the URL, compared byte for byte, so
// "Korvid " with a trailing blank is not "Korvid". For the path "/srv/My Trip\n#1 100%" the blanks
// become %20, the line break %0A, "#" %23 and "%" %25. RemoveTakesEveryEntryOfTheName drops the
// first and last entries but keeps the empty line between them, and leaves the second list empty
// instead of deleting it.
const ProgramCase kCases[] = {
    // add
    {"AddAppendsToBothLists", {"add", "Korvid", "{work}/Media"}, kItems, std::nullopt, kItems + kPinned, kPinned},
    {"AddCreatesMissingLists", {"add", "Korvid", "{work}/Media"}, std::nullopt, std::nullopt, kPinned, kPinned},
    {"SecondAddAddsSecondEntry", {"add", "Korvid", "{work}/Media"}, kPinned, kPinned, kPinned + kPinned,
     kPinned + kPinned},
    {"AddTakesRelativePathFromCurrentFolder", {"add", "Korvid", "Media/Day 1"}, std::nullopt, std::nullopt,
     "file://{work}/Media/Day%201 Korvid\n", "file://{work}/Media/Day%201 Korvid\n"},
    {"AddFoldsDotSegments", {"add", "Korvid", "./Media/../Clips/"}, std::nullopt, std::nullopt,
     "file://{work}/Clips Korvid\n", "file://{work}/Clips Korvid\n"},
    {"AddEncodesThePath", {"add", "Trip", "/srv/My Trip\n#1 100%"}, std::nullopt, std::nullopt,
     "file:///srv/My%20Trip%0A%231%20100%25 Trip\n", "file:///srv/My%20Trip%0A%231%20100%25 Trip\n"},
    {"AddKeepsBlanksInTheName", {"add", "Korvid Media", "/srv/m"}, std::nullopt, std::nullopt,
     "file:///srv/m Korvid Media\n", "file:///srv/m Korvid Media\n"},
    {"AddStartsANewLineAfterAnUnfinishedOne", {"add", "K", "/srv/m"}, "file:///srv/a A", std::nullopt,
     "file:///srv/a A\nfile:///srv/m K\n", "file:///srv/m K\n"},
    {"AddWithoutPathDoesNothing", {"add", "Korvid"}, kItems, std::nullopt, kItems, std::nullopt},
    {"AddWithExtraArgumentDoesNothing", {"add", "Korvid", "/srv/m", "extra"}, kItems, std::nullopt, kItems,
     std::nullopt},
    {"AddWithLineBreakInNameDoesNothing", {"add", "Evil\nfile:///etc Etc", "/srv/m"}, kItems, std::nullopt, kItems,
     std::nullopt},
    {"AddWithCarriageReturnInNameDoesNothing", {"add", "Evil\r", "/srv/m"}, kItems, std::nullopt, kItems,
     std::nullopt},
    // remove
    {"RemoveOfAbsentNameChangesNothing", {"remove", "Korvid"}, kItems, "file:///srv/x Other\n", kItems,
     "file:///srv/x Other\n"},
    {"RemoveTakesEveryEntryOfTheName", {"remove", "Korvid"},
     "file:///a Korvid\nfile:///b\nfile:///c Other\n\nfile:///d Korvid\n", "file:///a Korvid\nfile:///e Korvid\n",
     "file:///b\nfile:///c Other\n\n", ""},
    {"RemoveComparesNamesExactly", {"remove", "Korvid"}, "file:///a korvid\nfile:///b Korvid \nfile:///c Korvid\n",
     std::nullopt, "file:///a korvid\nfile:///b Korvid \n", std::nullopt},
    {"RemoveMatchesNamesWithBlanks", {"remove", "Korvid Media"}, "file:///a Korvid Media\nfile:///b Korvid\n",
     std::nullopt, "file:///b Korvid\n", std::nullopt},
    {"RemoveIgnoresFurtherArguments", {"remove", "Korvid", "extra", "more"}, "file:///a Korvid\nfile:///b B\n",
     "file:///a Korvid\n", "file:///b B\n", ""},
    {"RemoveWithCarriageReturnInNameDoesNothing", {"remove", "Korvid\r"}, "file:///a Korvid\r\n", std::nullopt,
     "file:///a Korvid\r\n", std::nullopt},
    // other command lines
    {"CapitalAddDoesNothing", {"Add", "Korvid", "/srv/m"}, kItems, std::nullopt, kItems, std::nullopt},
    {"CapitalRemoveDoesNothing", {"Remove", "Korvid"}, kPinned, kPinned, kPinned, kPinned},
    {"UnknownWordDoesNothing", {"pin", "Korvid", "/srv/m"}, kItems, std::nullopt, kItems, std::nullopt},
    {"CommandWithoutNameDoesNothing", {"remove"}, kPinned, std::nullopt, kPinned, std::nullopt},
    {"NoArgumentsDoNothing", {}, kItems, std::nullopt, kItems, std::nullopt},
};

// Only the working folder is created here. The lists' folder is left to the setup of each case, so
// AddCreatesMissingLists starts without either file.
class SidebarPinProgram : public ::testing::TestWithParam<ProgramCase> {
 protected:
  test::TempDir dir_;
  const std::string work_ = dir_.MakeDir("work");
  const std::string items_ = dir_ / "config/gtk-3.0/bookmarks";
  const std::string volumes_ = dir_ / "config/gtk-3.0/korvid-favorite-volumes";
};

TEST_P(SidebarPinProgram, ChangesTheListsAsTheCommandSays) {
  const ProgramCase& c = GetParam();
  if (c.itemsBefore) dir_.WriteFile("config/gtk-3.0/bookmarks", expand(*c.itemsBefore, work_));
  if (c.volumesBefore) dir_.WriteFile("config/gtk-3.0/korvid-favorite-volumes", expand(*c.volumesBefore, work_));
  // Taken after the setup has written the lists and before the program runs; any earlier and the
  // setup's own writes would count as changes.
  const std::optional<FileId> itemsId = idOf(items_);
  const std::optional<FileId> volumesId = idOf(volumes_);

  // The program's path is argument 0, so NoArgumentsDoNothing runs with this element alone.
  std::vector<std::string> args = {SIDEBAR_PIN_PATH_FOR_TESTS};
  for (const std::string& a : c.args) args.push_back(expand(a, work_));
  // The program sees just these two variables, which keeps it away from the real configuration of
  // whoever runs the tests.
  const test::ProgramRun run =
      test::RunProgram(args, {"XDG_CONFIG_HOME=" + (dir_ / "config"), "HOME=" + (dir_ / "home")}, work_);

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  // An absent text stays absent instead of being expanded, so a list that should not exist is
  // compared as missing and not as empty.
  const auto expected = [&](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(expand(*text, work_)) : std::nullopt;
  };
  EXPECT_EQ(readIfPresent(items_), expected(c.itemsAfter));
  EXPECT_EQ(readIfPresent(volumes_), expected(c.volumesAfter));
  // A list whose content stays the same is not rewritten either.
  if (c.itemsBefore == c.itemsAfter) {
    // The unexpanded texts can decide this, since equal texts expand equally. A list absent both
    // before and after has two empty ids, which compare equal.
    EXPECT_EQ(idOf(items_), itemsId);
  }
  if (c.volumesBefore == c.volumesAfter) {
    EXPECT_EQ(idOf(volumes_), volumesId);
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SidebarPinProgram, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProgramCase>& p) { return p.param.name; });

// Without an absolute XDG_CONFIG_HOME the lists live in the home folder's
// .config.
TEST(SidebarPinProgramLocation, FallsBackToTheHomeFolder) {
  // Unset, empty and relative: none of the three names an absolute folder, so all must end in the
  // same place.
  const std::vector<std::vector<std::string>> environments = {
      {},
      {"XDG_CONFIG_HOME="},
      {"XDG_CONFIG_HOME=relative/config"},
  };
  for (const std::vector<std::string>& extra : environments) {
    SCOPED_TRACE(extra.empty() ? "unset" : extra.front());
    // Each round needs its own folder; in a shared one the second add would append to the first
    // and the lists would hold two lines.
    test::TempDir dir;
    std::vector<std::string> env = extra;
    env.push_back("HOME=" + (dir / "home"));
    const test::ProgramRun run =
        test::RunProgram({SIDEBAR_PIN_PATH_FOR_TESTS, "add", "Korvid", "/srv/m"}, env, dir.MakeDir("work"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(test::ReadFile(dir / "home/.config/gtk-3.0/bookmarks"), "file:///srv/m Korvid\n");
    EXPECT_EQ(test::ReadFile(dir / "home/.config/gtk-3.0/korvid-favorite-volumes"), "file:///srv/m Korvid\n");
    // A relative value that was honoured would resolve against the program's working folder and
    // create work/relative/config there.
    EXPECT_FALSE(fs::exists(dir / "work/relative"));
  }
}

}  // namespace
}  // namespace quenta::sidebar
