// A real proxy for tests: squid on free 127.0.0.1 ports, configured in a
// temporary folder (no cache; logs, pid file and password file there) with
// Basic authentication, NTLM, both, or none, and optionally an https port.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::test {

enum class ProxyAuth { kNone, kBasic, kNtlm, kBasicAndNtlm };

struct SquidOptions {
  ProxyAuth auth = ProxyAuth::kBasic;
  bool httpsPort = false;  // also a TLS port with the test certificate (TestCertificates)
  // The one user let through. Basic checks the password; squid's NTLM test
  // helper accepts any password, so with NTLM only the user name decides.
  std::string user = "alice";
  std::string password = "s3cret-Pa55";
};

class SquidProxy {
 public:
  // Starts squid and waits until it listens. Fails with squid's own messages
  // when it cannot start, and with a clear message when it is not installed.
  static core::Result<std::unique_ptr<SquidProxy>> Start(const SquidOptions& options);
  ~SquidProxy();  // stops squid (waiting for it to end) and removes the folder
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  int HttpPort() const { return httpPort_; }
  int HttpsPort() const { return httpsPort_; }  // 0 without httpsPort

  // "http://USER:PASSWORD@127.0.0.1:PORT" (both escaped); "https://..." to
  // the TLS port. Empty user: no user information.
  std::string ProxyURL(std::string_view user, std::string_view password, bool https = false) const;

  std::string AccessLog() const;  // squid's access log so far

 private:
  SquidProxy() = default;
  void stop();

  std::string dir_;
  int pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace quenta::test
