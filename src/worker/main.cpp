// quenta-worker: reads the IPC key from descriptor 3, builds the
// authenticated input and the event bus, and waits for "wakeup".
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/diag_log.h"
#include "core/io.h"
#include "ipc/auth_key.h"
#include "ipc/auth_reader.h"
#include "ipc/bus.h"
#include "ipc/output.h"
#include "worker/services.h"
#include "worker/test_hooks.h"
#include "worker/wakeup.h"

namespace {
// The environment name compiled into the worker: empty for production.
constexpr const char* envFlag = QUENTA_ENV;

// The worker runs a thread per part in flight (up to 64) beside its
// handlers; the C library would give each a heap of its own (up to eight
// per core), and memory freed in one is not reused by another. A few
// shared heaps hold a download of 10,000 small files in two thirds of the
// memory at the same CPU.
constexpr int kMallocArenas = 4;
}  // namespace

int main() {
  using namespace quenta;
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
  core::SetDiagDev(std::string(envFlag) == "dev");
  // A closed standard output must not end the process; writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  worker::ApplyTestHooks();

  auto [key, err] = ipc::readIPCAuthKey();
  if (err) {
    core::Logf("[ipc] auth failed: %v", err);
    return 1;
  }
  auto input = ipc::NewAuthenticatedReader(std::make_shared<core::FdReader>(0, "stdin"), key);
  // "wakeup" is registered before the first line is read: it is the only
  // command understood until the set-up it runs has registered the others.
  ipc::BusOptions options;
  options.beforeScan = [](const std::shared_ptr<ipc::IPC>& bus) {
    bus->On("wakeup", worker::NewWakeupHandler(bus, envFlag));
  };
  // A burst of commands runs on the bus's bounded lanes; the commands that
  // release or steer the others never queue behind them.
  options.lanes = worker::CommandLanes();
  auto bus = ipc::NewCustom(input, ipc::Stdout(), std::move(options));

  // The process ends through the bus (end of input) or a signal.
  for (;;) ::pause();
}
