// Deterministic media content: the bytes of a seeded object are a fixed
// function of (seed, size), so tests know every xxHash without storing
// media. Content is written once to files under the data folder and served
// from there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "store/model.h"

namespace sim::store {

// Fills buf with the bytes of (seed, size) that start at offset.
void GenerateContent(std::uint64_t seed, std::uint64_t offset, char* buf, std::size_t len);
// xxHash64 (seed 0) of the whole content of (seed, size), as 16 hex digits.
std::string ContentXXHash(std::uint64_t seed, std::uint64_t size);
// xxHash64 of a file on disk, as 16 hex digits; empty when unreadable.
std::string FileXXHash(const std::string& path);

class ContentStore {
 public:
  explicit ContentStore(std::string dataDir);

  // The blob of (seed, size), written to disk on first use (reused across
  // runs that share the data folder). Null when it cannot be written.
  BlobRef Seeded(std::uint64_t seed, std::uint64_t size);
  // Registers a file already on disk (an assembled upload) as a blob; its
  // key is the file's name. Null when the file cannot be read.
  BlobRef Adopt(std::string path, std::string xxHash);
  // The blob with this storage key, or null.
  BlobRef Find(std::string_view key) const;

  // Folder for the parts and assembled files of uploads.
  std::string UploadDir() const;
  const std::string& DataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  mutable std::mutex mu_;
  std::map<std::string, BlobRef, std::less<>> blobs_;  // by key; guarded by mu_
};

}  // namespace sim::store
