// Hashes one file with fileutil::XXHash and prints the digest and the time it
// took, for the side-by-side comparison with xxhsum
// (bench/xxhash-vs-xxhsum.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "fileutil/file_info.h"

// Hashes the named file RUNS times, once by default, and prints digest, seconds and MB/s for each
// pass. The size is read once before the first pass, and the clock covers the XXHash call alone.
// The first error ends the program with 1, a wrong number of arguments with 2.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc == 3 ? std::atoi(argv[2]) : 1;
  const auto size = quenta::fileutil::GetFileSize(path);
  if (size.err) {
    std::fprintf(stderr, "%s\n", quenta::core::ErrText(size.err).c_str());
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto [digest, err] = quenta::fileutil::XXHash(path);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err) {
      std::fprintf(stderr, "%s\n", quenta::core::ErrText(err).c_str());
      return 1;
    }
    // An MB is 10^6 bytes: 500000000 bytes in 0.25 s print as 2000 MB/s.
    std::printf("%s  %.6f s  %.0f MB/s\n", digest.c_str(), took.count(),
                static_cast<double>(size.value) / took.count() / 1e6);
  }
  return 0;
}
