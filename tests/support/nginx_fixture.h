// A real static file server for tests and benchmarks: nginx on a free
// 127.0.0.1 port serving one folder, configured in a temporary folder (pid
// file, logs, temporary paths) and stopped with the object. Its access log
// records each request's method, path, Range header, status and bytes sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::test {

struct NginxOptions {
  std::string root;  // the folder served at "/"; required
};

class NginxServer {
 public:
  // Starts nginx and waits until it listens. Fails with nginx's own
  // messages when it cannot start, and with a clear message when it is not
  // installed.
  static core::Result<std::unique_ptr<NginxServer>> Start(const NginxOptions& options);
  ~NginxServer();  // stops nginx (waiting for it to end) and removes its folder
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by target.
  std::string URL(std::string_view target = "/") const;

  // The access log so far: one line per finished request,
  // `METHOD PATH range="RANGE" status=STATUS bytes=BYTES` (RANGE is "-" when
  // the request had none). nginx writes a line once the answer is sent, so
  // a client may see its answer before the line exists.
  std::string AccessLog() const;
  std::string ErrorLog() const;

 private:
  NginxServer() = default;
  void stop();

  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace quenta::test
