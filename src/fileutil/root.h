// Entries beneath a folder: a folder taken as a root, and every entry below
// it opened, examined, created or removed relative to it, never through a
// symbolic link and never out of it by "..". Also the identity (device and
// inode) that tells whether a path still names the file it named before.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace quenta::fileutil {

// Which file an open descriptor or a status describes.
struct FileID {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileID&) const = default;
};

FileID IdentityOf(const struct stat& st);

// An open descriptor, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now: 0, or the close's errno.
  int Close();
  // Gives the descriptor up to the caller, who closes it.
  int Release();

 private:
  int fd_ = -1;
};

// The errno behind an error of this module (0 for any other error).
int ErrnoOf(const core::Err& err);

class Root;
using RootPtr = std::shared_ptr<const Root>;

// A folder under which entries are named by paths relative to it ("a/b.mov";
// "" or "." is the folder itself). No element of such a path may be a
// symbolic link, the entry included, and ".." or a rooted path is refused.
// The links in the folder's own path are followed once, when it is taken:
// that folder is the one the user chose.
//
// Failures are "OP PATH: TEXT" with the entry's whole path; a link on the
// way is named: "open PATH: LINK is a symbolic link (links are not followed
// below ROOT)".
class Root {
 public:
  // Opens the folder at path and holds it for the life of the object: the
  // entries stay those of that folder, wherever it is moved. For a transfer
  // that holds one folder (a download's destination).
  static core::Result<RootPtr> Hold(const std::string& path);
  // Records which folder stands at path without holding it open: every
  // operation opens path again and fails when another folder (or anything
  // else) stands there now ("PATH is no longer the folder planned"). For
  // transfers that would otherwise hold many folders at once (an upload's
  // sources).
  static core::Result<RootPtr> Remember(const std::string& path);

  const std::string& Path() const { return path_; }
  // The path text of entry rel, for messages and reports.
  std::string PathOf(std::string_view rel) const;
  // The entry that path names below this folder, taken lexically: "" for the
  // folder itself. Error when the text of path is not at or below the
  // folder's ("%s is not inside %s").
  core::Result<std::string> Relative(std::string_view path) const;

  // Opens entry rel with flags (O_CLOEXEC and O_NOFOLLOW are added; mode
  // serves O_CREAT).
  core::Result<FileHandle> Open(std::string_view rel, int flags, mode_t mode = 0) const;
  // The status of entry rel itself: a link is reported as a link.
  core::Result<struct stat> Stat(std::string_view rel) const;
  // Creates entry rel as a folder with every missing folder above it (mode
  // 0777 less the umask); folders that exist are kept. A link or a file on
  // the way is refused, and nothing is created beyond it.
  core::Err MakeFolders(std::string_view rel) const;
  // Removes entry rel, which must not be a folder: a link goes, its target
  // stays.
  core::Err Remove(std::string_view rel) const;
  // Renames entry from to entry to, replacing what stands there (which must
  // not be a folder); neither is followed when it is a link.
  core::Err Rename(std::string_view from, std::string_view to) const;

  // Use Hold or Remember.
  Root(std::string path, int fd, FileID id);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

 private:
  // The folder's descriptor for one operation: the held one, or the folder
  // at path opened again and checked (owned by holder).
  core::Result<int> folder(FileHandle& holder, std::string_view rel, std::string_view op) const;
  // The folder that holds entry rel, opened beneath this one, and the
  // entry's last element.
  core::Result<int> parentOf(FileHandle& holder, std::string_view rel, std::string_view op,
                             std::string& last) const;

  const std::string path_;
  const int fd_;  // -1: remembered, not held
  const FileID id_;
};

// Opens the regular file at entry below root or, without a root, at path
// with its last element not followed. O_NOCTTY and O_NONBLOCK are added: a
// pipe or a terminal in the file's place neither holds the open nor becomes
// anything's terminal, and is refused. st, when given, receives the file's
// status. Errors: those of Root::Open, or "open PATH: TEXT"; "PATH is not a
// regular file".
core::Result<FileHandle> OpenRegularFile(const RootPtr& root, std::string_view entry, const std::string& path,
                                         int flags, mode_t mode = 0, struct stat* st = nullptr);

// OpenRegularFile for reading; when planned is given, the file open must be
// that one (the same device and inode), so that a file replaced after
// planning (by a link, a hard link or a copy) is never read. Errors: those
// of OpenRegularFile; "PATH is no longer the file planned (it was
// replaced)".
core::Result<FileHandle> OpenPlannedFile(const RootPtr& root, std::string_view entry, const std::string& path,
                                         const std::optional<FileID>& planned);

// How entries beneath a root are resolved. kernel: one openat2 call with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; walk: one openat per element with
// O_NOFOLLOW, each relative to the folder opened before it. The kernel's
// form is used where the kernel has it, the walk elsewhere.
enum class Resolution { kernel, walk };

// The form in use.
Resolution ResolutionInUse();
// Forces a form (none: the kernel's where it has it). Tests only.
void SetResolutionForTest(std::optional<Resolution> resolution);

}  // namespace quenta::fileutil
