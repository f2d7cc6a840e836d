// The path blocklist and the two path validations.
#include "fileutil/path_validation.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "fileutil/detail/path_ops.h"

namespace quenta::fileutil {

namespace {

// On macOS the data volume is also reachable under this prefix.
constexpr std::string_view dataVolume = "/System/Volumes/Data";

// The folders no transfer may touch, built on every call (the home folder
// comes from the environment). Without a home folder its entries are bare
// relative names, which never match an absolute path.
std::vector<std::string> getPathBlocklist() {
  const char* home = std::getenv("HOME");
  const std::string_view homeDir = home == nullptr ? "" : home;
  return {
      "/bin",
      "/sbin",
      "/usr",
      "/opt",
      "/etc",
      "/var",
      "/dev",
      "/proc",
      "/sys",
      "/run",
      "/boot",
      detail::joinPath(homeDir, ".ssh"),
      detail::joinPath(homeDir, ".aws"),
      detail::joinPath(homeDir, ".config"),
      "/private",
      "/System",
      "/Library",
      "/Applications",
      "/.vol",
      "/cores",
  };
}

// The blocklist with each absolute entry also in its resolved form, so that a
// home folder reached through a link still has its credential folders
// refused under their real location.
std::vector<std::string> blockedFolders() {
  std::vector<std::string> blocked = getPathBlocklist();
  const std::size_t given = blocked.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (!blocked[i].starts_with('/')) continue;
    std::string resolved = detail::resolveLinks(blocked[i]);
    if (resolved != blocked[i]) blocked.push_back(std::move(resolved));
  }
  return blocked;
}

// True when path is folder or lies below it. An empty folder holds nothing.
bool isAtOrBelow(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  return folder.ends_with('/') || path[folder.size()] == '/';
}

// The absolute, link-resolved form of a path, or the "invalid path" error.
core::Result<std::string> canonical(const std::string& path) {
  auto [absolute, err] = detail::absolutePath(path);
  if (err) return core::Errorf("invalid path %q: %v", path, err);
  return detail::resolveLinks(absolute);
}

}  // namespace

core::Err ValidatePaths(std::span<const std::string> paths) {
  if (paths.empty()) return nullptr;
  const std::vector<std::string> blocked = blockedFolders();
  for (const std::string& path : paths) {
    auto [resolved, err] = canonical(path);
    if (err) return err;

    std::string_view normalised = resolved;
    if (normalised == dataVolume) {
      normalised = "/";
    } else if (normalised.starts_with(dataVolume) && normalised[dataVolume.size()] == '/') {
      normalised.remove_prefix(dataVolume.size());
    }
    for (const std::string& folder : blocked) {
      if (isAtOrBelow(normalised, folder)) return core::Errorf("path is not allowed: %s", path);
    }

    // A dot entry directly in the root folder.
    if (resolved.size() > 1 && resolved[1] == '.' && resolved.find('/', 1) == std::string::npos) {
      return core::Errorf("path is not allowed: %s", path);
    }
  }
  return nullptr;
}

core::Err ValidateAgainstAllowedRoots(std::span<const std::string> paths, std::span<const std::string> roots) {
  if (roots.empty()) return core::NewErr("allowedRoots must not be empty");
  std::vector<std::string> canonicalRoots;
  canonicalRoots.reserve(roots.size());
  for (const std::string& root : roots) {
    auto [absolute, err] = detail::absolutePath(root);
    // A root that cannot be made absolute stays as given; it then holds no
    // absolute path.
    canonicalRoots.push_back(err ? root : detail::resolveLinks(absolute));
  }
  for (const std::string& path : paths) {
    auto [resolved, err] = canonical(path);
    if (err) return err;
    bool held = false;
    for (const std::string& root : canonicalRoots) {
      if (isAtOrBelow(resolved, root)) {
        held = true;
        break;
      }
    }
    if (!held) return core::Errorf("path is outside allowed directories: %s", path);
  }
  return nullptr;
}

}  // namespace quenta::fileutil
