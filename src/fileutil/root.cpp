// Entries beneath a root folder: the folder held or remembered, the two
// forms of resolution (openat2, or a walk of openat calls), the naming of a
// link that stood in the way, and file identities.
#include "fileutil/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/io.h"
#include "core/printable.h"
#include "fileutil/detail/path_ops.h"

namespace quenta::fileutil {

namespace {

// An error of this module, with the errno behind it.
class pathError final : public core::ErrorValue {
 public:
  pathError(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  std::string Message() const override { return text_; }
  int Errnum() const { return errnum_; }

 private:
  const std::string text_;
  const int errnum_;
};

core::Err pathErr(std::string text, int errnum) { return std::make_shared<pathError>(std::move(text), errnum); }

// A path as errors show it: its control characters escaped, since errors
// reach log lines.
std::string shown(std::string_view path) { return core::EscapeControls(path); }

// core::SysError's text, with the errno kept.
core::Err sysErr(std::string_view op, std::string_view path, int errnum) {
  return pathErr(core::ErrText(core::SysError(op, path, errnum)), errnum);
}

using Elements = std::vector<std::string>;

// The elements of an entry's path below a root ("" and "." elements left
// out); none when the path is rooted, holds ".." or holds a NUL byte.
std::optional<Elements> elementsOf(std::string_view rel) {
  if (detail::hasNul(rel) || (!rel.empty() && rel.front() == '/')) return std::nullopt;
  Elements out;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view e = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") return std::nullopt;
    out.emplace_back(e);
  }
  return out;
}

std::string joined(const Elements& elements, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? std::string(".") : out;
}

// ---- the form of resolution ----

constexpr int kNotForced = -1;
std::atomic<int> forcedResolution{kNotForced};

// One harmless call tells whether the kernel has openat2: ENOSYS where it
// has not, EPERM where a system-call filter refuses calls it does not know.
// Any failure chooses the walk, which is right everywhere.
Resolution probe() {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd < 0) return Resolution::walk;
  ::close(static_cast<int>(fd));
  return Resolution::kernel;
}

int openRetrying(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The first count elements below dir, one openat each; every folder on the
// way is opened with O_NOFOLLOW before the next element is looked up in it,
// so a link swapped in at any step is met, never followed.
FileHandle walkOpen(int dir, const Elements& elements, std::size_t count, int flags, mode_t mode, int& errnum) {
  FileHandle above;
  int at = dir;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const int fd = openRetrying(at, elements[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      errnum = errno;
      return {};
    }
    above = FileHandle(fd);
    at = fd;
  }
  const char* last = count == 0 ? "." : elements[count - 1].c_str();
  const int fd = openRetrying(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) errnum = errno;
  return FileHandle(fd);
}

// The same in one call. RESOLVE_BENEATH refuses any step out of dir,
// RESOLVE_NO_SYMLINKS any link, the last element included. EAGAIN (a
// rename raced the lookup) is tried again.
FileHandle kernelOpen(int dir, const Elements& elements, std::size_t count, int flags, mode_t mode, int& errnum,
                      bool& unsupported) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel = joined(elements, count);
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return FileHandle(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    errnum = errno;
    unsupported = errno == ENOSYS;
    return {};
  }
}

FileHandle openBelow(int dir, const Elements& elements, std::size_t count, int flags, mode_t mode, int& errnum) {
  if (ResolutionInUse() == Resolution::kernel) {
    bool unsupported = false;
    FileHandle fh = kernelOpen(dir, elements, count, flags, mode, errnum, unsupported);
    if (!unsupported) return fh;
  }
  return walkOpen(dir, elements, count, flags, mode, errnum);
}

// The index of the first of the first count elements that is a symbolic
// link, looked at element by element; none when none is (or the way is
// broken before one).
std::optional<std::size_t> firstLink(int dir, const Elements& elements, std::size_t count) {
  FileHandle above;
  int at = dir;
  for (std::size_t i = 0; i < count; ++i) {
    struct stat st {};
    if (::fstatat(at, elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return i;
    if (i + 1 == count) break;
    const int fd = openRetrying(at, elements[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    above = FileHandle(fd);
    at = fd;
  }
  return std::nullopt;
}

}  // namespace

// ---- identities and handles ----

FileID IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileHandle::Release() { return std::exchange(fd_, -1); }

int FileHandle::Close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int ErrnoOf(const core::Err& err) {
  const auto* e = core::As<pathError>(err);
  return e == nullptr ? 0 : e->Errnum();
}

// ---- the form of resolution ----

Resolution ResolutionInUse() {
  const int forced = forcedResolution.load();
  if (forced != kNotForced) return static_cast<Resolution>(forced);
  static const Resolution probed = probe();
  return probed;
}

void SetResolutionForTest(std::optional<Resolution> resolution) {
  forcedResolution.store(resolution ? static_cast<int>(*resolution) : kNotForced);
}

// ---- the root ----

namespace {

// The folder at path, opened for use as a root, with its identity.
core::Result<std::pair<FileHandle, FileID>> openFolder(const std::string& path, std::string_view op) {
  if (detail::hasNul(path)) return sysErr(op, path, EINVAL);
  FileHandle fh(openRetrying(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fh) return sysErr(op, path, errno);
  struct stat st {};
  if (::fstat(fh.get(), &st) != 0) return sysErr("stat", path, errno);
  return std::make_pair(std::move(fh), IdentityOf(st));
}

}  // namespace

Root::Root(std::string path, int fd, FileID id) : path_(std::move(path)), fd_(fd), id_(id) {}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<RootPtr> Root::Hold(const std::string& path) {
  auto [opened, err] = openFolder(path, "open");
  if (err) return err;
  // The root owns the descriptor from here on.
  return RootPtr(std::make_shared<Root>(path, opened.first.Release(), opened.second));
}

core::Result<RootPtr> Root::Remember(const std::string& path) {
  auto [opened, err] = openFolder(path, "open");
  if (err) return err;
  return RootPtr(std::make_shared<Root>(path, -1, opened.second));
}

std::string Root::PathOf(std::string_view rel) const { return detail::joinPath(path_, rel); }

core::Result<std::string> Root::Relative(std::string_view path) const {
  const std::optional<std::string> rel =
      detail::hasNul(path) ? std::nullopt : detail::relPath(path_, path);
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return core::Errorf("%s is not inside %s", shown(path), shown(path_));
  }
  return *rel == "." ? std::string() : *rel;
}

core::Result<int> Root::folder(FileHandle& holder, std::string_view rel, std::string_view op) const {
  if (fd_ >= 0) return fd_;
  auto [opened, err] = openFolder(path_, op);
  if (err) return err;
  if (opened.second != id_) {
    return pathErr(
        core::Sprintf("%s %s: %s is no longer the folder planned", op, shown(PathOf(rel)), shown(path_)), ESTALE);
  }
  holder = std::move(opened.first);
  return holder.get();
}

namespace {

// The failure of op on entry rel after the system said errnum: a link on
// the way is named, as the reason that matters.
core::Err failure(const Root& root, int dir, std::string_view op, std::string_view rel, const Elements& elements,
                  std::size_t count, int errnum) {
  if (errnum == ELOOP || errnum == ENOTDIR || errnum == EXDEV) {
    if (const std::optional<std::size_t> link = firstLink(dir, elements, count)) {
      return pathErr(core::Sprintf("%s %s: %s is a symbolic link (links are not followed below %s)", op,
                                   shown(root.PathOf(rel)), shown(root.PathOf(joined(elements, *link + 1))),
                                   shown(root.Path())),
                     ELOOP);
    }
  }
  return sysErr(op, root.PathOf(rel), errnum);
}

core::Err notBelow(const Root& root, std::string_view op, std::string_view rel) {
  const std::string named = !rel.empty() && rel.front() == '/' ? std::string(rel) : root.PathOf(rel);
  return pathErr(core::Sprintf("%s %s: not a path below %s", op, shown(named), shown(root.Path())), EINVAL);
}

}  // namespace

core::Result<int> Root::parentOf(FileHandle& holder, std::string_view rel, std::string_view op,
                                 std::string& last) const {
  const std::optional<Elements> elements = elementsOf(rel);
  if (!elements) return notBelow(*this, op, rel);
  if (elements->empty()) return sysErr(op, PathOf(rel), EISDIR);
  FileHandle rootHolder;
  auto [dir, err] = folder(rootHolder, rel, op);
  if (err) return err;
  last = elements->back();
  const std::size_t count = elements->size() - 1;
  if (count == 0) {
    holder = std::move(rootHolder);
    return dir;
  }
  int errnum = 0;
  holder = openBelow(dir, *elements, count, O_PATH | O_DIRECTORY, 0, errnum);
  if (!holder) return failure(*this, dir, op, rel, *elements, count, errnum);
  return holder.get();
}

core::Result<FileHandle> Root::Open(std::string_view rel, int flags, mode_t mode) const {
  const std::optional<Elements> elements = elementsOf(rel);
  if (!elements) return notBelow(*this, "open", rel);
  FileHandle rootHolder;
  auto [dir, err] = folder(rootHolder, rel, "open");
  if (err) return err;
  int errnum = 0;
  FileHandle fh = openBelow(dir, *elements, elements->size(), flags, mode, errnum);
  if (!fh) return failure(*this, dir, "open", rel, *elements, elements->size(), errnum);
  return fh;
}

core::Result<struct stat> Root::Stat(std::string_view rel) const {
  struct stat st {};
  const std::optional<Elements> elements = elementsOf(rel);
  if (elements && elements->empty()) {
    FileHandle rootHolder;
    auto [dir, err] = folder(rootHolder, rel, "lstat");
    if (err) return err;
    if (::fstat(dir, &st) != 0) return sysErr("lstat", path_, errno);
    return st;
  }
  FileHandle holder;
  std::string last;
  auto [parent, err] = parentOf(holder, rel, "lstat", last);
  if (err) return err;
  if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", PathOf(rel), errno);
  return st;
}

core::Err Root::MakeFolders(std::string_view rel) const {
  const std::optional<Elements> elements = elementsOf(rel);
  if (!elements) return notBelow(*this, "mkdir", rel);
  FileHandle rootHolder;
  auto [dir, err] = folder(rootHolder, rel, "mkdir");
  if (err) return err;
  // One element at a time in both forms: each folder is created in the
  // folder opened before it, then opened itself without following a link.
  FileHandle above;
  int at = dir;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const char* name = (*elements)[i].c_str();
    if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) {
      return sysErr("mkdir", PathOf(joined(*elements, i + 1)), errno);
    }
    const int fd = openRetrying(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return failure(*this, dir, "mkdir", rel, *elements, i + 1, errno);
    above = FileHandle(fd);
    at = fd;
  }
  return nullptr;
}

core::Err Root::Remove(std::string_view rel) const {
  FileHandle holder;
  std::string last;
  auto [parent, err] = parentOf(holder, rel, "remove", last);
  if (err) return err;
  if (::unlinkat(parent, last.c_str(), 0) != 0) return sysErr("remove", PathOf(rel), errno);
  return nullptr;
}

core::Err Root::Rename(std::string_view from, std::string_view to) const {
  FileHandle fromHolder, toHolder;
  std::string fromLast, toLast;
  auto [fromParent, fromErr] = parentOf(fromHolder, from, "rename", fromLast);
  if (fromErr) return fromErr;
  auto [toParent, toErr] = parentOf(toHolder, to, "rename", toLast);
  if (toErr) return toErr;
  if (::renameat(fromParent, fromLast.c_str(), toParent, toLast.c_str()) != 0) {
    return sysErr("rename", PathOf(from), errno);
  }
  return nullptr;
}

// ---- planned files ----

core::Result<FileHandle> OpenRegularFile(const RootPtr& root, std::string_view entry, const std::string& path,
                                         int flags, mode_t mode, struct stat* st) {
  flags |= O_NOCTTY | O_NONBLOCK;
  FileHandle fh;
  if (root) {
    auto [opened, err] = root->Open(entry, flags, mode);
    if (err) return err;
    fh = std::move(opened);
  } else {
    if (detail::hasNul(path)) return sysErr("open", path, EINVAL);
    fh = FileHandle(openRetrying(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fh) return sysErr("open", path, errno);
  }
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::fstat(fh.get(), st) != 0) return sysErr("stat", path, errno);
  if (!S_ISREG(st->st_mode)) return pathErr(core::Sprintf("%s is not a regular file", shown(path)), EINVAL);
  return fh;
}

core::Result<FileHandle> OpenPlannedFile(const RootPtr& root, std::string_view entry, const std::string& path,
                                         const std::optional<FileID>& planned) {
  struct stat st {};
  auto [fh, err] = OpenRegularFile(root, entry, path, O_RDONLY, 0, &st);
  if (err) return err;
  if (planned && IdentityOf(st) != *planned) {
    return pathErr(core::Sprintf("%s is no longer the file planned (it was replaced)", shown(path)), ESTALE);
  }
  return std::move(fh);
}

}  // namespace quenta::fileutil
