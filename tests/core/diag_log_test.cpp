// The diagnostic line format, with and without source locations.
#include "core/diag_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quenta::core {
namespace {

// Pins the layout of a diagnostic line in two steps. FormatDiagLine gets a fixed time and must
// give the bare or the located form, then Logf must send the same layout to the installed sink.
// The sink and the dev switch outlive a call, so the second test puts both back.
TEST(DiagLogTest, LineFormatWithAndWithoutSourceLocation) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1769860800));  // 2026-01-31 12:00:00 UTC
  auto loc = SourceLoc::current();
  EXPECT_EQ(FormatDiagLine(t, false, loc, "[ipc] text"), "2026/01/31 12:00:00 [ipc] text");
  EXPECT_EQ(FormatDiagLine(t, true, loc, "[ipc] text"),
            "2026/01/31 12:00:00 diag_log_test.cpp:" + std::to_string(loc.line) + ": [ipc] text");
}

TEST(DiagLogTest, LogfWritesOneLineWithTheCallersLocation) {
  std::vector<std::string> lines;
  auto old = SetDiagSink([&](std::string_view l) { lines.emplace_back(l); });
  SetDiagDev(true);
  Logf("[proxy] %s %d", "x", 5);
  // Has to stay directly below the Logf call, because the expected line number is counted back
  // from here.
  int line = __LINE__ - 1;
  SetDiagDev(false);
  // The text brings its own newline, and the pattern below allows exactly one.
  Logf("already ends\n");
  SetDiagSink(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d diag_log_test\.cpp:)" +
                                                    std::to_string(line) + R"(: \[proxy\] x 5\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ends\n)")))
      << lines[1];
}

}  // namespace
}  // namespace quenta::core
