// Tests of path existence, file sizes and the xxHash64 digest of files; the
// digests are checked against the xxhsum command on the same files.
#include "fileutil/file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/error.h"
#include "support/temp_dir.h"

namespace quenta::fileutil {
namespace {

using test::TempDir;

// The XXH64 digest of the file as `xxhsum -H1` prints it.
std::string referenceDigest(const std::string& path) {
  const std::string command = "xxhsum -H1 '" + path + "' 2>/dev/null";  // no progress display
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "popen failed";
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = ::pclose(out);
  if (status != 0) return "xxhsum failed: " + text;
  return text.substr(0, text.find(' '));
}

// Content of the given size that differs from byte to byte and block to block.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(XXHashTest, KnownDigests) {
  TempDir dir;
  const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"", "ef46db3751d8e999"},
      {"abc", "44bc2cf5ad770999"},
      {"quenta-3", "037972ff694864c7"},  // the leading zero is kept
  };
  for (const auto& c : cases) {
    auto [digest, err] = XXHash(dir.WriteFile("f", c.content));
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(digest, c.want) << c.content;
  }
}

TEST(XXHashTest, MatchesTheReferenceCommand) {
  // Sizes around the digest's 32-byte stripes and the read buffer, one that
  // needs many reads and passes several read-ahead steps.
  TempDir dir;
  const std::size_t KiB = 1024;
  for (std::size_t size : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, 256 * KiB - 1,
                           256 * KiB, 256 * KiB + 1, 17 * 1024 * KiB + 3}) {
    const std::string path = dir.WriteFile("data.bin", pattern(size));
    auto [digest, err] = XXHash(path);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest, referenceDigest(path)) << "size " << size;
  }
}

TEST(XXHashTest, FailuresAreErrorsNeverADigest) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  const std::string loop = dir.Symlink("loop", dir / "loop");
  const std::string folder = dir.MakeDir("folder");
  const struct {
    std::string path;
    std::string wantErr;
  } cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": No such file or directory"},
      {file + "/x", "open " + file + "/x: Not a directory"},
      {loop, "open " + loop + ": Too many levels of symbolic links"},
      {std::string("a\0b", 3), std::string("open a\0b: Invalid argument", 26)},
      // Opens, then fails to read: the digest of no bytes would be a lie.
      {folder, "read " + folder + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto [digest, err] = XXHash(c.path);
    EXPECT_EQ(core::ErrText(err), c.wantErr);
    EXPECT_EQ(digest, "") << c.path;
  }
}

TEST(XXHashTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  TempDir dir;
  const std::string path = dir.WriteFile("secret", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto [digest, err] = XXHash(path);
  EXPECT_EQ(core::ErrText(err), "open " + path + ": Permission denied");
  EXPECT_EQ(digest, "");
}

TEST(GetFileSizeTest, SizeOrStatusError) {
  TempDir dir;
  const std::string file = dir.WriteFile("f", pattern(12345));
  const std::string link = dir.Symlink("link", file);
  EXPECT_EQ(GetFileSize(file).value, 12345);
  EXPECT_EQ(GetFileSize(link).value, 12345);  // links are followed
  EXPECT_EQ(GetFileSize(dir.WriteFile("empty")).value, 0);

  auto [size, err] = GetFileSize(dir / "missing");
  EXPECT_EQ(core::ErrText(err), "stat " + dir / "missing" + ": No such file or directory");
  EXPECT_EQ(size, 0);
}

TEST(PathExistsTest, FalseOnlyWhenAbsent) {
  TempDir dir;
  const std::string file = dir.WriteFile("f");
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {file, true},
      {dir.path(), true},
      {dir.Symlink("link", file), true},
      {dir / "missing", false},
      {dir.Symlink("dangling", dir / "missing"), false},  // links are followed
      {file + "/x", true},                       // not "does not exist": taken as there
      {std::string(300, 'x'), true},             // likewise for a name too long
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quenta::fileutil
