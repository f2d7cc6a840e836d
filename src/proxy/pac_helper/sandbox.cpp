// The helper's confinement: rlimits first, then the seccomp allow-list.
#include "proxy/pac_helper/sandbox.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenta::pac_helper {
namespace {

// Takes the error number as an argument because the callers get it from different places: errno
// for setrlimit, a negated return value for libseccomp.
std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Sets both the soft and the hard limit, so the process cannot raise it again.
std::string limit(int resource, rlim_t value, const char* name) {
  const struct rlimit rl = {value, value};
  if (setrlimit(resource, &rl) != 0) return errnoText(name, errno);
  return {};
}

std::string applyLimits(std::chrono::milliseconds budget) {
  // Rounds the budget up to whole seconds and adds one: 1500 ms gives 2499 / 1000 = 2, plus 1, so
  // 3 seconds of processor time.
  const auto cpuSeconds = static_cast<rlim_t>((budget.count() + 999) / 1000 + 1);
  // A limit of 0 descriptors refuses new ones, while those already open, such as the two pipe
  // ends, go on working.
  const struct {
    int resource;
    rlim_t value;
    const char* name;
  } limits[] = {
      {RLIMIT_AS, kAddressSpaceLimit, "RLIMIT_AS"},
      {RLIMIT_CPU, cpuSeconds, "RLIMIT_CPU"},
      {RLIMIT_CORE, 0, "RLIMIT_CORE"},
      {RLIMIT_NOFILE, 0, "RLIMIT_NOFILE"},
      {RLIMIT_FSIZE, 0, "RLIMIT_FSIZE"},
      {RLIMIT_NPROC, 0, "RLIMIT_NPROC"},
      {RLIMIT_MEMLOCK, 0, "RLIMIT_MEMLOCK"},
  };
  // Stops at the first limit that fails; those set before it stay in force.
  for (const auto& l : limits) {
    if (std::string err = limit(l.resource, l.value, l.name); !err.empty()) return err;
  }
  return {};
}

// libseccomp returns -errno.
std::string check(int rc, const char* what) {
  return rc == 0 ? std::string() : errnoText(what, -rc);
}

// One argument condition (the SCMP_A* macros are C compound literals).
scmp_arg_cmp argIs(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  // The second value b matters only to comparisons that take two, such as the masked one; the
  // equality rules leave it 0.
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

std::string applyFilter() {
  // The default action is to kill the whole process, so a system call without a matching rule ends
  // the helper rather than returning an error.
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (f == nullptr) return "seccomp_init failed";
  struct Rule {
    int syscall;
    unsigned argCount;
    scmp_arg_cmp arg;
  };
  // Argument 2 is the protection of both mmap and mprotect. The condition is (prot & PROT_EXEC) ==
  // 0: read and write together pass, anything with the execute bit does not match.
  const scmp_arg_cmp noExec = argIs(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  const Rule rules[] = {
      // The two pipe ends, and nothing else.
      {SCMP_SYS(read), 1, argIs(0, SCMP_CMP_EQ, 0)},
      {SCMP_SYS(write), 1, argIs(0, SCMP_CMP_EQ, 1)},
      // Memory, never executable.
      {SCMP_SYS(mmap), 1, noExec},
      {SCMP_SYS(mprotect), 1, noExec},
      {SCMP_SYS(munmap), 0, {}},
      {SCMP_SYS(mremap), 0, {}},
      {SCMP_SYS(brk), 0, {}},
      {SCMP_SYS(madvise), 0, {}},
      // Clocks (usually answered without a system call), futex, the end.
      {SCMP_SYS(clock_gettime), 0, {}},
      {SCMP_SYS(clock_getres), 0, {}},
      {SCMP_SYS(gettimeofday), 0, {}},
      {SCMP_SYS(time), 0, {}},
      {SCMP_SYS(futex), 0, {}},
      {SCMP_SYS(rt_sigreturn), 0, {}},
      {SCMP_SYS(exit), 0, {}},
      {SCMP_SYS(exit_group), 0, {}},
  };
  std::string err;
  for (const Rule& r : rules) {
    // The count tells the variadic function how many conditions follow, so a rule without one must
    // not pass its empty arg.
    const int rc = r.argCount == 0 ? seccomp_rule_add(f, SCMP_ACT_ALLOW, r.syscall, 0)
                                   : seccomp_rule_add(f, SCMP_ACT_ALLOW, r.syscall, 1, r.arg);
    err = check(rc, "seccomp_rule_add");
    if (!err.empty()) break;
  }
  // Loaded only when every rule was added, because a partial list would kill the helper at a call
  // it needs.
  if (err.empty()) err = check(seccomp_load(f), "seccomp_load");
  // Frees the library's description on success and failure alike; a filter already loaded stays
  // active in the kernel.
  seccomp_release(f);
  return err;
}

}  // namespace

// The order matters: setrlimit is not on the allow-list, so setting limits after the filter would
// kill the process. An empty string means both steps succeeded.
std::string ApplySandbox(std::chrono::milliseconds budget) {
  if (std::string err = applyLimits(budget); !err.empty()) return err;
  return applyFilter();
}

}  // namespace quenta::pac_helper
