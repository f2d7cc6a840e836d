// The archive on a descriptor: a libzip source that writes through a small
// buffer, and file entries that open their file only while libzip reads it.
#include "logs/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/format.h"

namespace quenta::logs::detail {

// libzip calls the sink to write a new archive: small header pieces, the
// compressed data, and seeks back to complete each local header.
struct ZipWriter::Sink {
  explicit Sink(int descriptor) : fd(descriptor) { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int fd;
  std::array<char, 4096> buffer{};
  std::size_t used = 0;  // bytes of buffer not yet written
  off_t offset = 0;      // file offset of buffer[0]
  zip_error_t error;

  zip_int64_t fail(int zipCode, int sysCode) {
    zip_error_set(&error, zipCode, sysCode);
    return -1;
  }

  bool flush() {
    std::size_t done = 0;
    while (done < used) {
      const ssize_t n = ::pwrite(fd, buffer.data() + done, used - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        zip_error_set(&error, ZIP_ER_WRITE, n < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    offset += static_cast<off_t>(used);
    used = 0;
    return true;
  }

  zip_int64_t write(const char* data, zip_uint64_t len) {
    zip_uint64_t left = len;
    while (left > 0) {
      if (used == buffer.size() && !flush()) return -1;
      const std::size_t n = std::min<std::size_t>(left, buffer.size() - used);
      std::memcpy(buffer.data() + used, data, n);
      used += n;
      data += n;
      left -= n;
    }
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t seek(const zip_source_args_seek_t& args) {
    if (!flush()) return -1;
    off_t base = 0;
    switch (args.whence) {
      case SEEK_SET: break;
      case SEEK_CUR: base = offset; break;
      case SEEK_END: {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(ZIP_ER_SEEK, errno);
        base = st.st_size;
        break;
      }
      default: return fail(ZIP_ER_INVAL, 0);
    }
    const off_t target = base + static_cast<off_t>(args.offset);
    if (target < 0) return fail(ZIP_ER_INVAL, 0);
    offset = target;
    return 0;
  }
};

namespace {

// Everything a writable source must offer. Reading is never asked of a new
// archive (its stat answer says there is none yet), so the read commands fail.
zip_int64_t sinkCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& sink = *static_cast<ZipWriter::Sink*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: return sink.fail(ZIP_ER_READ, ENOENT);  // no archive yet: start one
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&sink.error, data, len);
    case ZIP_SOURCE_BEGIN_WRITE:
      sink.used = 0;
      sink.offset = 0;
      return 0;
    case ZIP_SOURCE_WRITE: return sink.write(static_cast<const char*>(data), len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink.error);
      return args == nullptr ? -1 : sink.seek(*args);
    }
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(sink.offset) + static_cast<zip_int64_t>(sink.used);
    case ZIP_SOURCE_COMMIT_WRITE: return sink.flush() ? 0 : -1;
    case ZIP_SOURCE_ROLLBACK_WRITE: sink.used = 0; return 0;  // what was written stays
    case ZIP_SOURCE_REMOVE: return 0;                          // an empty archive leaves the file as it is
    case ZIP_SOURCE_FREE: return 0;                            // the writer owns the sink
    default: return sink.fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

// A file entry's content. The file is opened only while libzip reads it, so
// an archive of many files never holds many descriptors.
struct fileSource {
  std::string path;
  zip_uint64_t size;
  std::time_t mtime;
  int fd = -1;
  zip_error_t error{};

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

zip_int64_t fileCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<fileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN: {
      // O_NONBLOCK: a name that has become a pipe meanwhile must not block.
      src->fd = ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      struct stat st{};
      if (src->fd >= 0 && (::fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode))) src->closeFile();
      return 0;  // a file gone since it was added is an empty entry
    }
    case ZIP_SOURCE_READ:
      for (;;) {
        if (src->fd < 0) return 0;
        const ssize_t n = ::read(src->fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) src->closeFile();  // a failed read ends the entry
        return n < 0 ? 0 : n;
      }
    case ZIP_SOURCE_CLOSE: src->closeFile(); return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = src->size;
      st->mtime = src->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      src->closeFile();
      zip_error_fini(&src->error);
      delete src;
      return 0;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The extended timestamp field: the modification time in whole seconds,
// independent of time zones (the header's own time is local and counts
// in steps of two seconds).
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;

// The MS-DOS read-only attribute, set beside the mode when the owner may not write.
constexpr unsigned kMSDOSReadOnly = 0x01;

}  // namespace

core::Result<std::unique_ptr<ZipWriter>> ZipWriter::Start(int fd) {
  auto sink = std::make_unique<Sink>(fd);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(sinkCallback, sink.get(), &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE, &error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    core::Err err = core::NewErr(zip_error_strerror(&error));
    zip_error_fini(&error);
    return err;
  }
  zip_error_fini(&error);
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(sink), archive));
}

ZipWriter::ZipWriter(std::unique_ptr<Sink> sink, zip* archive) : sink_(std::move(sink)), archive_(archive) {}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

core::Err ZipWriter::archiveError(std::string_view what) {
  return core::Errorf("%s: %s", what, zip_strerror(archive_));
}

core::Err ZipWriter::setAttributes(long long index, unsigned mode, std::time_t mtime) {
  const auto i = static_cast<zip_uint64_t>(index);
  zip_uint32_t attributes = (mode & 0xFFFFu) << 16;
  if ((mode & S_IWUSR) == 0) attributes |= kMSDOSReadOnly;
  bool ok = zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) == 0 &&
            zip_file_set_mtime(archive_, i, mtime, 0) == 0 &&
            zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, attributes) == 0;
  if (ok && mtime >= 0 && static_cast<std::uint64_t>(mtime) <= UINT32_MAX) {
    const auto t = static_cast<std::uint32_t>(mtime);
    const zip_uint8_t field[5] = {1,  // only the modification time follows
                                  static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                  static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    ok = zip_file_extra_field_set(archive_, i, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                  ZIP_FL_LOCAL | ZIP_FL_CENTRAL) == 0;
  }
  if (ok) return nullptr;
  core::Err err = archiveError("set entry attributes");
  zip_delete(archive_, i);
  return err;
}

core::Err ZipWriter::AddFile(const std::string& name, const std::string& path, const struct stat& st) {
  if (archive_ == nullptr) return core::NewErr("archive closed");
  auto* content = new fileSource{path, static_cast<zip_uint64_t>(st.st_size), st.st_mtime};
  zip_error_init(&content->error);
  zip_source_t* source = zip_source_function(archive_, fileCallback, content);
  if (source == nullptr) {
    zip_error_fini(&content->error);
    delete content;
    return archiveError("add " + name);
  }
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    core::Err err = archiveError("add " + name);
    zip_source_free(source);  // frees content
    return err;
  }
  return setAttributes(index, st.st_mode, st.st_mtime);
}

core::Err ZipWriter::AddBytes(const std::string& name, std::string content, std::time_t mtime) {
  if (archive_ == nullptr) return core::NewErr("archive closed");
  const std::string& kept = buffers_.emplace_back(std::move(content));
  zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (source == nullptr) return archiveError("add " + name);
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    core::Err err = archiveError("add " + name);
    zip_source_free(source);
    return err;
  }
  return setAttributes(index, S_IFREG | 0644, mtime);
}

core::Err ZipWriter::Close() {
  if (archive_ == nullptr) return core::NewErr("archive closed");
  zip_t* archive = std::exchange(archive_, nullptr);
  if (zip_close(archive) == 0) return nullptr;
  core::Err err = core::NewErr(zip_strerror(archive));
  zip_discard(archive);
  return err;
}

}  // namespace quenta::logs::detail
