// What the user types and what the worker hears: the preference flags and
// the "wakeup" preferences built from them, the command lines of a session
// ("pause JOB", "throttle 8 0", ...) turned into the worker's commands, and
// readable texts for the worker's events.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenta::driver {

struct PreferenceFlags {
  int64_t downloadLimit = 0;  // megabits per second; 0: none
  int64_t uploadLimit = 0;
  std::string conflict = "keep-both";
  std::string proxy = "none";  // "none", "auto" or "manual"
  std::string proxyServer;
  std::string proxyUser;
  std::string proxyPassword;
};

void AddPreferenceFlags(CLI::App& cli, PreferenceFlags& flags);
// The "preferences" of "wakeup".
nlohmann::json Preferences(const PreferenceFlags& flags);

struct Command {
  std::string type;  // the worker's command; empty for a blank line or a comment
  nlohmann::json data;
  bool quit = false;
  std::string waitFor;  // "wait EVENT [KEY=VALUE]": the event to wait for before the next line
  std::string waitKey, waitValue;
  std::string job;  // a transfer this line starts: run alone, quenta waits for its end
  // Notice codes that answer the command in place of its reply: the worker
  // refused it before it had a job (an unreadable payload, a refused path).
  std::vector<int> refusals;
  // Notice codes that follow a reply with an error (the worker sends that
  // notice after the reply): the command is answered once it came.
  std::vector<int> noticesAfterError;
  // A line that asked for help ("download --help"): the text to print.
  std::string help;
};

// The commands of a session line and of a one-shot call, declared once with
// CLI11: each a subcommand of app with its options and positionals and what
// they mean, so that `--help` of each lists them and wrong input gets
// CLI11's errors.
class CommandSet {
 public:
  // Adds every command to app as a subcommand.
  explicit CommandSet(CLI::App& app);
  ~CommandSet();
  CommandSet(const CommandSet&) = delete;
  CommandSet& operator=(const CommandSet&) = delete;

  std::vector<CLI::App*> Subcommands() const;
  // After app parsed: the command of the subcommand given, with the checks
  // CLI11 does not make (the words of pause, reorder, wait, the data of
  // send). Errors say what the line should look like.
  core::Result<Command> Parsed() const;

  struct Values;

 private:
  std::unique_ptr<Values> v_;
  std::vector<std::pair<CLI::App*, std::function<core::Result<Command>()>>> subs_;
};

// One line of a session: words split at blanks, with "..." or '...' and
// backslashes keeping blanks in a word (a "send" line keeps its data as
// typed), parsed by a CommandSet as the command line's words are. Errors
// say what a line should look like. An upload's paths are made absolute
// against the working folder, and must exist.
core::Result<Command> ParseCommand(std::string_view line);

// The help of a session: every line's syntax.
std::string CommandHelp();

// Lenient readers of the worker's JSON: a member that is missing, or of
// another type, reads as "" or false.
std::string TextMember(const nlohmann::json& object, const char* key);
bool FlagMember(const nlohmann::json& object, const char* key);

// Readable lines for one line of the worker (none for events shown
// elsewhere: progress, notices, the wakeup answer).
std::vector<std::string> Describe(const std::string& type, const nlohmann::json& data, const std::string& line);

}  // namespace quenta::driver
