// Shared pieces of the job log tests: a fixture with a fixed time zone, a
// client identity and the proxy subsystem in its start state (which also
// checks that no diagnostic line carried the proxy password), and readers
// of log files and of standard error.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/proxy_test_support.h"

namespace quenta::logs::test {

using proxy::test::kPassword;

// 2026-01-31 14:05:09 UTC; 17:05:09 in the fixture's time zone.
std::chrono::system_clock::time_point Jan31At140509UTC();

// The fixture's time zone: "XYZ", three hours ahead of UTC all year.
inline constexpr const char* kZone = "XYZ-3";

class LogsTest : public proxy::test::ProxyTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A job identifier no other test uses.
  std::string NewID();
  // A log folder path inside the test's temporary folder (not created).
  std::string Folder(std::string_view name = "logs") const;
};

std::string ReadFile(const std::string& path);

// A log file's entries without their date and time, each with its line
// feeds: "S a\nb\nS c\n" gives {"a\nb\n", "c\n"} (S standing for the
// date-and-time prefix). A first line without the prefix fails the test.
std::vector<std::string> Entries(std::string_view content);

// Whether line starts with the prefix "YYYY/MM/DD hh:mm:ss ".
bool HasStamp(std::string_view line);

// Sends descriptor 2 to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Puts descriptor 2 back and returns what was written meanwhile.
  std::string Finish();

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace quenta::logs::test
