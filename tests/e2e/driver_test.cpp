// quenta, the command-line driver, against korvid-sim (--sim): a session
// of commands with their readable answers, --json passing the worker's
// lines through unchanged, and exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace quenta {
namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> out;  // standard output, line by line
  std::string err;
};

// Runs quenta with args, the session lines on its standard input.
Outcome quenta(const std::string& args, const std::string& input) {
  test::TempDir dir;
  const std::string in = dir.WriteFile("in.txt", input);
  // A service with one user and nothing else starts far sooner than the
  // demo project.
  const std::string fixture = dir.WriteFile(
      "fixture.json", R"({"accounts":[{"id":"a","version":2,"display_name":"A"}],)"
                      R"("users":[{"id":"u","email":"u@example.test","account":"a","refresh_token":"r"}]})");
  // The worker of this build unless args name another.
  const std::string worker =
      args.find("--worker ") == std::string::npos ? std::string(" --worker '") + QUENTA_WORKER_PATH_FOR_TESTS + "'" : "";
  const std::string command = std::string("'") + QUENTA_PATH_FOR_TESTS + "'" + worker + " --sim-path '" +
                              KORVID_SIM_PATH_FOR_TESTS + "' --fixture '" + fixture + "' --worker-log '" +
                              (dir / "worker.log") + "' " + args +
                              " < '" + in + "' > '" + (dir / "out.txt") + "' 2> '" + (dir / "err.txt") + "'";
  Outcome r;
  const int rc = std::system(command.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream out(test::ReadFile(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) r.out.push_back(line);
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
  EXPECT_TRUE(has(r.out, "pause: done"));
  EXPECT_TRUE(has(r.out, "resume: done"));
  bool canceled = false;
  for (const std::string& line : r.out) canceled = canceled || line.starts_with("a: canceled");
  EXPECT_TRUE(canceled) << testing::PrintToString(r.out);
  EXPECT_EQ(r.err, "");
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

TEST(DriverTest, ExitStatusTellsFailures) {
  struct Case {
    std::string args, input;
    int status;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"--sim session", "# nothing to do\n\nquit\n", 0, ""},
      {"--sim session", "bogus\n", 1, "unknown command \"bogus\""},
      {"--sim session", "throttle 8\n", 1, "usage: throttle DOWNLOAD UPLOAD"},
      {"--sim pause", "", 1, "usage: pause JOB"},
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

}  // namespace
}  // namespace quenta
