// Application-group containers on Linux: checking the identifier and finding
// the group's folder under the user's data folder.
#include "tools/host-bridge/group_containers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quenta::hostbridge {
namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// An unset or relative variable is passed over, not treated as an error. With HOME=/home/me and no
// XDG_DATA_HOME the result is /home/me/.local/share.
std::optional<std::string> dataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); absolute(xdg)) return std::string(xdg);
  if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home) + "/.local/share";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r() returns 0 even when the user has no entry, hence the test of found. pw_dir points
  // into buf, so it is copied before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      absolute(found->pw_dir)) {
    return std::string(found->pw_dir) + "/.local/share";
  }
  return std::nullopt;
}

}  // namespace

bool IsSafeGroupIdentifier(std::string_view groupID) {
  // The explicit length 2 keeps the NUL in the set; from the plain literal only "/" would be
  // looked for.
  return !groupID.empty() && groupID != "." && groupID != ".." &&
         groupID.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::string> GroupContainerPath(std::string_view groupID) {
  // Checked before the identifier becomes part of a path, where ".." would name the folder above.
  if (!IsSafeGroupIdentifier(groupID)) return std::nullopt;
  const std::optional<std::string> data = dataFolder();
  if (!data) return std::nullopt;
  std::string path = *data + "/korvid/group-containers/" + std::string(groupID);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace quenta::hostbridge
