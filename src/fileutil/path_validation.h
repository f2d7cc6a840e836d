// Refusal of local paths a transfer must not touch: system and credential
// folders (a fixed blocklist with the user's home folder) and anything
// outside the folders the user allowed.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace quenta::fileutil {

// Checks each path in order and returns the first refusal, or null. A path is
// made absolute against the working folder and its links are resolved as the
// system resolves them on open (a part that does not exist yet is taken
// lexically); a leading "/System/Volumes/Data" counts as the root. It is
// refused when it is a blocklisted folder or lies below one ("/bin", "/sbin",
// "/usr", "/opt", "/etc", "/var", "/dev", "/proc", "/sys", "/run", "/boot",
// the home folder's ".ssh", ".aws" and ".config", "/private", "/System",
// "/Library", "/Applications", "/.vol", "/cores", also as their own links
// resolve), or when it is a dot entry of the root folder ("/.hidden").
// Errors: "invalid path %q: %v", "path is not allowed: %s" (the path as
// given).
core::Err ValidatePaths(std::span<const std::string> paths);

// Checks that each path, made absolute with its links resolved, is one of
// the roots (likewise resolved) or lies below one. Errors: "allowedRoots must
// not be empty", "invalid path %q: %v", "path is outside allowed
// directories: %s" (the first path that no root holds, as given).
core::Err ValidateAgainstAllowedRoots(std::span<const std::string> paths, std::span<const std::string> roots);

}  // namespace quenta::fileutil
