// Tests of seeded content: the generator's random access, the digests of
// blobs against the worker's own file digest, and the reuse of blob files
// by a later run on the same data folder.
#include "store/content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "sim/store/worker_digest.h"

namespace sim::store {
namespace {

using quenta::test::TempDir;

// Returns len bytes of the seed's stream starting at offset; a zero length gives an empty string.
std::string generate(std::uint64_t seed, std::uint64_t offset, std::size_t len) {
  std::string s(len, '\0');
  GenerateContent(seed, offset, s.data(), len);
  return s;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as empty, so an empty
// result alone does not prove that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file replaced by a new one at the same path normally has another inode even if its bytes are
// equal, which tells reuse from rewriting. A failed stat gives 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GenerateContentTest, AnyRangeIsTheSliceOfTheWhole) {
  const std::string whole = generate(7, 0, 4096);
  // The ranges probe 8-byte words: {5, 3} stops at a word's end, {7, 2} crosses into the next, {8,
  // 8} is one whole word and {4095, 1} is the final byte.
  const struct {
    std::uint64_t offset;
    std::size_t len;
  } ranges[] = {{0, 0}, {0, 1}, {3, 2}, {5, 3}, {7, 1}, {7, 2}, {8, 8}, {9, 23}, {1000, 1}, {1001, 3000}, {4095, 1}};
  for (const auto& r : ranges) {
    EXPECT_EQ(generate(7, r.offset, r.len), whole.substr(r.offset, r.len)) << "offset " << r.offset << " len " << r.len;
  }
  // Generating the whole again after the slices shows that a call leaves no state behind for the
  // next.
  EXPECT_EQ(generate(7, 0, 4096), whole);
  // Far offsets are computed directly, and still agree with their neighbours.
  const std::uint64_t far = (5ull << 40) + 3;
  // Dropping 5 of the 16 bytes leaves 11, starting at far + 5. One call starts inside a word and
  // the other on a word boundary.
  EXPECT_EQ(generate(7, far, 16).substr(5), generate(7, far + 5, 11));
}

TEST(GenerateContentTest, SeedsGiveUnrelatedStreams) {
  const std::string a = generate(1, 0, 64), b = generate(2, 0, 64);
  EXPECT_NE(a, b);
  // Not the same stream shifted by a word either.
  EXPECT_EQ(b.find(a.substr(8, 16)), std::string::npos);
  EXPECT_EQ(a.find(b.substr(8, 16)), std::string::npos);
}

TEST(ContentStoreTest, SeededBlobMatchesTheWorkersDigestOfTheFile) {
  TempDir dir;
  ContentStore content(dir.path());
  // Sizes around the word and the write-chunk boundaries.
  for (std::uint64_t size : {0ull, 1ull, 7ull, 8ull, 9ull, (1ull << 20) - 1, (1ull << 20) + 3}) {
    SCOPED_TRACE(size);
    BlobRef blob = content.Seeded(42, size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->key, "b-42-" + std::to_string(size));
    EXPECT_EQ(blob->size, size);
    // Two separate routes must agree with the stored digest: the worker's digest reads the file
    // back, while ContentXXHash works from seed and size.
    EXPECT_EQ(blob->xxHash, WorkerDigest(blob->path));
    EXPECT_EQ(blob->xxHash, ContentXXHash(42, size));
    EXPECT_EQ(readFile(blob->path), generate(42, 0, size));
    EXPECT_EQ(content.Find(blob->key), blob);
    EXPECT_EQ(content.Seeded(42, size), blob);
  }
  // Size 2 was not requested above, so this shows that Find looks up without creating.
  EXPECT_EQ(content.Find("b-42-2"), nullptr);
}

TEST(ContentStoreTest, DigestsOfKnownContent) {
  TempDir dir;
  // Fixed digests catch a change that alters every digest function alike, which comparing them
  // with each other would miss.
  EXPECT_EQ(FileXXHash(dir.WriteFile("abc", "abc")), "44bc2cf5ad770999");
  EXPECT_EQ(FileXXHash(dir.WriteFile("empty", "")), "ef46db3751d8e999");
  // An unreadable file gives an empty string, distinct from the real digest that an empty file
  // has.
  EXPECT_EQ(FileXXHash(dir / "missing"), "");
  EXPECT_EQ(ContentXXHash(9, 0), "ef46db3751d8e999");
}

TEST(ContentStoreTest, LaterRunReusesCompleteBlobsAndRewritesDamagedOnes) {
  TempDir dir;
  std::string keptPath, truncatedPath, unhashedPath;
  {
    ContentStore first(dir.path());
    keptPath = first.Seeded(1, 300000)->path;
    truncatedPath = first.Seeded(2, 300000)->path;
    unhashedPath = first.Seeded(3, 300000)->path;
  }
  const ino_t kept = inode(keptPath);
  // Two kinds of damage: this blob is too short but keeps its digest file, while the next is whole
  // but loses its digest. Both have to be written again.
  std::filesystem::resize_file(truncatedPath, 1000);
  std::filesystem::remove(dir / "blobs/3-300000.xxh64");

  ContentStore second(dir.path());
  BlobRef reused = second.Seeded(1, 300000);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(inode(reused->path), kept) << "a complete blob was written again";
  EXPECT_EQ(reused->xxHash, ContentXXHash(1, 300000));
  for (std::uint64_t seed : {2ull, 3ull}) {
    BlobRef rewritten = second.Seeded(seed, 300000);
    ASSERT_NE(rewritten, nullptr);
    EXPECT_EQ(std::filesystem::file_size(rewritten->path), 300000u);
    EXPECT_EQ(rewritten->xxHash, WorkerDigest(rewritten->path));
  }
  // No temporary files are left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir / "blobs")) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(ContentStoreTest, ThreadsAskingForOneBlobAtOnceGetTheSameBytes) {
  TempDir dir;
  ContentStore content(dir.path());
  std::vector<BlobRef> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element and the vector is not resized, so no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { got[i] = content.Seeded(5, 3 << 20); });
  }
  // Joining comes before the results are read; until then the elements may still be being written.
  for (auto& t : threads) t.join();
  for (const BlobRef& b : got) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, content.Find("b-5-3145728")) << "one blob is registered per key";
  }
  EXPECT_EQ(WorkerDigest(got[0]->path), ContentXXHash(5, 3 << 20));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "blobs")) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2u) << "the blob and its digest";
}

TEST(ContentStoreTest, UnwritableDataFolderGivesNoBlob) {
  TempDir dir;
  // A plain file in the folder's place blocks writing even for a privileged user, whom permission
  // bits would not stop.
  dir.WriteFile("data/blobs", "a file where the blob folder should be");
  ContentStore content(dir / "data");
  EXPECT_EQ(content.Seeded(1, 10), nullptr);
  EXPECT_EQ(content.Find("b-1-10"), nullptr);
}

TEST(ContentStoreTest, AdoptRegistersAnAssembledUploadByFileName) {
  TempDir dir;
  ContentStore content(dir.path());
  ASSERT_TRUE(std::filesystem::is_directory(content.UploadDir()));
  const std::string path = content.UploadDir() + "/asset-1.bin";
  // The temporary stream closes at the end of this statement, so all 15 bytes are in the file
  // before it is digested.
  std::ofstream(path) << "assembled bytes";
  BlobRef blob = content.Adopt(path, FileXXHash(path));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->key, "asset-1.bin");
  EXPECT_EQ(blob->size, 15u);
  EXPECT_EQ(blob->xxHash, WorkerDigest(path));
  EXPECT_EQ(content.Find("asset-1.bin"), blob);
  // A digest supplied by the caller does not make up for a missing file.
  EXPECT_EQ(content.Adopt(content.UploadDir() + "/missing.bin", "0000000000000000"), nullptr);
}

}  // namespace
}  // namespace sim::store
