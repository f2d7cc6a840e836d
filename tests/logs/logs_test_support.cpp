// The shared pieces of the job log tests.
#include "logs_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>

#include "net/environment.h"

namespace quenta::logs::test {

std::chrono::system_clock::time_point Jan31At140509UTC() {
  return std::chrono::system_clock::from_time_t(1769868309);
}

void LogsTest::SetUp() {
  ProxyTest::SetUp();
  env.Set("TZ", kZone);
  // POSIX does not promise that localtime_r reads TZ again, so the changed zone is passed on to
  // the C library here.
  tzset();
  net::SetKorvidClientID("quenta/1.4.2");
}

void LogsTest::TearDown() {
  net::SetKorvidClientID("");
  ProxyTest::TearDown();
}

std::string LogsTest::NewID() {
  static std::atomic<int> next{0};
  return "job-" + std::to_string(++next);
}

std::string LogsTest::Folder(std::string_view name) const { return tmp.Path() + "/" + std::string(name); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool HasStamp(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Only the shape is checked: d takes any digit and the other characters must match exactly, so
    // 9999/99/99 99:99:99 and a space would pass too.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

std::vector<std::string> Entries(std::string_view content) {
  std::vector<std::string> entries;
  while (!content.empty()) {
    const auto lf = content.find('\n');
    // The line keeps its line feed, and a last line without one runs to the end, so each turn
    // takes at least one character and the loop ends.
    const std::string_view line = content.substr(0, lf == std::string_view::npos ? content.size() : lf + 1);
    content.remove_prefix(line.size());
    if (HasStamp(line)) {
      entries.emplace_back(line.substr(20));
    } else if (entries.empty()) {
      ADD_FAILURE() << "the log does not begin with a date and time: " << line;
      // Kept as an entry, the bad line takes in the unstamped lines after it, so the failure is
      // reported once.
      entries.emplace_back(line);
    } else {
      entries.back() += line;
    }
  }
  return entries;
}

StderrCapture::StderrCapture(const std::string& path) : path_(path) {
  saved_ = dup(STDERR_FILENO);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0) {
    ADD_FAILURE() << "cannot redirect standard error";
    return;
  }
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  // After the first call saved_ is -1, so a later call, such as the destructor's, leaves
  // descriptor 2 alone and only reads the file again.
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  return ReadFile(path_);
}

}  // namespace quenta::logs::test
