// Positioned writes of a download part into its local file. Parts of one
// file take turns: the file system lets one buffered write into a file run
// at a time anyway, and the writers it holds back spin on the CPU, where a
// lock of this process lets them sleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenta::transfer {

// The largest single write. Large writes make the page cache take large
// blocks of memory, which cost the kernel far more per byte than small ones
// where memory is handed out lazily (a 2 GiB file in writes of 1 MiB: five
// times the system CPU of writes of 512 KiB on a virtual machine; one 20 MiB
// write: twice that of 1 MiB writes elsewhere), and the cost per byte falls
// with the size of the write up to about here.
inline constexpr std::size_t kWriteChunk = 512 * 1024;

// Writes all of data into fd at offset, in writes of at most kWriteChunk,
// holding the file's write turn throughout. Returns 0, or the errno of the
// failure.
int WriteAt(int fd, std::span<const char> data, int64_t offset);

}  // namespace quenta::transfer
