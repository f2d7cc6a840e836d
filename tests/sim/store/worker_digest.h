// The worker's own xxHash64 of a file, the reference the simulator's
// stored digests are checked against.
#pragma once

#include <string>

#include "fileutil/file_info.h"

namespace sim::store {

inline std::string WorkerDigest(const std::string& path) {
  auto [digest, err] = quenta::fileutil::XXHash(path);
  return err == nullptr ? digest : "error";
}

}  // namespace sim::store
