// Runs one proxy-script evaluation in the sandboxed helper (quenta-pac): starts
// it, writes the request, answers the address questions of the script within
// the time left, reads the answer, and kills the helper at the deadline.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace quenta::proxy {

// A host name's IPv4 address as text, or nothing.
using ResolveFunc = std::function<std::optional<std::string>(const std::string& host)>;

// Evaluates script in a fresh helper and calls FindProxyForURL(url, host):
// the string it returned, or why it failed (the script's own error, a
// fault of the helper, or no answer by deadline). The helper never outlives
// the call: it is killed at deadline at the latest.
core::Result<std::string> RunPACScript(std::string_view script, std::string_view url,
                                       std::string_view host, core::Clock::time_point deadline);

namespace detail {

// The helper's share of the time left: the rest is for starting it and for
// reading its answer, so that a script that runs out of time fails with its
// own timeout error rather than being killed.
inline constexpr int kBudgetPercent = 80;

// "quenta-pac" beside the running executable (/proc/self/exe).
std::string PACHelperPath();

#ifdef QUENTA_TEST_HOOKS
// Test builds: the helper to run (empty: the one beside the executable), and
// the resolver answering the scripts' questions (null: the system's).
void SetPACHelperPathForTest(std::string path);
void SetResolverForTest(ResolveFunc resolve);
#endif

}  // namespace detail
}  // namespace quenta::proxy
