// The diagnostic log: one line per entry on standard error, prefixed with the
// UTC date and time (YYYY/MM/DD hh:mm:ss) and, in development builds, the
// source file's base name and line. Bracketed prefixes name the area.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"

namespace quenta::core {

// Where a log call stands in the source. (The compilers' builtins serve
// where std::source_location is not available with every compiler we use.)
struct SourceLoc {
  const char* file = "";
  int line = 0;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(), int l = __builtin_LINE()) {
    return SourceLoc{f, l};
  }
};

// A format text that remembers where it was written.
struct FmtLoc {
  std::string_view fmt;
  SourceLoc loc;
  FmtLoc(const char* f, SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(f), loc(l) {}
  FmtLoc(std::string_view f, SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(f), loc(l) {}
};

// With dev set, lines carry "file:line: " after the time.
void SetDiagDev(bool dev);

// Where lines go (each complete line, LF included). Default: one write(2) to
// descriptor 2. Returns the previous sink. For tests.
using DiagSink = std::function<void(std::string_view line)>;
DiagSink SetDiagSink(DiagSink sink);

// The line as the log writes it, without LF.
std::string FormatDiagLine(std::chrono::system_clock::time_point t, bool dev,
                           const SourceLoc& loc, std::string_view text);

void LogText(const SourceLoc& loc, std::string_view text);

// Logf("[ipcstdin] drop line: %v", err)
template <class... A>
void Logf(FmtLoc f, const A&... args) {
  LogText(f.loc, Sprintf(f.fmt, args...));
}

}  // namespace quenta::core
