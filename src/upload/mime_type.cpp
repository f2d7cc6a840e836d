// Content-based type detection: one libmagic handle for the process, loaded
// once with the system's database and used by one caller at a time (a handle
// is not safe to share between threads).
#include "upload/mime_type.h"

#include <magic.h>

#include <mutex>

namespace quenta::upload {

namespace {

class detector {
 public:
  detector() : cookie_(::magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR)) {
    if (cookie_ != nullptr && ::magic_load(cookie_, nullptr) != 0) {
      ::magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~detector() {
    if (cookie_ != nullptr) ::magic_close(cookie_);
  }
  detector(const detector&) = delete;
  detector& operator=(const detector&) = delete;

  std::string detect(const std::string& path) {
    std::lock_guard lock(mu_);
    if (cookie_ == nullptr) return std::string(kDefaultMimeType);
    const char* type = ::magic_file(cookie_, path.c_str());
    // A type without a "/" is not a standard name (libmagic's own words for
    // what it could not open).
    if (type == nullptr || std::string_view(type).find('/') == std::string_view::npos) {
      return std::string(kDefaultMimeType);
    }
    return type;
  }

 private:
  std::mutex mu_;          // guards cookie_ and its use
  ::magic_t cookie_;       // null when the database could not be loaded
};

}  // namespace

std::string DetectMimeType(const std::string& path) {
  static detector* d = new detector();  // never destroyed: tasks may detect while the process exits
  return d->detect(path);
}

}  // namespace quenta::upload
