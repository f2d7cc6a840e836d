// Reading the key from its descriptor: exactly 32 bytes, the descriptor
// closed in every case, and the failure texts.
#include "ipc/auth_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quenta::ipc {
namespace {

// Feeds readIPCAuthKey through a pipe whose read end that function closes itself, so the helper
// closes the end only if it is still open.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
    if (r >= 0 && ::fcntl(r, F_GETFD) != -1) ::close(r);
  }
  void Write(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(ReadIPCAuthKeyTest, ReadsExactly32BytesAndClosesTheDescriptor) {
  Pipe p;
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(200 + i);
  // The write end stays open, so the call must return after 32 bytes without waiting for the end
  // of input.
  p.Write(key + "beyond");
  auto [got, err] = readIPCAuthKey(p.r);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(std::string(got.begin(), got.end()), key);
  EXPECT_EQ(::fcntl(p.r, F_GETFD), -1) << "descriptor left open";
}

TEST(ReadIPCAuthKeyTest, FailureTexts) {
  {
    // Five bytes and then the end give "unexpected EOF"; no byte at all gives plain "EOF" below.
    Pipe p;
    p.Write("short");
    p.CloseWrite();
    EXPECT_EQ(core::ErrText(readIPCAuthKey(p.r).err), "read ipc key: unexpected EOF");
    EXPECT_EQ(::fcntl(p.r, F_GETFD), -1);
  }
  {
    Pipe p;
    p.CloseWrite();
    EXPECT_EQ(core::ErrText(readIPCAuthKey(p.r).err), "read ipc key: EOF");
  }
  // A number that was just closed serves as the unavailable descriptor, so nothing may open a file
  // before the call.
  int unused = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(unused, 0);
  ::close(unused);
  EXPECT_EQ(core::ErrText(readIPCAuthKey(unused).err), "ipc auth fd " + std::to_string(unused) + " unavailable");
}

}  // namespace
}  // namespace quenta::ipc
