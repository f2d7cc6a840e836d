// Seeded media content: the byte generator, digests of generated content and
// of files, and the folder of blob files that serves them.
#include "store/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "store/file_io.h"

namespace sim::store {

namespace {

// Every byte of a seeded object is bytes of one 64-bit word of a counter
// based generator (the output function of splitmix64), so any range can be
// produced without producing what precedes it.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The seed is mixed first so that neighbouring seeds give unrelated streams
// rather than the same stream shifted by a word.
inline std::uint64_t streamKey(std::uint64_t seed) { return mix(seed + kGolden); }
inline std::uint64_t contentWord(std::uint64_t key, std::uint64_t index) { return mix(key + index * kGolden); }

// Words are laid out little-endian whatever the host's order.
inline void storeWord(std::uint64_t w, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &w, sizeof w);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(w >> (8 * i));
  }
}

constexpr std::size_t kChunk = 1 << 20;

struct StateFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};
using HashState = std::unique_ptr<XXH64_state_t, StateFree>;

HashState newHashState() {
  HashState state(XXH64_createState());
  if (state) XXH64_reset(state.get(), 0);
  return state;
}

std::string hexDigest(XXH64_hash_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

bool isDigest(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name no other writer uses, in the folder of the final file, so the
// rename that publishes it is atomic.
std::string tempName(const std::string& finalPath) {
  static std::atomic<std::uint64_t> counter{0};
  return finalPath + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool writeFileAtomically(const std::string& path, std::string_view content) {
  const std::string tmp = tempName(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  if (!WriteAll(fd.get(), content.data(), content.size()) || !fd.Close() ||
      std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The digest kept beside a blob file from an earlier run, when that file is
// complete; empty when the blob must be written again.
std::string reusableDigest(const std::string& path, const std::string& digestPath, std::uint64_t size) {
  if (fileSize(path) != static_cast<std::int64_t>(size)) return {};
  Fd fd(::open(digestPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  char text[16];
  if (::read(fd.get(), text, sizeof text) != static_cast<ssize_t>(sizeof text)) return {};
  std::string digest(text, sizeof text);
  return isDigest(digest) ? digest : std::string();
}

// Writes the content of (seed, size) to path, hashing it on the way; returns
// the digest, empty on failure (nothing is left behind then).
std::string writeContent(std::uint64_t seed, std::uint64_t size, const std::string& path) {
  const std::string tmp = tempName(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return {};
  HashState state = newHashState();
  std::vector<char> buf(kChunk);
  bool ok = state != nullptr;
  for (std::uint64_t off = 0; ok && off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - off));
    GenerateContent(seed, off, buf.data(), n);
    XXH64_update(state.get(), buf.data(), n);
    ok = WriteAll(fd.get(), buf.data(), n);
    off += n;
  }
  if (!ok || !fd.Close() || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  return hexDigest(XXH64_digest(state.get()));
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void GenerateContent(std::uint64_t seed, std::uint64_t offset, char* buf, std::size_t len) {
  const std::uint64_t key = streamKey(seed);
  std::uint64_t index = offset / 8;
  std::size_t pos = 0;
  char word[8];
  if (const std::size_t skip = offset % 8; skip != 0 && len > 0) {
    storeWord(contentWord(key, index++), word);
    pos = std::min(len, 8 - skip);
    std::memcpy(buf, word + skip, pos);
  }
  for (; len - pos >= 8; pos += 8) storeWord(contentWord(key, index++), buf + pos);
  if (pos < len) {
    storeWord(contentWord(key, index), word);
    std::memcpy(buf + pos, word, len - pos);
  }
}

std::string ContentXXHash(std::uint64_t seed, std::uint64_t size) {
  HashState state = newHashState();
  if (!state) return {};
  std::vector<char> buf(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(size, 1)));
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    GenerateContent(seed, off, buf.data(), n);
    XXH64_update(state.get(), buf.data(), n);
    off += n;
  }
  return hexDigest(XXH64_digest(state.get()));
}

std::string FileXXHash(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  HashState state = newHashState();
  if (!state) return {};
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    XXH64_update(state.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return hexDigest(XXH64_digest(state.get()));
}

ContentStore::ContentStore(std::string dataDir) : dataDir_(std::move(dataDir)) {
  // Failures show later, as blobs that cannot be written.
  std::error_code ec;
  std::filesystem::create_directories(dataDir_ + "/blobs", ec);
  std::filesystem::create_directories(UploadDir(), ec);
}

BlobRef ContentStore::Seeded(std::uint64_t seed, std::uint64_t size) {
  const std::string name = std::to_string(seed) + "-" + std::to_string(size);
  const std::string key = "b-" + name;
  if (BlobRef known = Find(key)) return known;

  // Written outside the lock: a large blob takes seconds, and lookups of
  // other blobs must not wait. Two threads writing the same blob at once
  // produce the same bytes under different temporary names.
  const std::string path = dataDir_ + "/blobs/" + name + ".bin";
  const std::string digestPath = dataDir_ + "/blobs/" + name + ".xxh64";
  std::string digest = reusableDigest(path, digestPath, size);
  if (digest.empty()) {
    // A size typed wrong in a fixture must not fill the disk first.
    std::error_code ec;
    if (const auto space = std::filesystem::space(dataDir_, ec); !ec && space.available < size) return nullptr;
    digest = writeContent(seed, size, path);
    if (digest.empty()) return nullptr;
    // Without its digest file the blob is simply written again next time.
    writeFileAtomically(digestPath, digest + "\n");
  }
  auto blob = std::make_shared<const Blob>(Blob{key, path, size, digest});
  std::lock_guard lock(mu_);
  return blobs_.emplace(key, std::move(blob)).first->second;
}

BlobRef ContentStore::Adopt(std::string path, std::string xxHash) {
  const std::int64_t size = fileSize(path);
  if (size < 0) return nullptr;
  std::string key = baseName(path);
  auto blob =
      std::make_shared<const Blob>(Blob{key, std::move(path), static_cast<std::uint64_t>(size), std::move(xxHash)});
  std::lock_guard lock(mu_);
  blobs_.insert_or_assign(std::move(key), blob);
  return blob;
}

BlobRef ContentStore::Find(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = blobs_.find(key);
  return it == blobs_.end() ? nullptr : it->second;
}

std::string ContentStore::UploadDir() const { return dataDir_ + "/uploads"; }

}  // namespace sim::store
