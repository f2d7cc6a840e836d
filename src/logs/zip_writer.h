// ZIP archives written through a descriptor the caller opened: entries from
// local files (read when the archive is closed) and from memory, all
// compressed with Deflate. libzip builds the archive; this is its only user.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

struct zip;

namespace quenta::logs::detail {

class ZipWriter {
 public:
  // Starts an empty archive on fd (not owned; open for writing, positioned
  // at its start), written through a 4096-byte buffer.
  static core::Result<std::unique_ptr<ZipWriter>> Start(int fd);

  ~ZipWriter();  // discards an archive that was not closed
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the file at path under name with the size, modification time and
  // mode of st (its lstat or fstat). The content is read when the archive
  // is closed; a file that can no longer be opened or read by then gives
  // the bytes read so far, never a failed archive. Errors: an invalid or
  // repeated name.
  core::Err AddFile(const std::string& name, const std::string& path, const struct stat& st);

  // Adds content under name as a regular file of mode 0644 modified at mtime.
  core::Err AddBytes(const std::string& name, std::string content, std::time_t mtime);

  // Writes every entry and the central directory and flushes the buffer.
  // After a failure the bytes already written stay in the file.
  core::Err Close();

  struct Sink;  // the descriptor with its write buffer

 private:
  ZipWriter(std::unique_ptr<Sink> sink, zip* archive);
  core::Err setAttributes(long long index, unsigned mode, std::time_t mtime);
  core::Err archiveError(std::string_view what);

  std::unique_ptr<Sink> sink_;       // outlives archive_, which writes through it
  zip* archive_;                     // null once closed
  std::deque<std::string> buffers_;  // contents of AddBytes, read when closing
};

}  // namespace quenta::logs::detail
