// The Linux face of the sidebar lists: their files under the user's
// configuration folder, and opening them as bookmarks lists.
#include "tools/sidebar-pin/list_location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tools/sidebar-pin/bookmarks_list.h"

namespace quenta::sidebar {
namespace {

// Finds the file behind each sidebar list and opens it. CreateSharedFileList relies on ListPath,
// which builds on configFolder and, failing an absolute XDG_CONFIG_HOME, on homeFolder; a missing
// folder travels up as nullopt and ends as a null list.
bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

std::optional<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // The pw_dir text lives in buf and is copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      absolute(found->pw_dir)) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> configFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) return std::string(xdg);
  const std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace

std::optional<std::string> ListPath(ListKind kind) {
  const std::optional<std::string> config = configFolder();
  if (!config) return std::nullopt;
  const char* name = kind == ListKind::kFavoriteItems ? "bookmarks" : "korvid-favorite-volumes";
  return *config + "/gtk-3.0/" + name;
}

std::unique_ptr<SharedFileList> CreateSharedFileList(ListKind kind) {
  const std::optional<std::string> path = ListPath(kind);
  if (!path) return nullptr;
  // Open waits for the list's lock, so this call can block while another run holds the same list.
  return BookmarksList::Open(*path);
}

}  // namespace quenta::sidebar
