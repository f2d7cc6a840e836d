// quenta, the command-line driver, against korvid-sim (--sim): a session
// of commands with their readable answers, --json passing the worker's
// lines through unchanged, the live view on a terminal, credentials renewal,
// exit statuses, and `quenta upload` from local folders to the service and
// back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/url.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace quenta {
namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> out;  // standard output, line by line
  std::string err;
};

// A service with one user and nothing else starts far sooner than the demo
// project.
const char* const kOneUser = R"({"accounts":[{"id":"a","version":2,"display_name":"A"}],)"
                             R"("users":[{"id":"u","email":"u@example.test","account":"a","refresh_token":"r"}]})";

// Runs command in a shell with its standard output on a new terminal of
// the given width; returns its exit status and everything it wrote there.
std::pair<int, std::string> runOnTerminal(const std::string& command, unsigned short columns) {
  int controller = -1, terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) return {-1, "openpty failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(terminal, 1);
    ::close(terminal);
    ::close(controller);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(terminal);
  std::string written;
  int rc = -1;
  bool exited = false;
  for (;;) {
    pollfd p{controller, POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(controller, buffer, sizeof buffer);
      if (n > 0) {
        written.append(buffer, static_cast<size_t>(n));
        continue;
      }
    }
    if (exited) break;
    // The program ended: one more pass takes what is still buffered.
    exited = ::waitpid(pid, &rc, WNOHANG) == pid;
    if (!exited && (p.revents & (POLLHUP | POLLERR)) != 0) exited = ::waitpid(pid, &rc, 0) == pid;
  }
  ::close(controller);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, written};
}

// Runs quenta with args, the session lines on its standard input; with
// columns > 0 its standard output is a terminal that wide. prefix: shell
// text before the program ("cd DIR &&", "NAME=value").
Outcome quenta(const std::string& args, const std::string& input, unsigned short columns = 0,
               const std::string& prefix = "") {
  test::TempDir dir;
  const std::string in = dir.WriteFile("in.txt", input);
  const std::string fixture = dir.WriteFile("fixture.json", kOneUser);
  // The worker of this build unless args name another.
  const std::string worker =
      args.find("--worker ") == std::string::npos ? std::string(" --worker '") + QUENTA_WORKER_PATH_FOR_TESTS + "'" : "";
  // The worker keeps its state in the test's folder.
  std::string command = prefix + (prefix.empty() ? "" : " ") + "XDG_STATE_HOME='" + (dir / "state") + "' '" +
                        QUENTA_PATH_FOR_TESTS + "'" + worker + " --sim-path '" +
                        KORVID_SIM_PATH_FOR_TESTS + "' --fixture '" + fixture + "' --worker-log '" +
                        (dir / "worker.log") + "' " + args + " < '" + in + "' 2> '" + (dir / "err.txt") + "'";
  Outcome r;
  std::string out;
  if (columns > 0) {
    std::tie(r.status, out) = runOnTerminal(command, columns);
  } else {
    const int rc = std::system((command + " > '" + (dir / "out.txt") + "'").c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    out = test::ReadFile(dir / "out.txt");
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();  // a terminal ends lines with "\r\n"
    r.out.push_back(line);
  }
  r.err = test::ReadFile(dir / "err.txt");
  return r;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DriverTest, ASessionPausesResumesAndCancelsJobs) {
  const Outcome r = quenta("--sim session",
                       "send test-add-jobs {\"transferType\":\"upload\",\"ids\":[\"a\",\"b\"]}\n"
                       "wait test-added\n"
                       "pause a upload\n"
                       "wait pause-reply\n"
                       "resume a upload\n"
                       "wait resume-reply\n"
                       "cancel upload a\n"
                       "wait job-progress isCanceled=true\n"
                       "quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "pause: accepted"));
  EXPECT_TRUE(has(r.out, "resume: accepted"));
  bool canceled = false;
  for (const std::string& line : r.out) canceled = canceled || line.starts_with("a: canceled");
  EXPECT_TRUE(canceled) << testing::PrintToString(r.out);
  EXPECT_EQ(r.err, "");
}

// On a terminal progress is a frame redrawn in place (cursor home, clear
// screen), every line within the terminal's width.
TEST(DriverTest, ATerminalShowsProgressAsAFrameRedrawnInPlace) {
  const Outcome r = quenta("--sim session",
                           "send test-add-jobs {\"transferType\":\"download\",\"ids\":[\"job-one\"]}\n"
                           "wait test-added\n"
                           "cancel download job-one\n"
                           "wait job-progress isCanceled=true\n"
                           "quit\n",
                           40);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string home = "\x1b[H\x1b[J";
  std::vector<std::string> frame;  // the last frame drawn
  for (const std::string& line : r.out) {
    if (const size_t at = line.rfind(home); at != std::string::npos) {
      frame = {line.substr(at + home.size())};
    } else if (!frame.empty()) {
      frame.push_back(line);
    }
  }
  ASSERT_FALSE(frame.empty()) << testing::PrintToString(r.out);
  EXPECT_TRUE(frame[0].starts_with("job-one")) << testing::PrintToString(frame);
  bool canceled = false;
  for (const std::string& line : frame) {
    const auto codePoints = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(codePoints, 40) << line;
    canceled = canceled || line.find("canceled") != std::string::npos;
  }
  EXPECT_TRUE(canceled) << testing::PrintToString(frame);
}

// Each command's --help lists its options and positionals with what they
// mean; --version says the version; both end with status 0.
TEST(DriverTest, EveryCommandsHelpListsItsOptions) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"download", {"DEST", "ASSET", "--link", "--job", "--resolution", "--v4"}},
      {"upload", {"PATH", "--folder", "--allowed-root", "--job", "--name", "--account", "--log-folder", "--v4"}},
      {"conform", {"LIST", "--folder", "--to", "--job", "--name", "--account", "--resolution", "--log-folder"}},
      {"bundle", {"--app-version"}},
      {"pause", {"JOB"}},
      {"resume", {"JOB"}},
      {"cancel", {"JOB"}},
      {"throttle", {"DOWNLOAD", "UPLOAD"}},
      {"reorder", {"ORDER"}},
      {"conflict", {"SETTING"}},
      {"proxy", {"SETTING"}},
      {"send", {"COMMAND"}},
      {"wait", {"EVENT"}},
      {"session", {"Session lines", "download [--resolution RES]", "quit"}},
      {"", {"--api", "--socket", "--credentials", "--conflict", "--download-limit", "--version", "Exit status"}},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const Outcome r = quenta(command + (command.empty() ? "" : " ") + "--help", "");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text;
    for (const std::string& line : r.out) text += line + "\n";
    for (const std::string& word : expected) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
  }
  const Outcome version = quenta("--version", "");
  EXPECT_EQ(version.status, 0);
  ASSERT_EQ(version.out.size(), 1u) << testing::PrintToString(version.out);
  EXPECT_TRUE(std::regex_match(version.out[0], std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version.out[0];
}

// The bash completion quenta writes completes its commands and each one's
// options in a real bash.
TEST(DriverTest, TheBashCompletionCompletesCommandsAndTheirOptions) {
  test::TempDir dir;
  const std::string script = dir / "quenta.bash";
  ASSERT_EQ(std::system(("'" + std::string(QUENTA_PATH_FOR_TESTS) + "' completion > '" + script + "'").c_str()), 0);
  auto complete = [&](const std::string& words) {
    const std::string out = dir / "out.txt";
    const std::string command = "bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quenta; echo \"${COMPREPLY[*]}\"' > '" +
                                out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return test::ReadFile(out);
  };
  EXPECT_EQ(complete("quenta dow"), "download\n");
  EXPECT_EQ(complete("quenta upload --fo"), "--folder\n");
  EXPECT_EQ(complete("quenta conform x.edl --t"), "--to\n");
  EXPECT_EQ(complete("quenta --cre"), "--credentials\n");
}

TEST(DriverTest, JsonPassesTheWorkersLinesThroughUnchanged) {
  const Outcome r = quenta("--sim --json session", "throttle 8 0\npause nope\nwait message\nquit\n");
  EXPECT_EQ(r.status, 3) << r.err;  // the worker reported a failure
  const std::vector<std::string> want = {
      R"({"type":"awake","data":""})",
      R"({"type":"pause-reply","data":{"error":"can not pause. Job with ID nope does not exists"}})",
      R"({"type":"message","data":{"type":"error","title":"Pause/Resume failed","message":"can not pause. Job with ID nope does not exists","code":920}})",
  };
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "quenta: Pause/Resume failed: can not pause. Job with ID nope does not exists (920)\n");
}

// The worker's token has expired when it first calls the service: it asks
// for fresh credentials, quenta renews the token at the token endpoint and
// hands it over, and the call goes through.
TEST(DriverTest, AnExpiredTokenIsRenewedThroughTheDriver) {
  test::SimOptions options;
  options.fixture = nlohmann::json::parse(kOneUser);
  test::SimProcess sim(options);
  const nlohmann::json user = sim.Credentials()["users"][0];
  ASSERT_EQ(sim.Control("POST", "/_sim/expire", {{"what", "tokens"}}).status, 200);
  test::TempDir dir;
  const std::string credentials = dir.WriteFile(
      "credentials.json", nlohmann::json{{"access_token", user["access_token"]}, {"refresh_token", "r"}}.dump());
  const std::int64_t renewalsBefore = sim.Count("auth.token");

  const Outcome r = quenta("--json --api " + sim.ApiUrl() + " --socket " + sim.SocketUrl() + " --ca " +
                               sim.CaFile() + " --token-url " + sim.Credentials().value("token_url", "") +
                               " --credentials " + credentials + " session",
                           "send test-api-get {\"endpoint\":\"/v2/accounts/a\"}\n"
                           "wait test-api-result\n"
                           "quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, R"({"type":"refresh-credentials","data":""})")) << testing::PrintToString(r.out);
  EXPECT_TRUE(has(r.out, R"({"type":"test-api-result","data":{"status":200,"error":""}})"))
      << testing::PrintToString(r.out);
  EXPECT_EQ(sim.Count("auth.token"), renewalsBefore + 1);
}

// A credentials file holds the tokens at its top or, as the simulator
// writes it, in its first user; anything else is refused with the reason.
TEST(DriverTest, CredentialsFilesAreReadInBothLayoutsAndBadOnesRefused) {
  test::SimOptions options;
  options.fixture = nlohmann::json::parse(kOneUser);
  test::SimProcess sim(options);
  const nlohmann::json user = sim.Credentials()["users"][0];
  struct Case {
    std::string name;
    nlohmann::json file;
    int status;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"top level", {{"access_token", user["access_token"]}, {"refresh_token", "r"}}, 0, ""},
      {"the simulator's file", sim.Credentials(), 0, ""},
      {"no token", {{"users", nlohmann::json::array()}}, 1, "holds no \"access_token\""},
      {"a token that is a number", {{"access_token", 5}}, 1, "\"access_token\" is not a string"},
      {"not an object", nlohmann::json::array({1, 2}), 1, "is not a JSON object"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string credentials = dir.WriteFile("credentials.json", c.file.dump());
    const Outcome r = quenta("--json --api " + sim.ApiUrl() + " --socket " + sim.SocketUrl() + " --ca " +
                                 sim.CaFile() + " --credentials " + credentials + " session",
                             "send test-api-get {\"endpoint\":\"/v2/accounts/a\"}\n"
                             "wait test-api-result\n"
                             "quit\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(has(r.out, R"({"type":"test-api-result","data":{"status":200,"error":""}})"))
          << testing::PrintToString(r.out);
    }
  }
}

TEST(DriverTest, ExitStatusTellsFailures) {
  struct Case {
    std::string args, input;
    int status;
    std::string err;  // a part of standard error
  };
  test::TempDir dir;
  const std::vector<Case> cases = {
      // A transfer the worker refuses never ran: a failure, not a partial one.
      {"--sim download " + dir.path() + " no-such-asset", "", 1, "failed to resolve any of 1 requested asset(s)"},
      {"--sim session", "# nothing to do\n\nquit\n", 0, ""},
      {"--sim session", "bogus\n", 1, "unknown command \"bogus\""},
      {"--sim session", "throttle 8\n", 1, "usage: throttle DOWNLOAD UPLOAD"},
      // Wrong input: CLI11's error, status 2.
      {"--sim pause", "", 2, "JOB is required"},
      {"--sim reorder a b c", "", 2, "usage: reorder [upload] JOB before|after OTHER"},
      {"--sim throttle 8 -1", "", 2, "UPLOAD"},
      {"--sim conflict sometimes", "", 2, "SETTING"},
      {"--sim bogus", "", 2, ""},
      {"--sim pause nope", "", 3, ""},  // the worker's answer is an error
      {"--worker /nonexistent/quenta-worker --sim session", "", 1, "/nonexistent/quenta-worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " | " + c.input);
    const Outcome r = quenta(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// ---- quenta upload ----

// A project whose root holds the empty folder "inbox", for user "u". The
// simulator works out checksums as soon as a file is put together; its
// upload parts are of 16 MiB.
test::SimOptions inboxService() {
  test::SimOptions options;
  options.fixture = nlohmann::json::parse(R"({
    "accounts": [{"id": "a", "version": 2, "display_name": "A"}],
    "teams": [{"id": "t", "account": "a", "name": "T"}],
    "projects": [{"id": "p", "team": "t", "name": "P",
                  "tree": {"id": "root", "children": [{"id": "inbox", "name": "Inbox", "children": []}]}}],
    "users": [{"id": "u", "email": "u@example.test", "account": "a", "refresh_token": "r"}]})");
  options.extraArgs = {"--hash-delay-ms", "0"};
  return options;
}

// Writes size pseudo-random bytes (from seed), creating folders; the bytes.
std::string writeBytes(const std::string& path, size_t size, unsigned seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// `quenta ARGS` against sim as its user, run in the folder cwd, the
// worker's durations shrunk.
// env: more "NAME=value" settings for quenta and the worker.
// columns > 0: standard output is a terminal that wide.
Outcome quentaAgainst(const test::SimProcess& sim, const std::string& args, const std::string& cwd,
                      const std::string& input = "", const std::string& env = "", unsigned short columns = 0) {
  return quenta("--api " + sim.ApiUrl() + " --socket " + sim.SocketUrl() + " --ca " + sim.CaFile() +
                    " --credentials " + sim.Ready().value("credentials_file", "") + " " + args,
                input, columns, "cd '" + cwd + "' && QUENTA_TEST_TIME_DIVISOR=10 " + env);
}

// The last frame a terminal run drew (each frame starts by homing the
// cursor and clearing the screen).
std::vector<std::string> lastFrame(const Outcome& r) {
  const std::string home = "\x1b[H\x1b[J";
  std::vector<std::string> frame;
  for (const std::string& line : r.out) {
    if (const size_t at = line.rfind(home); at != std::string::npos) {
      frame = {line.substr(at + home.size())};
    } else if (!frame.empty()) {
      frame.push_back(line);
    }
  }
  return frame;
}

// ---- failures and their reasons ----

// A project whose root holds a watermarked original the user may not
// download and a file they may.
test::SimOptions watermarkService() {
  test::SimOptions options;
  options.fixture = nlohmann::json::parse(R"({
    "accounts": [{"id": "a", "version": 2, "display_name": "A"}],
    "teams": [{"id": "t", "account": "a", "name": "T"}],
    "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"id": "root", "children": [
        {"id": "wm", "name": "marked.mov", "size": 3000, "session_watermarked": true, "no_original": true,
         "filetype": "video/quicktime"},
        {"id": "ok", "name": "plain.wav", "size": 2000}]}}],
    "users": [{"id": "u", "email": "u@example.test", "account": "a", "refresh_token": "r"}]})");
  return options;
}

// A refused file shows why: beside it in plain lines, in the list at the
// job's end, and in the live view's frame on a terminal.
TEST(DriverTest, AFailedFileShowsItsReasonInPlainLinesAndInTheLiveView) {
  test::SimProcess sim(watermarkService());
  test::TempDir dir;
  const Outcome plain = quentaAgainst(sim, "download --job rushes out wm ok", dir.path());
  EXPECT_EQ(plain.status, 3) << plain.err << testing::PrintToString(plain.out);
  EXPECT_TRUE(std::any_of(plain.out.begin(), plain.out.end(),
                          [](const std::string& l) { return l.starts_with("download: accepted (log: out/rushes "); }))
      << testing::PrintToString(plain.out);
  auto failedLine = std::find_if(plain.out.begin(), plain.out.end(),
                                 [](const std::string& l) { return l.starts_with("rushes: failed marked.mov: "); });
  ASSERT_NE(failedLine, plain.out.end()) << testing::PrintToString(plain.out);
  const std::string reason = failedLine->substr(std::string("rushes: failed marked.mov: ").size());
  EXPECT_NE(reason.find("watermark"), std::string::npos) << reason;
  EXPECT_TRUE(has(plain.out, "  failed marked.mov: " + reason)) << testing::PrintToString(plain.out);

  const Outcome live = quentaAgainst(sim, "download --job rushes2 again wm ok", dir.path(), "", "", 100);
  EXPECT_EQ(live.status, 3) << live.err;
  const std::vector<std::string> frame = lastFrame(live);
  ASSERT_FALSE(frame.empty()) << testing::PrintToString(live.out);
  EXPECT_TRUE(frame[0].starts_with("rushes2")) << testing::PrintToString(frame);
  // Cut to the terminal's width, if need be.
  const std::string shown = ("  failed marked.mov: " + reason).substr(0, 60);
  EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [&](const std::string& l) { return l.starts_with(shown); }))
      << testing::PrintToString(frame);
}

// The files the service holds below a folder, by path relative to it, with
// the bytes read back through each one's original address; the folders'
// listing through the API as the user.
std::map<std::string, std::string> serviceFiles(const test::SimProcess& sim, const std::string& folderID) {
  const std::string token = sim.Credentials()["users"][0].value("access_token", "");
  auto get = [&](const std::string& url, bool authorized) {
    net::Request req;
    req.url = net::ParseURL(url).value;
    if (authorized) req.header.Set("Authorization", token);
    auto [resp, err] = sim.Client()->Do(req);
    return err || resp.status != 200 ? std::string("(status " + std::to_string(resp.status) + ")") : resp.body;
  };
  const nlohmann::json tree =
      nlohmann::json::parse(get(sim.ApiUrl() + "/v2/assets/" + folderID + "/tree?depth=10", true), nullptr, false);
  std::map<std::string, std::string> files;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                         const std::string& prefix) {
    if (!tree.is_object() || !tree.contains(id)) return;
    for (const nlohmann::json& asset : tree[id]) {
      const std::string path = prefix + asset.value("name", "");
      if (asset.value("type", "") == "folder") {
        walk(asset.value("id", ""), path + "/");
      } else {
        files[path] = get(asset.value("original", ""), false);
      }
    }
  };
  walk(folderID, "");
  return files;
}

// Files by path as "SIZE bytes, hash HASH": what a mismatch shows.
std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : files) {
    out[path] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

// The job logs (".log") in a folder.
std::vector<std::string> logsIn(const std::string& folder) {
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path().string());
  }
  return logs;
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A folder with a file of several parts, a subfolder and a hidden file goes
// up whole: the service holds the same tree with the same bytes, and quenta
// reports the job verified, with its log beside the folder, in plain lines
// and, with --json, as the worker's own lines.
TEST(DriverTest, UploadsAFolderTreeThatTheServiceHoldsByteForByte) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain lines");
    test::SimProcess sim(inboxService());
    test::TempDir dir;
    const std::map<std::string, std::string> local = {
        {"Trip 24/A001.mov", writeBytes(dir / "Trip 24/A001.mov", (20 << 20) + 3, 1)},  // two parts
        {"Trip 24/Sound/take1.wav", writeBytes(dir / "Trip 24/Sound/take1.wav", 5000, 2)},
        {"Trip 24/.notes.txt", writeBytes(dir / "Trip 24/.notes.txt", 300, 3)},
    };
    // A relative path with a blank, from the folder that holds it.
    const Outcome r =
        quentaAgainst(sim, std::string(json ? "--json " : "") + "upload 'Trip 24' --folder inbox", dir.path());
    EXPECT_EQ(r.status, 0) << r.err << testing::PrintToString(r.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(digests(serviceFiles(sim, "inbox")), digests(local));
    const std::vector<std::string> logs = logsIn(dir.path());
    ASSERT_EQ(logs.size(), 1u) << testing::PrintToString(r.out);
    if (!json) {
      EXPECT_TRUE(has(r.out, "upload: accepted (log: " + logs[0] + ")")) << testing::PrintToString(r.out);
      EXPECT_TRUE(hasPrefix(r.out, "Trip 24: upload started")) << testing::PrintToString(r.out);
      EXPECT_TRUE(has(r.out, "Trip 24: complete  done 3/3  verified 3  failed 0  skipped 0"))
          << testing::PrintToString(r.out);
      continue;
    }
    // Every line is one of the worker's; the job's end report among them.
    nlohmann::json end;
    for (const std::string& line : r.out) {
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(event.is_object() && event.contains("type") && event.contains("data")) << line;
      if (event["type"] == "job-progress" && event["data"].value("isComplete", false)) end = event["data"];
    }
    const nlohmann::ordered_json reply = {{"type", "upload-reply"},
                                          {"data", {{"error", ""}, {"logFilePath", logs[0]}}}};
    EXPECT_TRUE(has(r.out, reply.dump())) << testing::PrintToString(r.out);
    ASSERT_TRUE(end.is_object()) << testing::PrintToString(r.out);
    EXPECT_EQ(end["transferType"], "upload") << end.dump();
    EXPECT_EQ(end["stats"]["verified"], 3) << end.dump();
    EXPECT_FALSE(hasPrefix(r.out, "Trip 24:")) << testing::PrintToString(r.out);
  }
}

// An upload the worker refuses, or one quenta cannot make out, fails with
// the reason on standard error and sends no byte to the service.
TEST(DriverTest, RefusedUploadsFailWithTheReasonAndSendNothing) {
  test::SimProcess sim(inboxService());
  test::TempDir dir;
  writeBytes(dir / "src/a.mov", 1000, 1);
  writeBytes(dir / "elsewhere/b.mov", 1000, 2);
  struct Case {
    std::string name, args;
    int status;       // 1: the worker refused it; 2: wrong input
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"outside the allowed root", "upload elsewhere/b.mov --folder inbox --allowed-root src", 1,
       "Upload failed: path is outside allowed directories: " + (dir / "elsewhere/b.mov") + " (710)"},
      {"a system folder", "upload /etc/passwd --folder inbox --allowed-root /etc", 1,
       "Upload failed: path is not allowed: /etc/passwd (710)"},
      {"a folder asset that does not exist", "upload src/a.mov --folder nowhere", 1, "(700)"},
      {"a path that does not exist", "upload src/gone.mov --folder inbox", 2, "Path does not exist: src/gone.mov"},
      {"no folder asset", "upload src/a.mov", 2, "--folder is required"},
      {"an unknown option", "upload src/a.mov --folder inbox --fast", 2, "--fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = quentaAgainst(sim, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err << testing::PrintToString(r.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Count("rest.create_child"), 0);
  EXPECT_EQ(sim.Count("storage.put"), 0);
}

// In a session, an upload whose folder holds an entry that cannot be sent
// (a named pipe) sends the rest and ends as a partial failure, also when
// the lines go out as the worker wrote them.
TEST(DriverTest, AnEntryThatCannotBeSentMakesAnUploadAPartialFailure) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain lines");
    test::SimProcess sim(inboxService());
    test::TempDir dir;
    const std::string bytes = writeBytes(dir / "Shoot Day/a.mov", 2000, 1);
    ASSERT_EQ(::mkfifo((dir / "Shoot Day/pipe").c_str(), 0600), 0);
    // A quoted path with a blank in a session line.
    const Outcome r = quentaAgainst(sim, std::string(json ? "--json " : "") + "session", dir.path(),
                                    "upload \"Shoot Day\" --folder inbox --job shoot\n"
                                    "wait job-progress isComplete=true\n"
                                    "quit\n");
    EXPECT_EQ(r.status, 3) << r.err << testing::PrintToString(r.out);
    EXPECT_EQ(digests(serviceFiles(sim, "inbox")), digests({{"Shoot Day/a.mov", bytes}}));
    if (json) continue;
    // The reason with the failure, and again in the list at the job's end.
    const std::string reason = "Skipping upload. Not a regular file: \"" + (dir / "Shoot Day/pipe") + "\"";
    EXPECT_TRUE(has(r.out, "shoot: failed pipe: " + reason)) << testing::PrintToString(r.out);
    const auto end = std::find(r.out.begin(), r.out.end(), "shoot: complete  done 1/2  verified 1  failed 1  skipped 0");
    ASSERT_NE(end, r.out.end()) << testing::PrintToString(r.out);
    ASSERT_NE(end + 1, r.out.end());
    EXPECT_EQ(*(end + 1), "  failed pipe: " + reason);
  }
}

// An edit list's clips found in the folder land in the destination; a clip
// the service does not hold makes the run a partial failure; a list that
// cannot be read is a failure with the worker's reason.
TEST(DriverTest, ConformsAnEditListIntoAFolder) {
  test::SimOptions options;
  options.fixture = nlohmann::json::parse(R"({
    "accounts": [{"id": "a", "version": 2, "display_name": "A"}],
    "teams": [{"id": "t", "account": "a", "name": "T"}],
    "projects": [{"id": "p", "team": "t", "name": "P",
                  "tree": {"id": "root", "children": [{"id": "edit", "name": "Edit", "children": [
                    {"id": "a001", "name": "A001.mov", "size": 3000}, {"id": "b", "name": "B.wav", "size": 1000}]}]}}],
    "users": [{"id": "u", "email": "u@example.test", "account": "a", "refresh_token": "r"}]})");
  test::SimProcess sim(options);
  test::TempDir dir;
  dir.WriteFile("cut.edl",
                "TITLE: Cut\n001  AX  V  C  00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                "* FROM CLIP NAME: A001.mov\n* FROM CLIP NAME: B.wav\n* FROM CLIP NAME: C.mov\n");
  dir.WriteFile("cut.txt", "not an edit list");
  const Outcome r = quentaAgainst(sim, "conform cut.edl --folder edit --account a --to out", dir.path());
  EXPECT_EQ(r.status, 3) << r.err << testing::PrintToString(r.out);
  EXPECT_EQ(std::filesystem::file_size(dir / "out/A001.mov"), 3000u);
  EXPECT_EQ(std::filesystem::file_size(dir / "out/B.wav"), 1000u);
  EXPECT_TRUE(hasPrefix(r.out, "cut.edl: complete  done 2/3  verified 2  failed 1")) << testing::PrintToString(r.out);
  EXPECT_TRUE(has(r.out, "cut.edl: failed C.mov: Could not find the file on Korvid")) << testing::PrintToString(r.out);
  ASSERT_EQ(logsIn(dir / "out").size(), 1u);
  EXPECT_NE(test::ReadFile(logsIn(dir / "out")[0]).find("C.mov"), std::string::npos);

  const Outcome refused = quentaAgainst(sim, "conform cut.txt --folder edit --to out", dir.path());
  EXPECT_EQ(refused.status, 1) << refused.err << testing::PrintToString(refused.out);
  EXPECT_NE(refused.err.find("Download failed: txt extension. File is unsupported (720)"), std::string::npos)
      << refused.err;
}

// `quenta bundle` leaves a support bundle on the user's Desktop and names
// it; without a Desktop to write to, it fails with the worker's reason.
TEST(DriverTest, BundleWritesASupportBundleOnTheDesktop) {
  test::SimProcess sim(inboxService());
  test::TempDir dir;
  std::filesystem::create_directories(dir / "home/Desktop");
  const Outcome r = quentaAgainst(sim, "bundle", dir.path(), "", "HOME='" + (dir / "home") + "'");
  EXPECT_EQ(r.status, 0) << r.err << testing::PrintToString(r.out);
  std::vector<std::string> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "home/Desktop")) bundles.push_back(entry.path());
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(has(r.out, "support bundle: " + bundles[0])) << testing::PrintToString(r.out);

  const Outcome failed = quentaAgainst(sim, "bundle", dir.path(), "", "HOME='" + (dir / "nohome") + "'");
  EXPECT_EQ(failed.status, 3) << failed.err << testing::PrintToString(failed.out);  // answered with an error
  EXPECT_NE(failed.err.find("could not create bundle file"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace quenta
