// The folder walk: an explicit stack (no recursion, however deep the tree),
// directory listings sorted by name, and the rules for hidden entries,
// ".DS_Store", links and special files.
#include "upload/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/format.h"
#include "core/io.h"
#include "fileutil/root.h"
#include "upload/file.h"
#include "upload/folder.h"
#include "upload/path_text.h"

namespace quenta::upload {

namespace {

std::mutex& readDirMu() {
  static std::mutex mu;
  return mu;
}
ReadDirFunc& readDirHook() {
  static ReadDirFunc hook;  // guarded by readDirMu(); null: the system's listing
  return hook;
}

core::Result<std::vector<std::string>> systemReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::SysError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return core::SysError("readdir", dir, readErr);
  return names;
}

core::Result<std::vector<std::string>> readDir(const std::string& dir) {
  ReadDirFunc hook;
  {
    std::lock_guard lock(readDirMu());
    hook = readDirHook();
  }
  auto listed = hook ? hook(dir) : systemReadDir(dir);
  if (listed.ok()) std::sort(listed.value.begin(), listed.value.end());
  return listed;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

bool isHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// An entry still to visit and the folder item that holds it.
struct pending {
  std::string path;
  std::string rel;  // below the walked folder
  std::string name;
  std::string parentID;
};

}  // namespace

void SetReadDirForTest(ReadDirFunc readDir) {
  std::lock_guard lock(readDirMu());
  readDirHook() = std::move(readDir);
}

core::Result<Items> getFolderContents(const std::string& rootPath, const std::string& parentAssetID,
                                      const std::string& jobID, bool includeHidden,
                                      const SkippedItemHandler& skipped) {
  const std::string root = cleanPath(rootPath);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return core::SysError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("not a directory: %s", root);
  const std::string rootName = baseName(root);
  Items items;
  if ((!includeHidden && isHidden(rootName)) || rootName == ".DS_Store") return items;
  // Files are read below this folder, which must still be this folder then.
  auto [source, sourceErr] = fileutil::Root::Remember(root);
  if (sourceErr) return sourceErr;

  std::vector<pending> stack;
  // Lists dir (whose folder item is folderID) onto the stack, first name on
  // top; a listing error goes to skipped.
  auto list = [&](const std::string& dir, const std::string& rel, const std::string& folderID) {
    auto [names, err] = readDir(dir);
    if (err) {
      skipped(dir, std::nullopt, err);
      return;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      stack.push_back({join(dir, *it), rel.empty() ? *it : rel + "/" + *it, *it, folderID});
    }
  };

  FolderPtr top = NewFolder(rootName, root, jobID);
  top->SetParentAssetID(parentAssetID);
  items.push_back(top);
  list(root, "", top->ID());

  while (!stack.empty()) {
    const pending entry = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    if (::lstat(entry.path.c_str(), &info) != 0) {
      skipped(entry.path, std::nullopt,
              core::Errorf("Failed to read: \"%s\"\n%v", entry.path, core::SysError("lstat", entry.path, errno)));
      continue;
    }
    if (!includeHidden && isHidden(entry.name)) continue;
    if (entry.name == ".DS_Store" || S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      FolderPtr folder = NewFolder(entry.name, entry.path, jobID);
      folder->SetParentID(entry.parentID);
      items.push_back(folder);
      list(entry.path, entry.rel, folder->ID());
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      // A pipe, socket or device has no bytes to send: reading one could
      // block for ever.
      skipped(entry.path, std::nullopt, core::Errorf("Skipping upload. Not a regular file: \"%s\"", entry.path));
      continue;
    }
    FilePtr file = NewFile(entry.path, jobID, static_cast<int64_t>(info.st_size));
    file->SetParentID(entry.parentID);
    file->SetSource(source, entry.rel, fileutil::IdentityOf(info));
    items.push_back(file);
  }
  return items;
}

}  // namespace quenta::upload
