// Starting and stopping squid for proxy tests: the generated configuration,
// the password file (hex MD5, which squid's NCSA helper accepts), the
// Kerberos helper's keytab and krb5.conf, free ports with a retry when one
// was taken meanwhile, and the wait until it listens.
#include "support/squid_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/format.h"
#include "support/daemon.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

extern char** environ;

namespace quenta::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kEnv = "/usr/bin/env";

bool usesBasic(ProxyAuth a) {
  return a == ProxyAuth::kBasic || a == ProxyAuth::kBasicAndNtlm || a == ProxyAuth::kNegotiateAndBasic;
}
bool usesNtlm(ProxyAuth a) { return a == ProxyAuth::kNtlm || a == ProxyAuth::kBasicAndNtlm; }
bool usesNegotiate(ProxyAuth a) { return a == ProxyAuth::kNegotiate || a == ProxyAuth::kNegotiateAndBasic; }

std::string findHelper(const char* name) {
  for (const char* dir : {"/usr/lib/squid", "/usr/lib64/squid", "/usr/libexec/squid"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += core::Sprintf("%02x", static_cast<unsigned>(digest[i]));
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += core::Sprintf("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// A port free at this moment (squid cannot be given port 0).
void writeFile(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

std::string config(const SquidOptions& o, const std::string& dir, int httpPort, int httpsPort, const char* runAs) {
  std::string c;
  c += core::Sprintf("http_port 127.0.0.1:%d\n", httpPort);
  if (httpsPort != 0) {
    c += core::Sprintf("https_port 127.0.0.1:%d tls-cert=%s/cert.pem tls-key=%s/key.pem\n", httpsPort, dir, dir);
  }
  c += core::Sprintf(
      "pid_filename %s/squid.pid\n"
      "cache_log %s/cache.log\n"
      "access_log stdio:%s/access.log\n"
      "cache_store_log none\n"
      "cache deny all\n"
      "coredump_dir %s\n"
      "netdb_filename none\n"
      "shutdown_lifetime 0 seconds\n"
      "pinger_enable off\n"
      "visible_hostname quenta-test-proxy\n",
      dir, dir, dir, dir);
  if (runAs != nullptr) c += core::Sprintf("cache_effective_user %s\n", runAs);
  if (usesNegotiate(o.auth)) {
    // The helper reads the realm's krb5.conf, not the system's, and keeps
    // its replay cache in the folder. GSS_C_NO_NAME: any principal of the
    // keytab, which holds HTTP/localhost alone. Offered first, squid lists
    // it first in its challenge.
    c += core::Sprintf(
        "auth_param negotiate program %s KRB5_CONFIG=%s/krb5.conf %s -k %s/http.keytab -c %s -s GSS_C_NO_NAME\n"
        "auth_param negotiate children 2\n"
        "auth_param negotiate keep_alive on\n",
        kEnv, dir, findHelper("negotiate_kerberos_auth"), dir, dir);
  }
  if (usesNtlm(o.auth)) {
    c += core::Sprintf("auth_param ntlm program %s\nauth_param ntlm children 2\n", findHelper("ntlm_fake_auth"));
  }
  if (usesBasic(o.auth)) {
    c += core::Sprintf(
        "auth_param basic program %s %s/passwd\n"
        "auth_param basic children 2\n"
        "auth_param basic realm quenta test proxy\n",
        findHelper("basic_ncsa_auth"), dir);
  }
  if (o.auth == ProxyAuth::kNone) {
    c += "http_access allow all\n";
  } else {
    // The NTLM test helper reports names with stray characters around them
    // ("a\alicew" for alice), and Negotiate names the realm
    // ("alice@QUENTA.TEST"), so the user is matched as a pattern. A denial
    // on an authentication rule answers 407, a new challenge.
    c += core::Sprintf("acl allowed proxy_auth_regex %s\nhttp_access deny !allowed\nhttp_access allow all\n", o.user);
  }
  return c;
}

}  // namespace

core::Result<std::unique_ptr<SquidProxy>> SquidProxy::Start(const SquidOptions& options) {
  if (::access(kSquid, X_OK) != 0) {
    return core::NewErr("squid is not installed (no /usr/sbin/squid); run scripts/install-deps.sh");
  }
  if (usesBasic(options.auth) && findHelper("basic_ncsa_auth").empty()) {
    return core::NewErr("squid's basic_ncsa_auth helper is missing");
  }
  if (usesNtlm(options.auth) && findHelper("ntlm_fake_auth").empty()) {
    return core::NewErr("squid's ntlm_fake_auth helper is missing");
  }
  if (usesNegotiate(options.auth)) {
    if (findHelper("negotiate_kerberos_auth").empty() || ::access(kEnv, X_OK) != 0) {
      return core::NewErr("squid's negotiate_kerberos_auth helper (or /usr/bin/env) is missing");
    }
    if (options.keytab.empty() || options.krb5Config.empty()) {
      return core::NewErr("squid fixture: Negotiate needs the service's keytab and the realm's krb5.conf");
    }
  }
  for (char c : options.user) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return core::NewErr("squid fixture: user names are letters and digits");
  }

  std::unique_ptr<SquidProxy> proxy(new SquidProxy());
  std::string templ = (fs::temp_directory_path() / "quenta-squid-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return core::NewErr("squid fixture: cannot make a temporary folder");
  proxy->dir_ = templ;
  const std::string& dir = proxy->dir_;
  writeFile(fs::path(dir) / "passwd", options.user + ":" + md5Hex(options.password) + "\n");
  if (options.httpsPort) {
    writeFile(fs::path(dir) / "cert.pem", TestCertificates().certPem);
    writeFile(fs::path(dir) / "key.pem", TestCertificates().keyPem);
  }
  if (usesNegotiate(options.auth)) {
    proxy->host_ = "localhost";
    std::error_code ec;
    fs::copy_file(options.keytab, fs::path(dir) / "http.keytab", ec);
    if (!ec) fs::copy_file(options.krb5Config, fs::path(dir) / "krb5.conf", ec);
    if (ec) return core::Errorf("squid fixture: copying the Kerberos files: %s", ec.message());
  }

  // Squid refuses to run as root: it switches to an unprivileged user, which
  // must own the folder to write its logs there.
  const char* runAs = nullptr;
  if (::geteuid() == 0) {
    for (const char* name : {"proxy", "squid", "nobody"}) {
      if (passwd* pw = ::getpwnam(name)) {
        runAs = name;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
          if (::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return core::NewErr("squid fixture: chown failed");
          }
        }
        if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return core::NewErr("squid fixture: chown failed");
        break;
      }
    }
  }

  // A service name of its own keeps the shared-memory segments of squids
  // running side by side apart.
  const std::string service = "quenta" + fs::path(dir).filename().string().substr(sizeof("quenta-squid-") - 1);
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    proxy->httpPort_ = FreePort();
    proxy->httpsPort_ = options.httpsPort ? FreePort() : 0;
    const std::string conf = dir + "/squid.conf";
    writeFile(conf, config(options, dir, proxy->httpPort_, proxy->httpsPort_, runAs));
    const std::string out = dir + "/squid.out";

    auto [pid, spawnErr] = SpawnDaemon({kSquid, "-N", "-n", service, "-f", conf}, out);
    if (spawnErr) return core::Errorf("squid fixture: %v", spawnErr);
    proxy->pid_ = pid;
    std::vector<int> ports = {proxy->httpPort_};
    if (proxy->httpsPort_ != 0) ports.push_back(proxy->httpsPort_);
    const DaemonStart started = WaitListening(pid, ports);
    if (started == DaemonStart::kListening) return proxy;
    const bool exited = started == DaemonStart::kExited;
    if (!exited) {
      proxy->stop();
      return core::NewErr("squid did not listen within the time limit:\n" + ReadFile(fs::path(dir) / "cache.log"));
    }
    proxy->pid_ = -1;
    failure = ReadFile(out) + ReadFile(fs::path(dir) / "cache.log");
    if (failure.find("in use") == std::string::npos) break;  // not a lost race for a port
  }
  return core::NewErr("squid failed to start:\n" + failure);
}

SquidProxy::~SquidProxy() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void SquidProxy::stop() { StopDaemon(pid_); }

std::string SquidProxy::ProxyURL(std::string_view user, std::string_view password, bool https) const {
  std::string url = https ? "https://" : "http://";
  if (!user.empty()) url += escape(user) + ":" + escape(password) + "@";
  return url + host_ + ":" + std::to_string(https ? httpsPort_ : httpPort_);
}

std::string SquidProxy::AccessLog() const { return ReadFile(fs::path(dir_) / "access.log"); }

bool SquidProxy::AccessLogHas(std::initializer_list<std::string_view> parts) const {
  std::istringstream lines(AccessLog());
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace quenta::test
