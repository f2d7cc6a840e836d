// The diagnostic log's line format and its sink.
#include "core/diag_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace quenta::core {

namespace {
struct DiagState {
  std::mutex mu;
  bool dev = false;  // guarded by mu
  DiagSink sink;     // guarded by mu; empty means descriptor 2
};

DiagState& state() {
  static auto* s = new DiagState;  // leaked: tasks may log during exit
  return *s;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

void SetDiagDev(bool dev) {
  std::lock_guard lock(state().mu);
  state().dev = dev;
}

DiagSink SetDiagSink(DiagSink sink) {
  std::lock_guard lock(state().mu);
  std::swap(state().sink, sink);
  return sink;
}

std::string FormatDiagLine(std::chrono::system_clock::time_point t, bool dev,
                           const SourceLoc& loc, std::string_view text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  if (dev) line += Sprintf("%s:%d: ", baseName(loc.file), loc.line);
  line += text;
  return line;
}

void LogText(const SourceLoc& loc, std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);  // also keeps lines whole and in order
  std::string line = FormatDiagLine(std::chrono::system_clock::now(), s.dev, loc, text);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (s.sink) {
    s.sink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace quenta::core
