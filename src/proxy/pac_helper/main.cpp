// quenta-pac: evaluates one proxy script for the worker. It confines itself
// (pac_helper/sandbox.h) before reading anything, reads one request frame on
// standard input, answers with one result or error frame on standard output,
// and asks the worker, over the same two descriptors, for any address the
// script wants. The worker kills it at its deadline.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/pac_helper/pac_engine.h"
#include "proxy/pac_helper/sandbox.h"
#include "proxy/pac_protocol.h"

#ifdef QUENTA_TEST_HOOKS
#include <fcntl.h>
#endif

namespace quenta::pac_helper {
namespace {

namespace proto = proxy::pac_protocol;

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool readFull(char* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = read(0, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send(proto::Kind kind, std::string_view payload) {
  return writeAll(proto::Frame(kind, payload));
}

// The next frame of the worker, if it is of the expected kind and size.
std::optional<std::string> receive(proto::Kind expected, uint32_t maxLen) {
  char header[proto::kHeaderSize];
  if (!readFull(header, sizeof header)) return std::nullopt;
  const uint32_t len = proto::PayloadLength(std::string_view(header, sizeof header));
  if (header[0] != static_cast<char>(expected) || len > maxLen) return std::nullopt;
  std::string payload(len, '\0');
  if (!readFull(payload.data(), len)) return std::nullopt;
  return payload;
}

class WorkerChannel final : public Channel {
 public:
  std::optional<std::string> AskAddress(std::string_view host) override {
    return ask(proto::Kind::kResolve, host);
  }
  std::optional<std::string> AskMyAddress() override { return ask(proto::Kind::kMyAddress, ""); }
  void Alert(std::string_view text) override { send(proto::Kind::kAlert, text); }
  void Fatal(std::string_view text) override { send(proto::Kind::kError, text); }

 private:
  static std::optional<std::string> ask(proto::Kind kind, std::string_view payload) {
    if (!send(kind, payload)) return std::nullopt;
    return receive(proto::Kind::kAnswer, 256);
  }
};

[[noreturn]] void failAndExit(std::string_view why) {
  send(proto::Kind::kError, why);
  _exit(2);
}

// Everything that would need a file once confined: the time zone for local
// dates, the allocator's first set-up.
void prepare() {
  // With TZ unset the C library looks at /etc/localtime again on every
  // conversion; with TZ set and unchanged it keeps what it read first.
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::free(std::malloc(64));
}

#ifdef QUENTA_TEST_HOOKS
// Test builds: confine, then attempt one forbidden operation. The process is
// expected to die of SIGSYS; exit status 0 after "none", 1 when the attempt
// went through, 2 when the sandbox could not be set up.
int probe(std::string_view what) {
  prepare();
  if (!ApplySandbox(std::chrono::milliseconds(1000)).empty()) return 2;
  if (what == "none") return 0;
  if (what == "open") return open("/etc/hostname", O_RDONLY) >= 0 ? 1 : 3;
  if (what == "socket") return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 1 : 3;
  if (what == "connect") {
    // On the descriptor it already has: the call itself is what is refused.
    const struct sockaddr_storage addr{};
    return connect(0, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 3;
  }
  if (what == "execve") {
    char arg0[] = "/bin/true";
    char* const argv[] = {arg0, nullptr};
    execve(arg0, argv, nullptr);
    return 3;
  }
  if (what == "fork") return fork() >= 0 ? 1 : 3;
  if (what == "write-stderr") return write(2, "x", 1) == 1 ? 1 : 3;
  return 4;
}
#endif

int run(int argc, char** argv) {
#ifdef QUENTA_TEST_HOOKS
  if (argc == 3 && std::strcmp(argv[1], "--sandbox-probe") == 0) return probe(argv[2]);
#endif
  if (argc != 3 || std::strcmp(argv[1], "--budget-ms") != 0) {
    failAndExit("usage: quenta-pac --budget-ms N");
  }
  const long budgetMs = std::strtol(argv[2], nullptr, 10);
  if (budgetMs <= 0) failAndExit("the budget must be a positive number of milliseconds");
  const std::chrono::milliseconds budget(budgetMs);

  prepare();
  if (std::string err = ApplySandbox(budget); !err.empty()) failAndExit("sandbox: " + err);

  const std::optional<std::string> request = receive(proto::Kind::kRequest, proto::kMaxRequest);
  if (!request) failAndExit("no request");
  std::string_view rest = *request;
  const auto script = proto::NextField(rest);
  const auto url = proto::NextField(rest);
  const auto host = proto::NextField(rest);
  if (!script || !url || !host) failAndExit("malformed request");

  WorkerChannel channel;
  const Outcome out = Evaluate(*script, *url, *host, budget, channel);
  send(out.ok ? proto::Kind::kResult : proto::Kind::kError, out.text);
  return 0;
}

}  // namespace
}  // namespace quenta::pac_helper

int main(int argc, char** argv) {
  // _exit: nothing to flush, and destructors would only tear down the heap.
  _exit(quenta::pac_helper::run(argc, argv));
}
