// The bash completion of quenta, written from the command-line interface
// itself so that it always lists the subcommands and options there are.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quenta::driver {

// A bash script that completes app's subcommands, each one's options (and
// the options before them), and file names for everything else; installed
// as share/bash-completion/completions/quenta.
std::string BashCompletion(const CLI::App& app);

}  // namespace quenta::driver
