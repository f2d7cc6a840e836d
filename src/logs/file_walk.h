// The folder walk of the support bundle: every entry below a folder, at any
// depth, in a fixed order, with unreadable parts passed over in silence.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace quenta::logs::detail {

// Calls fn(path, rel, st) for every entry below root that is not a folder:
// path is root joined with rel, rel the path below root with "/" between
// elements, st the entry's lstat (a symbolic link is reported as a link and
// never followed; only root itself is followed when it is one). The entries
// of each folder are taken in byte order of their names, and a folder's
// contents are walked where the folder stands in that order. A missing root,
// and entries or folders that cannot be examined or read, give nothing.
void walkFiles(const std::string& root,
               const std::function<void(const std::string& path, const std::string& rel, const struct stat& st)>& fn);

}  // namespace quenta::logs::detail
