// A real Kerberos realm for tests: an MIT KDC on a free 127.0.0.1 port with
// its own database, kdc.conf and krb5.conf in a temporary folder, user and
// service principals, keytabs, and tickets obtained with kinit.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenta::test {

class Kdc {
 public:
  static constexpr const char* kRealm = "QUENTA.TEST";

  // Creates the realm's database and starts the KDC, waiting until it
  // listens. Fails with the KDC's own messages when it cannot start, and
  // with a clear message when the Kerberos packages are not installed.
  static core::Result<std::unique_ptr<Kdc>> Start();
  ~Kdc();  // stops the KDC (waiting for it to end) and removes the folder
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  // The krb5.conf of the realm, for KRB5_CONFIG: it names no other realm and
  // no KDC but this one, and turns off every DNS lookup.
  const std::string& ConfigFile() const { return krb5Conf_; }

  // A user principal (name@QUENTA.TEST) with a password.
  core::Err AddUser(std::string_view name, std::string_view password);

  // A service principal with a random key ("HTTP/localhost"), written to a
  // keytab of its own; returns the keytab's path.
  core::Result<std::string> AddService(std::string_view principal);

  // Signs name in with kinit, the password on its standard input, into a
  // new file credential cache; returns it as "FILE:path" for KRB5CCNAME.
  core::Result<std::string> SignIn(std::string_view name, std::string_view password);

  // A credential cache that holds no ticket ("FILE:path" of a file that does
  // not exist), for KRB5CCNAME: never the user's own default cache.
  std::string EmptyCache() const;

 private:
  Kdc() = default;

  // Runs a Kerberos program of the realm to its end, with cache as its
  // credential cache and stdinFile as its input; its output, or an error
  // with the output when it failed.
  core::Result<std::string> run(const std::vector<std::string>& args, const std::string& cache,
                                const std::string& stdinFile) const;
  // Runs one kadmin.local query; it failed unless its output holds success.
  core::Err kadmin(const std::string& query, std::string_view success) const;

  std::string dir_;
  std::string krb5Conf_;
  std::string kdcConf_;
  pid_t pid_ = -1;
  int port_ = 0;
  int caches_ = 0;
};

}  // namespace quenta::test
