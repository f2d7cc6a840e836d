// Group containers through libHostBridge's exported interface: a set-up
// group gives its folder, anything else (no group, a group never set up, a
// file in its place, identifiers that would leave the containers folder)
// gives null, and where the containers folder is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "host_bridge.h"
#include "support/temp_dir.h"

namespace {

using quenta::test::ScopedEnv;
using quenta::test::TempDir;

// The answer as a text, the returned copy freed with free().
std::optional<std::string> containerOf(const char* groupID) {
  const std::unique_ptr<char, decltype(&std::free)> path(CopyAppGroupContainerPath(groupID), &std::free);
  if (!path) return std::nullopt;
  return std::string(path.get());
}

TEST(GroupContainer, OnlyASetUpGroupHasAFolder) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir / "data");
  const std::string containers = dir.MakeDir("data/korvid/group-containers");
  dir.MakeDir("data/korvid/group-containers/group.com.korvid.quenta");
  dir.MakeDir("data/korvid/outside");
  dir.WriteFile("data/korvid/group-containers/group.com.korvid.file");

  struct Case {
    const char* id;
    std::optional<std::string> path;
  };
  // Every refused identifier below would otherwise name a folder that exists.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"group.com.korvid.quenta", containers + "/group.com.korvid.quenta"},
      {"group.com.korvid.never", std::nullopt},
      {"group.com.korvid.file", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../outside", std::nullopt},
      {"group.com.korvid.quenta/", std::nullopt},
      {"group.com.korvid.quenta/.", std::nullopt},
      {"/tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    EXPECT_EQ(containerOf(c.id), c.path);
  }
}

TEST(GroupContainer, WithoutAnAbsoluteDataFolderTheHomeFolderIsUsed) {
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("relative/data")}) {
    SCOPED_TRACE(xdg ? "\"" + *xdg + "\"" : "unset");
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", xdg);
    ScopedEnv home("HOME", dir / "home");
    const std::string group = dir.MakeDir("home/.local/share/korvid/group-containers/group.com.korvid.quenta");
    EXPECT_EQ(containerOf("group.com.korvid.quenta"), group);
  }
}

}  // namespace
