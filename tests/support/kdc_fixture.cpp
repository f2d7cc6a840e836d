// Making a test realm: the generated krb5.conf and kdc.conf, the database
// (kdb5_util), principals and keytabs (kadmin.local), tickets (kinit), the
// KDC on a free port with a retry when one was taken meanwhile, and the
// environment every Kerberos program of the realm runs in.
#include "support/kdc_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/format.h"
#include "support/daemon.h"
#include "support/sync.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quenta::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only the database's own key: the realm lives as long as one test.
constexpr const char* kMasterPassword = "quenta-test-master-key";

std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

void writeText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Names and passwords go into kadmin's command line, which splits at blanks
// and reads quotes.
bool plainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// The client side. The proxy is reached as "localhost" and its service
// principal is HTTP/localhost: GSS-API would otherwise canonicalise the host
// name through DNS, forward and reverse (127.0.0.1 turns into whatever name
// the hosts file gives first, a machine name or "localhost.localdomain"),
// and ask for a ticket to a principal the realm does not have. With
// dns_canonicalize_hostname and rdns off the name stays as written, and
// domain_realm maps it to this realm. TCP only (udp_preference_limit = 1):
// the KDC listens on TCP alone, where the fixture can see it listening.
std::string krb5Conf(int port) {
  return core::Sprintf(
      "[libdefaults]\n"
      "  default_realm = %s\n"
      "  dns_lookup_kdc = false\n"
      "  dns_lookup_realm = false\n"
      "  dns_canonicalize_hostname = false\n"
      "  rdns = false\n"
      "  udp_preference_limit = 1\n"
      "[realms]\n"
      "  %s = {\n"
      "    kdc = 127.0.0.1:%d\n"
      "  }\n"
      "[domain_realm]\n"
      "  localhost = %s\n",
      Kdc::kRealm, Kdc::kRealm, port, Kdc::kRealm);
}

// The KDC side: the database and the logs in the folder, TCP on 127.0.0.1
// only (an empty kdc_listen: no UDP).
std::string kdcConf(const std::string& dir, int port) {
  return core::Sprintf(
      "[kdcdefaults]\n"
      "  kdc_listen = \"\"\n"
      "  kdc_tcp_listen = 127.0.0.1:%d\n"
      "[realms]\n"
      "  %s = {\n"
      "    database_name = %s/principal\n"
      "    key_stash_file = %s/stash\n"
      "  }\n"
      "[logging]\n"
      "  kdc = FILE:%s/kdc.log\n"
      "  admin_server = FILE:%s/kadmin.log\n"
      "  default = FILE:%s/krb5.log\n",
      port, Kdc::kRealm, dir, dir, dir, dir, dir);
}

// Starts args[0] with standard input from stdinFile, output and errors into
// outFile, and the environment of the test less its Kerberos variables plus
// env.
core::Result<pid_t> spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& stdinFile, const std::string& outFile) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KRB5", 4) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  return SpawnDaemon(args, outFile, SpawnOptions{stdinFile, std::move(environment)});
}

}  // namespace

core::Result<std::unique_ptr<Kdc>> Kdc::Start() {
  for (const char* program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    if (findProgram(program).empty()) {
      return core::Errorf("%s is not installed (krb5-kdc, krb5-admin-server, krb5-user); run scripts/install-deps.sh",
                          program);
    }
  }
  std::unique_ptr<Kdc> kdc(new Kdc());
  std::string templ = (fs::temp_directory_path() / "quenta-kdc-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return core::NewErr("kdc fixture: cannot make a temporary folder");
  kdc->dir_ = templ;
  kdc->krb5Conf_ = kdc->dir_ + "/krb5.conf";
  kdc->kdcConf_ = kdc->dir_ + "/kdc.conf";
  const std::string& dir = kdc->dir_;

  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    kdc->port_ = FreePort();
    writeText(kdc->krb5Conf_, krb5Conf(kdc->port_));
    writeText(kdc->kdcConf_, kdcConf(dir, kdc->port_));
    if (attempt == 0) {
      auto [output, err] = kdc->run({findProgram("kdb5_util"), "create", "-s", "-r", kRealm, "-P", kMasterPassword},
                                    kdc->EmptyCache(), "/dev/null");
      if (err) return core::Errorf("kdc fixture: creating the database: %v", err);
    }
    auto [pid, spawnErr] =
        spawn({findProgram("krb5kdc"), "-n", "-r", kRealm},
              {"KRB5_CONFIG=" + kdc->krb5Conf_, "KRB5_KDC_PROFILE=" + kdc->kdcConf_}, "/dev/null", dir + "/kdc.out");
    if (spawnErr) return core::Errorf("kdc fixture: %v", spawnErr);
    kdc->pid_ = pid;
    const DaemonStart started = WaitListening(pid, {kdc->port_});
    if (started == DaemonStart::kListening) return kdc;
    if (started == DaemonStart::kTimedOut) {
      StopDaemon(kdc->pid_);
      return core::NewErr("the KDC did not listen within the time limit:\n" + ReadFile(dir + "/kdc.log"));
    }
    kdc->pid_ = -1;
    failure = ReadFile(dir + "/kdc.out") + ReadFile(dir + "/kdc.log");
    if (failure.find("in use") == std::string::npos) break;  // not a lost race for the port
  }
  return core::NewErr("the KDC failed to start:\n" + failure);
}

Kdc::~Kdc() {
  StopDaemon(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

core::Err Kdc::AddUser(std::string_view name, std::string_view password) {
  if (!plainWord(name) || !plainWord(password)) return core::NewErr("kdc fixture: names and passwords have no blanks");
  return kadmin(core::Sprintf("addprinc -pw %s %s", password, name), "created.");
}

core::Result<std::string> Kdc::AddService(std::string_view principal) {
  if (!plainWord(principal)) return core::NewErr("kdc fixture: principal names have no blanks");
  std::string file;
  for (char c : principal) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string keytab = dir_ + "/" + file + ".keytab";
  if (core::Err err = kadmin(core::Sprintf("addprinc -randkey %s", principal), "created.")) return err;
  if (core::Err err = kadmin(core::Sprintf("ktadd -k %s %s", keytab, principal), "added to keytab")) return err;
  return keytab;
}

core::Result<std::string> Kdc::SignIn(std::string_view name, std::string_view password) {
  const int n = ++caches_;
  const std::string cache = core::Sprintf("FILE:%s/cc-%d", dir_, n);
  const std::string passwordFile = core::Sprintf("%s/password-%d", dir_, n);
  writeText(passwordFile, std::string(password) + "\n");
  ::chmod(passwordFile.c_str(), 0600);
  // kinit reads the password from its standard input when that is no
  // terminal.
  auto [output, err] = run({findProgram("kinit"), std::string(name) + "@" + kRealm}, cache, passwordFile);
  ::unlink(passwordFile.c_str());
  if (err) return err;
  return cache;
}

std::string Kdc::EmptyCache() const { return "FILE:" + dir_ + "/no-ticket-cache"; }

core::Err Kdc::kadmin(const std::string& query, std::string_view success) const {
  auto [output, err] = run({findProgram("kadmin.local"), "-r", kRealm, "-q", query}, EmptyCache(), "/dev/null");
  if (err) return err;
  // kadmin.local exits with 0 when a query fails: only its report tells.
  if (output.find(success) == std::string::npos) return core::Errorf("kadmin.local %q failed:\n%s", query, output);
  return nullptr;
}

core::Result<std::string> Kdc::run(const std::vector<std::string>& args, const std::string& cache,
                                   const std::string& stdinFile) const {
  const std::string out = dir_ + "/command.out";
  auto [pid, err] =
      spawn(args, {"KRB5_CONFIG=" + krb5Conf_, "KRB5_KDC_PROFILE=" + kdcConf_, "KRB5CCNAME=" + cache}, stdinFile, out);
  if (err) return err;
  const std::optional<int> ended = WaitForExit(pid, Clock::now() + kSafety);
  if (!ended) {
    ::kill(pid, SIGKILL);
    int killed = 0;
    ::waitpid(pid, &killed, 0);
    return core::Errorf("%s did not end within the time limit", args[0]);
  }
  const int status = *ended;
  std::string output = ReadFile(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Errorf("%s failed:\n%s", args[0], output);
  return output;
}

}  // namespace quenta::test
