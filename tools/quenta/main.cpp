// quenta: drives quenta-worker as the desktop app does. It starts the worker
// with a fresh key on descriptor 3, signs every command, wakes it with the
// user's preferences, keeps its credentials fresh, and shows what it reports.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "tools/quenta/commands.h"
#include "tools/quenta/completion.h"
#include "tools/quenta/progress_view.h"
#include "tools/quenta/session.h"
#include "tools/quenta/sim_service.h"

namespace {

using namespace quenta;
using nlohmann::json;

// Exit statuses.
constexpr int kOK = 0;
constexpr int kFailed = 1;   // could not run, a bad line, or the worker ended badly
constexpr int kUsage = 2;
constexpr int kPartial = 3;  // ran, but the worker reported failures

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A program of the build beside this one (bin/../rel), else the name alone
// (found on PATH).
std::string sibling(const std::string& rel, const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto candidate = self.parent_path() / rel;
    if (std::filesystem::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  return name;
}

struct Options {
  std::string worker = fromEnv("QUENTA_WORKER");
  std::string api = fromEnv("QUENTA_API_URL");
  std::string socket = fromEnv("QUENTA_SOCKET_URL");
  std::string ca = fromEnv("QUENTA_CA_FILE");
  std::string tokenURL = fromEnv("QUENTA_TOKEN_URL");
  std::string accessToken = fromEnv("QUENTA_ACCESS_TOKEN");
  std::string refreshToken = fromEnv("QUENTA_REFRESH_TOKEN");
  std::string credentialsFile;
  bool sim = false;
  std::string simPath = fromEnv("QUENTA_SIM");
  std::string fixture;
  bool json = false;
  std::string appVersion = "1.0.0";
  std::string workerLog = fromEnv("QUENTA_WORKER_LOG");
  driver::PreferenceFlags preferences;
};

// Prints the worker's lines: unchanged with --json; else progress as a live
// view on a terminal (plain lines otherwise) and other events readably.
class Printer {
 public:
  explicit Printer(bool json) : json_(json), terminal_(::isatty(1) == 1) {}
  void Line(const std::string& line, const std::string& type, const json& data) {
    std::lock_guard lock(mu_);
    // A command's answer with an error is a failure (its notice may come
    // after the session ended).
    if (type.ends_with("-reply") && data.is_object() && !driver::TextMember(data, "error").empty()) ++failures_;
    if (json_) {
      // The lines as they are; the view only keeps the totals for the exit
      // status.
      view_.Add(type, data);
      std::cout << line << '\n' << std::flush;
      return;
    }
    std::vector<std::string> lines;
    if (view_.Add(type, data, terminal_ ? nullptr : &lines)) {
      // The terminal view is redrawn in place: cursor home, clear, frame.
      if (terminal_) std::cout << "\x1b[H\x1b[J" << view_.Frame(columns());
    } else {
      lines = driver::Describe(type, data, line);
    }
    for (const std::string& text : lines) std::cout << text << '\n';
    std::cout << std::flush;
  }
  void Notice(const std::string& text) {
    std::lock_guard lock(mu_);
    ++failures_;
    std::cerr << "quenta: " << text << '\n' << std::flush;
  }
  int Failures() {
    std::lock_guard lock(mu_);
    return failures_ + (view_.Totals().anyFailed ? 1 : 0);
  }

 private:
  static int columns() {
    winsize size{};
    return ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }

  driver::ProgressView view_;
  int failures_ = 0;
  std::mutex mu_;
  const bool json_;
  const bool terminal_;
};

// korvid-sim: as given, else the one of this build, else on PATH.
std::string simProgram(const Options& o) {
  return o.simPath.empty() ? sibling("../../sim/app/korvid-sim", "korvid-sim") : o.simPath;
}

// The worker's service: given by flags and environment, or a simulated one.
struct Service {
  std::unique_ptr<driver::SimService> sim;
  driver::ServiceAddress address;
  driver::Tokens tokens;
  std::string tokenURL;
};

quenta::core::Result<Service> service(const Options& o) {
  Service s;
  if (o.sim) {
    auto [sim, err] = driver::SimService::Start(simProgram(o), o.fixture);
    if (err) return err;
    s.address = sim->Address();
    s.tokens = sim->UserTokens();
    s.tokenURL = sim->TokenURL();
    s.sim = std::move(sim);
    return s;
  }
  s.address = {o.api, o.socket, o.ca};
  s.tokens = {o.accessToken, o.refreshToken};
  if (!o.credentialsFile.empty()) {
    std::ifstream file(o.credentialsFile);
    std::stringstream text;
    text << file.rdbuf();
    const json credentials = json::parse(text.str(), nullptr, false);
    if (!credentials.is_object()) return quenta::core::Errorf("%s is not a JSON object", o.credentialsFile);
    // The tokens at the top, or those of the first user of a simulator's
    // credentials file.
    const json* holder = &credentials;
    if (!credentials.contains("access_token") && credentials.contains("users") && credentials["users"].is_array() &&
        !credentials["users"].empty()) {
      holder = &credentials["users"][0];
    }
    for (auto [key, into] :
         {std::pair{"access_token", &s.tokens.access}, std::pair{"refresh_token", &s.tokens.refresh}}) {
      if (!holder->is_object() || !holder->contains(key)) continue;
      if (!(*holder)[key].is_string()) {
        return quenta::core::Errorf("%s: \"%s\" is not a string", o.credentialsFile, key);
      }
      *into = (*holder)[key].get<std::string>();
    }
    if (s.tokens.access.empty()) return quenta::core::Errorf("%s holds no \"access_token\"", o.credentialsFile);
  }
  s.tokenURL = o.tokenURL;
  return s;
}

quenta::core::Result<std::unique_ptr<driver::Session>> startSession(const Options& o, const Service& s,
                                                                    Printer& printer) {
  driver::SessionOptions so;
  so.workerPath = o.worker.empty() ? sibling("../../src/worker/quenta-worker", "quenta-worker") : o.worker;
  so.service = s.address;
  so.tokens = s.tokens;
  so.tokenURL = s.tokenURL;
  so.preferences = driver::Preferences(o.preferences);
  so.version = o.appVersion;
  so.workerLog = o.workerLog;
  so.onLine = [&printer](const std::string& line, const std::string& type, const json& data) {
    printer.Line(line, type, data);
  };
  so.onNotice = [&printer](const std::string& text) { printer.Notice(text); };
  return driver::Session::Start(std::move(so));
}

int fail(const quenta::core::Err& err) {
  std::cerr << "quenta: " << quenta::core::ErrText(err) << '\n';
  return kFailed;
}

// The next command (false at the end), or why a line is not one.
using NextCommand = std::function<bool(driver::Command& command, quenta::core::Err& err)>;

// One worker for a run of commands. With awaitJobs, a command that starts a
// transfer returns only once it ended; a transfer the worker refused makes
// the run a failure.
int runSession(const Options& o, const NextCommand& next, bool awaitJobs = false) {
  auto [s, serr] = service(o);
  if (serr) return fail(serr);
  Printer printer(o.json);
  auto [session, err] = startSession(o, s, printer);
  if (err) return fail(err);
  int rc = kOK;
  for (;;) {
    driver::Command command;
    quenta::core::Err perr;
    if (!next(command, perr)) break;
    if (perr) {
      printer.Notice(quenta::core::ErrText(perr));
      rc = kFailed;
      continue;
    }
    if (command.quit) break;
    if (!command.help.empty()) {
      std::cout << command.help << std::flush;
      continue;
    }
    if (!command.waitFor.empty()) {
      if (!session->WaitFor(command.waitFor, command.waitKey, command.waitValue)) {
        printer.Notice("no \"" + command.waitFor + "\" from the worker");
        rc = kFailed;
      }
      continue;
    }
    if (command.type.empty()) continue;  // blank line or comment
    const std::string reply = driver::TextMember(command.data, "responseEvent");
    const int64_t mark = session->Mark();
    if (quenta::core::Err send = session->Send(command.type, command.data.dump(), reply, command.refusals,
                                                command.noticesAfterError)) {
      return fail(send);
    }
    // A job that never ran (refused) is a failure, not a partial one.
    if (awaitJobs && !command.job.empty() &&
        session->WaitForJobEnd(command.job, reply, command.refusals, mark) != driver::Session::JobEnd::Ended) {
      rc = kFailed;
    }
  }
  const int status = session->Close();
  // The worker ends with 3 when its input closes: the normal end.
  if (status != 3) return kFailed;
  return rc == kOK && printer.Failures() > 0 ? kPartial : rc;
}

// `quenta session`: one worker; commands from standard input, one per line.
int runSession(const Options& o, std::istream& in) {
  return runSession(o, [&in](driver::Command& command, quenta::core::Err& err) {
    std::string line;
    if (!std::getline(in, line)) return false;
    auto parsed = driver::ParseCommand(line);
    command = std::move(parsed.value);
    err = std::move(parsed.err);
    return true;
  });
}

// One command in a fresh worker: `quenta pause JOB`, `quenta upload PATH
// --folder ID`...
int runOne(const Options& o, const driver::Command& command) {
  bool given = false;
  return runSession(
      o,
      [&](driver::Command& next, quenta::core::Err&) {
        if (given) return false;
        given = true;
        next = command;
        return true;
      },
      true);
}

int runSim(const Options& o) {
  auto [sim, err] = driver::SimService::Start(simProgram(o), o.fixture);
  if (err) return fail(err);
  const driver::ServiceAddress a = sim->Address();
  const driver::Tokens t = sim->UserTokens();
  std::cout << "korvid-sim is serving " << (o.fixture.empty() ? "the demo project" : o.fixture) << ".\n"
            << "  QUENTA_API_URL=" << a.apiURL << "\n"
            << "  QUENTA_SOCKET_URL=" << a.socketURL << "\n"
            << "  QUENTA_CA_FILE=" << a.caFile << "\n"
            << "  QUENTA_TOKEN_URL=" << sim->TokenURL() << "\n"
            << "  QUENTA_REFRESH_TOKEN=" << t.refresh << "\n"
            << "Export these (and QUENTA_ACCESS_TOKEN, or let quenta renew one) for other quenta calls.\n"
            << "Close standard input (Ctrl-D) to stop it.\n"
            << std::flush;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return kOK;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App cli{"quenta: drives quenta-worker as the desktop app does"};
  cli.require_subcommand(1);
  cli.set_version_flag("--version", QUENTA_VERSION);
  cli.footer("Exit status: 0 done, 1 could not run (or the worker ended badly), 2 wrong input, 3 ran but some\n"
             "file failed. More in docs/quenta.md.");
  cli.add_option("--worker", o.worker, "The quenta-worker program (env QUENTA_WORKER)");
  cli.add_option("--api", o.api, "The service's API address (env QUENTA_API_URL)");
  cli.add_option("--socket", o.socket, "The realtime server's address (env QUENTA_SOCKET_URL)");
  cli.add_option("--ca", o.ca, "Certificates to trust, PEM (env QUENTA_CA_FILE)");
  cli.add_option("--token-url", o.tokenURL, "Where tokens are renewed (env QUENTA_TOKEN_URL)");
  // Tokens never come from the command line, where other users of the
  // machine could read them: the environment or a file.
  cli.add_option("--credentials", o.credentialsFile,
                 "A JSON file with \"access_token\" and \"refresh_token\", at the top or in its first "
                 "\"users\" entry (or env QUENTA_ACCESS_TOKEN and QUENTA_REFRESH_TOKEN)")
      ->check(CLI::ExistingFile);
  cli.add_flag("--sim", o.sim, "Run against a simulated service started for this call");
  cli.add_option("--sim-path", o.simPath, "The korvid-sim program (env QUENTA_SIM)");
  cli.add_option("--fixture", o.fixture, "A fixture for the simulated service instead of the demo project");
  cli.add_flag("--json", o.json, "Print the worker's events unchanged, one JSON line each");
  cli.add_option("--app-version", o.appVersion, "The version sent with \"wakeup\"");
  cli.add_option("--worker-log", o.workerLog, "Append the worker's diagnostics to this file (env QUENTA_WORKER_LOG)");
  driver::AddPreferenceFlags(cli, o.preferences);

  CLI::App* session = cli.add_subcommand("session", "One worker; commands from standard input, one per line");
  session->footer(driver::CommandHelp());
  CLI::App* sim = cli.add_subcommand("sim", "Start the simulated service and print how to reach it");

  // The commands of a session's lines, each also a call of its own in a
  // fresh worker.
  driver::CommandSet commands(cli);
  for (CLI::App* sub : commands.Subcommands()) {
    sub->footer(sub->get_footer() + "\nIn a fresh worker; in a session, the same words make a line.");
  }
  CLI::App* completion = cli.add_subcommand("completion", "Print the bash completion of quenta's commands and options");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? kOK : kUsage;
  }
  if (session->parsed()) return runSession(o, std::cin);
  if (sim->parsed()) return runSim(o);
  if (completion->parsed()) {
    std::cout << driver::BashCompletion(cli);
    return kOK;
  }
  auto [command, err] = commands.Parsed();
  if (err) {
    // Wrong input, as CLI11's own errors are.
    std::cerr << "quenta: " << quenta::core::ErrText(err) << '\n';
    return kUsage;
  }
  return runOne(o, command);
}
