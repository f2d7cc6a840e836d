// Line splitting through a small buffer, ReadFull, and descriptor streams.
#include "core/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/streams.h"

namespace quenta::core {
namespace {

using quenta::test::ChunkReader;
using quenta::test::ReadAllLines;

// Drives the readers with scripted chunks, so that chunk borders, buffer sizes and the final error
// are all under the test's control. ReadAllLines gathers the lines and hands back the error that
// ended them. Lines keep their LF, and a last line without one still counts. The descriptor
// streams run over a real pipe instead.
TEST(LineReaderTest, SplitsAtEveryPointOfTheStream) {
  const std::string text = "first\n\nthird is longer than the buffer\nlast without LF";
  const std::vector<std::string> want{"first\n", "\n", "third is longer than the buffer\n", "last without LF"};
  // Every split of the stream into two chunks, with buffers smaller and larger than a line.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // With a buffer of one byte each longer line is pieced together from many fills, while 4096
    // holds the whole text.
    for (std::size_t bufSize : {1u, 3u, 4096u}) {
      ChunkReader r({text.substr(0, cut), text.substr(cut)}, ErrEOF);
      Err end;
      EXPECT_EQ(ReadAllLines(r, bufSize, &end), want) << "cut " << cut << " buffer " << bufSize;
      EXPECT_EQ(end, ErrEOF);
    }
  }
}

TEST(LineReaderTest, ReturnsBytesBeforeAFailureThenTheFailure) {
  Err broken = NewErr("broken pipe");
  ChunkReader r({"a\nparti", "al"}, broken);
  Err end;
  EXPECT_EQ(ReadAllLines(r, 4, &end), (std::vector<std::string>{"a\n", "partial"}));
  EXPECT_EQ(end, broken);
}

// No byte before the end gives ErrEOF, two of four give ErrUnexpectedEOF, and another failure is
// passed on unchanged even after a byte arrived.
TEST(ReadFullTest, DistinguishesNothingFromTooLittle) {
  char buf[4];
  ChunkReader empty({}, ErrEOF);
  EXPECT_EQ(ReadFull(empty, buf), ErrEOF);
  ChunkReader shortOne({"ab"}, ErrEOF);
  EXPECT_EQ(ReadFull(shortOne, buf), ErrUnexpectedEOF);
  ChunkReader enough({"ab", "cdef"}, ErrEOF);
  EXPECT_EQ(ReadFull(enough, buf), nullptr);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  Err broken = NewErr("broken");
  ChunkReader failing({"a"}, broken);
  EXPECT_EQ(ReadFull(failing, buf), broken);
}

TEST(FdStreamTest, WritesAndReadsThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1], "test pipe");
  EXPECT_EQ(w.Write("hello\n"), nullptr);
  ::close(fds[1]);
  // The write end is closed by now. While it stayed open, the reader would wait for more instead
  // of seeing the end.
  FdReader r(fds[0], "test pipe");
  Err end;
  EXPECT_EQ(ReadAllLines(r, 4096, &end), std::vector<std::string>{"hello\n"});
  EXPECT_EQ(end, ErrEOF);
  ::close(fds[0]);
  char end_buf[1];
  EXPECT_EQ(ErrText(FdReader(fds[0], "gone").Read(std::span<char>(end_buf, 1)).err), "read gone: Bad file descriptor");
}

}  // namespace
}  // namespace quenta::core
