// Tests of SyncPipe: a write waits for its bytes to be read, reads return
// what fits, and the close of either end reaches the other.
#include "core/sync_pipe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quenta::core {
namespace {

using namespace std::chrono_literals;

// Reads once into a buffer of size n; the bytes, or the error.
Result<std::string> ReadOnce(SyncPipe& p, std::size_t n) {
  std::string buf(n, '\0');
  auto [got, err] = p.ReadEnd().Read(buf);
  if (err) return err;
  buf.resize(got);
  return buf;
}

TEST(SyncPipeTest, AWriteWaitsUntilEveryByteWasRead) {
  SyncPipe p;
  std::atomic<bool> returned{false};
  Err werr = NewErr("unset");
  std::thread writer([&] {
    werr = p.WriteEnd().Write("hello");
    returned = true;
  });

  EXPECT_EQ(ReadOnce(p, 2).value, "he");  // a small buffer takes part of the write
  EXPECT_EQ(ReadOnce(p, 2).value, "ll");
  std::this_thread::sleep_for(10ms);  // time for a write that does not wait to return
  EXPECT_FALSE(returned);
  EXPECT_EQ(ReadOnce(p, 8).value, "o");  // never more than the write had
  writer.join();
  EXPECT_EQ(werr, nullptr);
}

TEST(SyncPipeTest, AReadNeverSpansTwoWrites) {
  SyncPipe p;
  std::thread writer([&] {
    EXPECT_EQ(p.WriteEnd().Write("ab"), nullptr);
    EXPECT_EQ(p.WriteEnd().Write(""), nullptr);  // empty: returns at once
    EXPECT_EQ(p.WriteEnd().Write("cd"), nullptr);
    p.CloseWrite();
  });
  EXPECT_EQ(ReadOnce(p, 8).value, "ab");
  EXPECT_EQ(ReadOnce(p, 8).value, "cd");
  EXPECT_EQ(ReadOnce(p, 8).err, ErrEOF);
  writer.join();
}

TEST(SyncPipeTest, TheCloseOfOneEndReachesTheOther) {
  const Err kSourceFailed = NewErr("source failed");
  const Err kReaderGone = NewErr("reader gone");
  struct Case {
    const char* name;
    std::function<void(SyncPipe&)> close;
    Err wantRead;   // what a reader gets
    Err wantWrite;  // what a writer gets
  };
  const std::vector<Case> cases = {
      {"write end closed", [](SyncPipe& p) { p.CloseWrite(); }, ErrEOF, ErrClosedPipe},
      {"write end closed with an error", [&](SyncPipe& p) { p.CloseWrite(kSourceFailed); },
       kSourceFailed, ErrClosedPipe},
      {"write end closed twice", [&](SyncPipe& p) {
         p.CloseWrite(kSourceFailed);
         p.CloseWrite();
       },
       kSourceFailed, ErrClosedPipe},
      {"read end closed", [](SyncPipe& p) { p.CloseRead(); }, ErrClosedPipe, ErrClosedPipe},
      {"read end closed with an error", [&](SyncPipe& p) { p.CloseRead(kReaderGone); },
       ErrClosedPipe, kReaderGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {  // a blocked reader wakes
      SyncPipe p;
      Err got;
      std::thread reader([&] { got = ReadOnce(p, 8).err; });
      std::this_thread::sleep_for(5ms);  // let it block (closing first is fine too)
      c.close(p);
      reader.join();
      EXPECT_EQ(got, c.wantRead);
    }
    {  // a blocked writer wakes, its bytes unread
      SyncPipe p;
      Err got;
      std::thread writer([&] { got = p.WriteEnd().Write("data"); });
      std::this_thread::sleep_for(5ms);
      c.close(p);
      writer.join();
      EXPECT_EQ(got, c.wantWrite);
    }
    {  // and later calls fail the same way
      SyncPipe p;
      c.close(p);
      EXPECT_EQ(ReadOnce(p, 8).err, c.wantRead);
      EXPECT_EQ(p.WriteEnd().Write("data"), c.wantWrite);
      EXPECT_EQ(p.WriteEnd().Write(""), c.wantWrite);
    }
  }
}

TEST(SyncPipeTest, AWriteCutShortByTheReaderReportsTheReadersError) {
  const Err kReaderGone = NewErr("reader gone");
  SyncPipe p;
  Err werr;
  std::thread writer([&] { werr = p.WriteEnd().Write("hello"); });
  EXPECT_EQ(ReadOnce(p, 2).value, "he");
  p.CloseRead(kReaderGone);
  writer.join();
  EXPECT_EQ(werr, kReaderGone);
}

}  // namespace
}  // namespace quenta::core
