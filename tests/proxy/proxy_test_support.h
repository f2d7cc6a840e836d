// Shared pieces of the proxy tests: captured diagnostics, a scoped
// environment, temporary files, a fake scutil on PATH, and a fixture that
// puts the proxy subsystem back to its start state and checks, at the end,
// that no diagnostic line carried the proxy password.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag_log.h"
#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy::test {

// The password the tests give their proxies.
inline constexpr std::string_view kPassword = "s3cr3t-pw";

// Collects the diagnostic log while it lives.
class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<std::string> Lines() const;  // without date, time and LF
  void Clear();
  // The number of lines containing text.
  int Count(std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  core::DiagSink previous_;
};

// Sets and unsets environment variables; puts every one back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file (mode 0644, or 0755 when executable); returns its path.
  std::string Write(const std::string& name, std::string_view content, bool executable = false) const;

 private:
  std::string path_;
};

// A `scutil` on PATH that prints a chosen output for `scutil --proxy`.
class FakeScutil {
 public:
  FakeScutil(const TempDir& dir, ScopedEnv& env);
  // Prints output and ends with status.
  void Prints(std::string_view output, int status = 0);
  // Takes every scutil off PATH.
  void Remove();
  // How many times it ran.
  int Runs() const;

 private:
  const TempDir& dir_;
  ScopedEnv& env_;
};

// Resets the proxy subsystem before and after each test, points it at the
// built helper, shrinks the timing table by Divisor(), clears the proxy
// variables of the environment.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual int Divisor() const { return 1; }

  DiagCapture diag;
  ScopedEnv env;
  TempDir tmp;
};

// Parses a URL the test wrote itself.
net::Url U(std::string_view text);
// A lookup's answer as text: the URL, "none", or "error: ...".
std::string Text(const core::Result<std::optional<net::Url>>& r);

}  // namespace quenta::proxy::test
