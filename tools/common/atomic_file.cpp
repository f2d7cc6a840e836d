// Atomic replacement of a small file (temporary file, write, fsync, rename)
// with a readable description of the step that failed, and whole-file reads.
#include "tools/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tools/common/unique_fd.h"

namespace quenta::tools {
namespace {

// Cuts at the last slash: "/etc/app.conf" gives "/etc". A bare name lies in the current folder,
// and "/app.conf" needs its own case because cutting at position 0 would leave an empty text.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Each of the four draws supplies eight hex digits, lowest four bits first, 32 digits in all. A
// clash needs no care here: O_EXCL detects it and the caller draws again.
std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string suffix;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = rd();
    for (int shift = 0; shift < 32; shift += 4) suffix += kHex[(v >> shift) & 0xF];
  }
  return suffix;
}

std::string failure(const std::string& path, std::string_view step, int err) {
  return "The file \"" + path + "\" could not be written (" + std::string(step) + "): " + std::strerror(err);
}

// write() may accept only part of the content, so each pass drops the bytes taken and goes on with
// the rest; an interrupted call is repeated. On false, errno still holds the cause for the
// caller's message.
bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> ReplaceFileAtomically(const std::string& path, std::string_view content) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return failure(path, "the URL names a folder", EISDIR);

  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return failure(path, "a folder is in its place", EISDIR);
  if (existed && !S_ISREG(old.st_mode)) return failure(path, "something other than a file is in its place", EINVAL);

  // An existing file's bits are set after creation (the umask would cut
  // them); a new file is created 0666 and the umask applies.
  const mode_t createMode = existed ? S_IRUSR | S_IWUSR : 0666;
  // The temporary file shares the destination's folder because rename() cannot cross file systems.
  const std::string folder = folderOf(path);
  std::string temp;
  UniqueFd fd;
  // Only a name already taken (EEXIST) earns another try, up to sixteen in all; another error ends
  // the call at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder + "/." + name + ".tmp-" + randomSuffix();
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
    if (!fd && errno != EEXIST) return failure(path, "creating a temporary file in \"" + folder + "\"", errno);
  }
  if (!fd) return failure(path, "creating a temporary file in \"" + folder + "\"", EEXIST);

  std::optional<std::string> error;
  // The first failing step sets the error and skips the later ones. The flush must precede the
  // rename, or a crash could leave the final name on incomplete content.
  if (!writeAll(fd.get(), content)) {
    error = failure(path, "writing", errno);
  } else if (existed && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
    error = failure(path, "keeping its permissions", errno);
  } else if (::fsync(fd.get()) != 0) {
    error = failure(path, "flushing to disk", errno);
  }
  // Closed by hand so that the result can be checked; an error from an earlier step is kept over
  // one from close().
  if (::close(fd.release()) != 0 && !error) error = failure(path, "closing", errno);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = failure(path, "replacing", errno);
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // Makes the rename itself durable; the new content is in place either way.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return std::nullopt;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  // Cleared first so that earlier text does not mix in. When a later read fails, the part read so
  // far stays in content.
  content.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quenta::tools
