// Starting and stopping korvid-sim for the driver.
#include "tools/quenta/sim_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.h"
#include "core/io.h"

namespace quenta::driver {

core::Result<std::unique_ptr<SimService>> SimService::Start(const std::string& simPath, const std::string& fixture,
                                                            const std::string& dataDir,
                                                            const std::vector<std::string>& extraArgs) {
  std::unique_ptr<SimService> s(new SimService());
  if (dataDir.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "quenta-sim-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) return core::SysError("mkdtemp", templ, errno);
    s->dir_ = templ;
    // Set only for the temporary folder; the destructor leaves a folder given by the caller alone.
    s->ownDir_ = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) return core::Errorf("create %s: %s", dataDir, ec.message());
    s->dir_ = dataDir;
  }

  std::vector<std::string> args = {simPath, "--data-dir", s->dir_, "--exit-with-stdin"};
  if (!fixture.empty()) {
    args.push_back("--fixture");
    args.push_back(fixture);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or grow from here to the
  // exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // dup2 clears the close-on-exec flag on descriptors 0 and 1, so the simulator keeps those two
  // and loses the originals. If it inherited in[1], it would hold its own input open and never see
  // it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return core::SysError("pipe", "", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return core::SysError("pipe", "", err);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return core::SysError("fork", simPath, err);
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s->pid_ = pid;
  s->stdin_ = in[1];

  core::FdReader reader(out[0], "korvid-sim");
  core::LineReader lines(reader);
  // Blocks until the simulator prints its first line. As our copy of the write end is closed, a
  // child that fails to exec and exits with 127 ends the pipe, and that shows up as an error here
  // instead of a hang.
  auto [line, err] = lines.Next();
  ::close(out[0]);
  if (err) return core::Errorf("korvid-sim (%s) did not start: %v", simPath, err);
  s->ready_ = nlohmann::json::parse(line, nullptr, false);
  if (!s->ready_.is_object()) return core::Errorf("korvid-sim wrote no ready line: %s", line);

  std::ifstream file(s->ready_.value("credentials_file", ""));
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json credentials = nlohmann::json::parse(text.str(), nullptr, false);
  if (!credentials.is_object()) return core::NewErr("korvid-sim's credentials file cannot be read");
  s->tokenURL_ = credentials.value("token_url", "");
  const auto users = credentials.value("users", nlohmann::json::array());
  // Only the first user counts; with no users the tokens stay empty and the start still succeeds.
  if (!users.empty() && users[0].is_object()) {
    s->tokens_.access = users[0].value("access_token", "");
    s->tokens_.refresh = users[0].value("refresh_token", "");
  }
  return s;
}

ServiceAddress SimService::Address() const {
  return {ready_.value("api_url", ""), ready_.value("socket_url", ""), ready_.value("ca_file", "")};
}

int SimService::Wait() {
  int status = 0;
  // Clearing pid_ keeps the destructor from waiting for a process already reaped, whose number the
  // system may have given to another.
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimService::~SimService() {
  // The order matters: the simulator ends when its input closes, so waiting first would block
  // forever, and the folder is removed only once the process using it is gone.
  if (stdin_ >= 0) ::close(stdin_);  // the simulator ends with its input
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  if (ownDir_) {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace quenta::driver
