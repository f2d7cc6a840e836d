// Positioned writes of a download part into its local file. Parts of one
// file take turns: the file system lets one buffered write into a file run
// at a time anyway, and the writers it holds back spin on the CPU, where a
// lock of this process lets them sleep.
#pragma once

#include <cstdint>
#include <span>

namespace quenta::transfer {

// Writes all of data into fd at offset, in writes of at most 512 KiB, holding
// the file's write turn throughout. Returns 0, or the errno of the failure.
int WriteAt(int fd, std::span<const char> data, int64_t offset);

}  // namespace quenta::transfer
