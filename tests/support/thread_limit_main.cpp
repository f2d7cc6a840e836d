// quenta-thread-limit: runs a program under a limit on its threads, so that
// a test sees how the program fares when the system refuses it one.
//
//   quenta-thread-limit LIMIT PROGRAM [ARG...]
//   QUENTA_THREAD_LIMIT=LIMIT QUENTA_THREAD_LIMIT_EXEC=PROGRAM quenta-thread-limit
//
// The second form serves launchers that pass no arguments (the worker's);
// both variables leave the environment before PROGRAM starts.
//
// The limit is RLIMIT_NPROC, which counts every thread of the user and does
// not hold for root. So PROGRAM runs as a user with no other thread: as
// root, a user id that no process uses; otherwise in a user namespace of its
// own, where the count covers only PROGRAM's threads. Exit status 125 and a
// line on standard error when the limit cannot be set up.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "quenta-thread-limit: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kSetupFailed);
}

// True when some process runs with uid as its real user.
bool uidInUse(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) fail("open /proc");
  bool used = false;
  for (dirent* e; !used && (e = ::readdir(proc)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      used = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      break;
    }
  }
  ::closedir(proc);
  return used;
}

void becomeUnusedUser() {
  // High ids, one range per launching process, so that concurrent tests
  // differ.
  const uid_t base = 0x70000000u + static_cast<uid_t>(::getpid() % 0x10000) * 16u;
  for (uid_t uid = base; uid < base + 16; ++uid) {
    if (uidInUse(uid)) continue;
    if (::setgroups(0, nullptr) != 0) fail("setgroups");
    if (::setgid(uid) != 0) fail("setgid");
    if (::setuid(uid) != 0) fail("setuid");
    return;
  }
  errno = EBUSY;
  fail("no unused user id");
}

void writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("open ") + path);
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) fail(std::string("write ") + path);
}

void enterUserNamespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) fail("unshare(CLONE_NEWUSER)");
  writeFile("/proc/self/setgroups", "deny");
  writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

int main(int argc, char** argv) {
  std::string limitText;
  std::vector<char*> args;
  if (argc >= 3) {
    limitText = argv[1];
    args.assign(argv + 2, argv + argc);
  } else {
    const char* limit = std::getenv("QUENTA_THREAD_LIMIT");
    const char* program = std::getenv("QUENTA_THREAD_LIMIT_EXEC");
    if (limit == nullptr || program == nullptr) {
      std::fprintf(stderr, "usage: quenta-thread-limit LIMIT PROGRAM [ARG...]\n");
      return 2;
    }
    limitText = limit;
    args.push_back(::strdup(program));
    ::unsetenv("QUENTA_THREAD_LIMIT");
    ::unsetenv("QUENTA_THREAD_LIMIT_EXEC");
  }
  args.push_back(nullptr);
  const rlim_t limit = std::strtoul(limitText.c_str(), nullptr, 10);
  if (limit == 0) {
    std::fprintf(stderr, "quenta-thread-limit: the limit must be a positive number, not %s\n", limitText.c_str());
    return 2;
  }

  // The user first: the limit then counts the new user's threads only.
  if (::geteuid() == 0) {
    becomeUnusedUser();
  } else {
    enterUserNamespace();
  }
  const rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &r) != 0) fail("setrlimit(RLIMIT_NPROC)");
  ::execv(args[0], args.data());
  fail(std::string("exec ") + args[0]);
}
