// A real proxy for tests: squid on free 127.0.0.1 ports, configured in a
// temporary folder (no cache; logs, pid file and password file there) with
// Basic authentication, NTLM, both, Negotiate (Kerberos, from a test realm's
// keytab), Negotiate and Basic, or none, and optionally an https port.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::test {

enum class ProxyAuth { kNone, kBasic, kNtlm, kBasicAndNtlm, kNegotiate, kNegotiateAndBasic };

struct SquidOptions {
  ProxyAuth auth = ProxyAuth::kBasic;
  bool httpsPort = false;  // also a TLS port with the test certificate (TestCertificates)
  // The one user let through. Basic checks the password; squid's NTLM test
  // helper accepts any password, so with NTLM only the user name decides.
  // Negotiate lets through the principal of that name in any realm.
  std::string user = "alice";
  std::string password = "s3cret-Pa55";
  // Negotiate: the keytab of the proxy's service principal HTTP/localhost
  // and the realm's krb5.conf (both copied into the folder, where squid's
  // unprivileged user can read them).
  std::string keytab{};
  std::string krb5Config{};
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

  // "http://USER:PASSWORD@HOST:PORT" (both escaped); "https://..." to the
  // TLS port. Empty user: no user information. HOST is Host().
  std::string ProxyURL(std::string_view user, std::string_view password, bool https = false) const;

  // The name clients reach the proxy by: "localhost" with Negotiate, where
  // the client asks for a ticket to HTTP/<that name> (see kdc_fixture.cpp),
  // "127.0.0.1" otherwise. Both are 127.0.0.1.
  const std::string& Host() const { return host_; }

  std::string AccessLog() const;  // squid's access log so far
  // True when one line of the access log so far holds every part.
  bool AccessLogHas(std::initializer_list<std::string_view> parts) const;

 private:
  SquidProxy() = default;
  void stop();

  std::string dir_;
  std::string host_ = "127.0.0.1";
  int pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace quenta::test
