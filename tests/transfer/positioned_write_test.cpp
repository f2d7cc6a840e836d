// How a download part's bytes reach the disk: WriteAt (positioned writes,
// several parts of one file at once, failures as errno).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/positioned_write.h"

namespace quenta::transfer {
namespace {

// Bytes that differ from offset to offset, so that a misplaced block shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 4099) & 0xff);
  return s;
}

class WriteAtTest : public testing::Test {
 protected:
  int open(int flags) {
    const int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
  std::string content() const { return test::ReadFile(path_); }

  test::TempDir dir_;
  const std::string path_ = dir_ / "file.bin";
};

TEST_F(WriteAtTest, WritesPastOneWriteCallAtTheOffsetOnly) {
  const std::string head = pattern(100, 5);
  dir_.WriteFile("file.bin", head);
  const std::string bytes = pattern(2 * 1024 * 1024 + 513, 6);  // more than one write call takes
  const int fd = open(O_WRONLY);
  EXPECT_EQ(WriteAt(fd, bytes, 40), 0);
  ::close(fd);
  EXPECT_EQ(content(), head.substr(0, 40) + bytes);
}

TEST_F(WriteAtTest, PartsOfOneFileWrittenAtOnceMakeTheWholeFile) {
  constexpr std::size_t kPart = 3 * 1024 * 1024 + 11;
  constexpr int kParts = 6;
  std::vector<std::string> parts;
  for (int i = 0; i < kParts; ++i) parts.push_back(pattern(kPart, 10 + i));
  {
    std::vector<std::jthread> writers;
    for (int i = kParts - 1; i >= 0; --i) {  // the last part first: no writer extends the file in order
      writers.emplace_back([&, i] {
        const int fd = open(O_WRONLY | O_CREAT);
        EXPECT_EQ(WriteAt(fd, parts[i], static_cast<int64_t>(i * kPart)), 0);
        ::close(fd);
      });
    }
  }
  std::string want;
  for (const auto& p : parts) want += p;
  EXPECT_EQ(content(), want);
}

TEST_F(WriteAtTest, FailuresAreReportedAsErrno) {
  dir_.WriteFile("file.bin", "abc");
  const int readOnly = open(O_RDONLY);
  EXPECT_EQ(WriteAt(readOnly, std::string_view("xyz"), 0), EBADF);
  ::close(readOnly);
  EXPECT_EQ(WriteAt(-1, std::string_view("xyz"), 0), EBADF);
  EXPECT_EQ(content(), "abc");
}

}  // namespace
}  // namespace quenta::transfer
