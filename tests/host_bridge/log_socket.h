// A stand-in for the system log in libHostBridge's tests: a datagram socket
// in a temporary folder that test builds of the library send to while the
// object lives, and the entries waiting there.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quenta::test {

class LogSocket {
 public:
  explicit LogSocket(const std::string& folder) : path_(folder + "/log.sock"), env_("HOSTBRIDGE_TEST_LOG_SOCKET", path_) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
      ADD_FAILURE() << "no log socket at " << path_;
      return;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind failed";
  }
  ~LogSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  // The entries sent so far and not yet taken. The library sends before its
  // call returns, so nothing is still on its way.
  std::vector<std::string> Take() {
    std::vector<std::string> entries;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      entries.emplace_back(buf, static_cast<size_t>(n));
    }
    return entries;
  }

 private:
  std::string path_;
  ScopedEnv env_;
  int fd_ = -1;
};

}  // namespace quenta::test
