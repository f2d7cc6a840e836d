// One evaluation of a proxy script in a fresh engine heap: the standard
// helper functions, a capped heap, a time budget, and the questions the
// script asks the worker (addresses, alerts) through a Channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenta::pac_helper {

// The engine's heap stops growing here; further allocations fail and the
// script sees an out-of-memory error.
inline constexpr std::size_t kHeapCap = 64u << 20;
// Per evaluation: questions asked of the worker and alerts passed on; beyond
// these, dnsResolve answers null and alert does nothing.
inline constexpr int kMaxQuestions = 32;
inline constexpr int kMaxAlerts = 16;
inline constexpr std::size_t kMaxAlertLength = 256;
// The longest result passed back; a longer one is an error.
inline constexpr std::size_t kMaxResult = 16 * 1024;

// The way to the worker. Ask sends a question and waits for its answer
// (nothing when the exchange broke); Tell sends a note without an answer.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::optional<std::string> AskAddress(std::string_view host) = 0;
  virtual std::optional<std::string> AskMyAddress() = 0;
  virtual void Alert(std::string_view text) = 0;
  // Called by the engine's fatal handler just before the process ends.
  virtual void Fatal(std::string_view text) = 0;
};

struct Outcome {
  bool ok = false;
  std::string text;  // the result when ok, otherwise why it failed
};

// Compiles and runs script, then calls FindProxyForURL(url, host). The budget
// counts from the call; once it is spent every further instruction throws.
Outcome Evaluate(std::string_view script, std::string_view url, std::string_view host,
                 std::chrono::milliseconds budget, Channel& channel);

}  // namespace quenta::pac_helper
