// Running the system's report commands for the support bundle: found on
// PATH, started without a shell, their standard output and standard error
// read together through one pipe until they end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenta::logs::detail {

// More output than this is no report: the command is stopped.
inline constexpr std::size_t kMaxCommandOutput = std::size_t{16} << 20;

// The path of the executable regular file called name in the first folder
// of PATH that holds one. Empty and relative entries of PATH are passed
// over, so that nothing is ever run from the working folder.
std::optional<std::string> lookPath(std::string_view name);

// Runs name (found by lookPath) with args, standard input reading nothing,
// and returns everything it wrote to standard output and standard error.
// The pipe is read while the command runs, so no amount of output blocks
// it. Errors: the command is not found or cannot be started, ends with a
// status other than 0 or by a signal, or writes more than kMaxCommandOutput.
core::Result<std::string> combinedOutput(std::string_view name, const std::vector<std::string>& args);

}  // namespace quenta::logs::detail
