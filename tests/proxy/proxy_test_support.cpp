// The shared pieces of the proxy tests.
#include "proxy_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "core/task.h"
#include "core/timing.h"
#include "proxy/manager.h"
#include "proxy/pac_runner.h"
#include "support/sync.h"

namespace quenta::proxy::test {

// Builds the surroundings a proxy test runs in and puts them back afterwards. Log lines go through
// a replaced sink into a list guarded by a mutex, environment changes go through ScopedEnv, and
// FakeScutil combines a TempDir with a changed PATH. ProxyTest ties these together: SetUp settles
// the timing before it resets the subsystem, and TearDown reads the captured log before it resets
// again. The fixture's members go in reverse order, so the directory is removed first, then the
// environment is restored, and the log sink last.
DiagCapture::DiagCapture() {
  // The sink holds this object's address, so it must be replaced before the object goes. The
  // prefix is 10 + 1 + 8 + 1 = 20 characters; a line no longer than that is kept whole.
  previous_ = core::SetDiagSink([this](std::string_view line) {
    // "YYYY/MM/DD hh:mm:ss " in front, LF at the end.
    std::string text(line.size() > 20 ? line.substr(20) : line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
  });
}

// Runs before the members are destroyed, so the sink is swapped out while lines_ and mu_ still
// exist.
DiagCapture::~DiagCapture() { core::SetDiagSink(std::move(previous_)); }

std::vector<std::string> DiagCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void DiagCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

int DiagCapture::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // No value means that the variable did not exist; setting it to an empty string would not be
    // the same.
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the state before the first change is kept: a variable going from A to B to C returns to
  // A, not to B.
  if (saved_.count(name) != 0) return;
  const char* v = getenv(name.c_str());
  saved_[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "quenta-proxy-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, hence the writable buffer and the
  // copy taken after the call.
  if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw on a file system error, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content, bool executable) const {
  const std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode is set or the script is run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

FakeScutil::FakeScutil(const TempDir& dir, ScopedEnv& env) : dir_(dir), env_(env) {}

void FakeScutil::Prints(std::string_view output, int status) {
  // The output goes into a file of its own, so quotes or dollar signs in it need no escaping for
  // the shell.
  const std::string out = dir_.Write("scutil-output", output);
  dir_.Write("bin/scutil",
             "#!/bin/sh\n[ \"$1\" = \"--proxy\" ] || exit 64\necho >> '" + dir_.Path() + "/scutil-runs'\ncat '" +
                 out + "'\nexit " + std::to_string(status) + "\n",
             true);
  // The system directories stay on PATH because the script itself needs cat.
  env_.Set("PATH", dir_.Path() + "/bin:/usr/bin:/bin");
}

int FakeScutil::Runs() const {
  // Each run appends one empty line, so lines are runs; before the first run there is no file and
  // the count is 0.
  std::ifstream in(dir_.Path() + "/scutil-runs");
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

void FakeScutil::Remove() {
  std::filesystem::create_directories(dir_.Path() + "/empty");
  env_.Set("PATH", dir_.Path() + "/empty");
}

namespace {

// Replaces the timing table only when it changes, and only once every pool
// thread is idle: a thread reads the table (under the pool's lock) as it
// becomes idle, and a concurrent write would race with that read.
void useTiming(const core::Timing& wanted) {
  bool same = true;
  for (auto field : core::kTimingFields) same = same && core::timing().*field == wanted.*field;
  if (same) return;
  quenta::test::Eventually([] {
    const auto s = core::GetTaskPoolStats();
    return s.idle == s.alive;
  });
  core::SetTimingForTest(wanted);
}

}  // namespace

void ProxyTest::SetUp() {
  useTiming(core::ScaledTiming(Divisor()));
  detail::ResetForTest();
  detail::SetPACHelperPathForTest(QUENTA_PAC_HELPER_PATH_FOR_TESTS);
  // Removes a resolver set by a test, so lookups no longer go to a test's function.
  detail::SetResolverForTest(nullptr);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.Unset(name);
  }
}

void ProxyTest::TearDown() {
  if (HasFailure()) {
    for (const auto& line : diag.Lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
  }
  for (const auto& line : diag.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << "the proxy password is in the log: " << line;
  }
  detail::ResetForTest();
  // A test's resolver may refer to its local variables, which are gone by now.
  detail::SetResolverForTest(nullptr);
}

net::Url U(std::string_view text) {
  auto [url, err] = net::ParseURL(text);
  // An EXPECT, since ASSERT can only be used in a function returning void.
  EXPECT_FALSE(err) << core::ErrText(err);
  return url;
}

std::string Text(const core::Result<std::optional<net::Url>>& r) {
  if (r.err) return "error: " + core::ErrText(r.err);
  // A result without error and without URL means no proxy, which must stay distinct from a
  // failure.
  return r.value ? r.value->String() : "none";
}

}  // namespace quenta::proxy::test
