// A burst of signed commands against the real quenta-worker while the
// system lets it have only a few threads: the worker answers every command,
// never asks for more threads than its bounded lanes and its own tasks
// need, and the credentials that release the handlers waiting for them get
// through however full the command lane is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/session_fixture.h"
#include "ipc/bus.h"
#include "ipc/line_signer.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/worker_process.h"

namespace quenta {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The worker's threads at rest (the main thread, the pool's keeper, the
// bus's reader and writer, the notice pump, the managers' tasks and timers,
// idle pool threads) with room to spare, and the bound of the bus's lanes.
constexpr int kEngineThreads = 24;
constexpr int kHandlerThreads =
    static_cast<int>(ipc::kMaxCommandHandlers + ipc::kMaxControlHandlers + ipc::kMaxCredentialsHandlers);
// The limit of the worker's user. A worker that started a thread for each
// command would run into it long before the burst is read.
constexpr int kThreadLimit = kEngineThreads + kHandlerThreads;

constexpr int kCommands = 3000;
// Enough requests to the service to fill the command lane with handlers
// that wait for fresh credentials.
constexpr int kApiGets = static_cast<int>(ipc::kMaxCommandHandlers) + 4;

// The Threads: line of /proc/<pid>/status; 0 once the process is gone.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Samples a process's thread count on a thread of its own, for the
// messages of failed checks.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : t_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), threadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ThreadSampler() {
    stop_ = true;
    t_.join();
  }
  int Peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread t_;
};

constexpr const char* kGetAccount = R"({"endpoint":"/v2/accounts/acct"})";

// The worker's answers so far.
struct Answers {
  explicit Answers(std::set<std::string> pauses) : pauses(std::move(pauses)) {}

  // Counts one line; true for a request for fresh credentials.
  bool Add(const std::string& line) {
    const json event = json::parse(line, nullptr, false);
    const std::string type = event.is_object() ? event.value("type", "") : "";
    if (type == "refresh-credentials") {
      ++refreshes;
      return true;
    }
    if (type == "test-state") {
      ++states;
    } else if (type == "test-api-result") {
      ++apiResults;
      if (event["data"]["status"] == 200) ++apiOK;
    } else if (type == "message" && event["data"].value("code", 0) == 920) {
      ++notices;
    } else if (pauses.contains(type) && replied.insert(type).second &&
               event["data"]["error"] == "can not pause. Job with ID none does not exists") {
      // one reply per request, with the error of a job that does not exist
    } else {
      unexpected.push_back(line);
    }
    return false;
  }

  std::string Summary() const {
    return "test-state " + std::to_string(states) + ", pause replies " + std::to_string(replied.size()) +
           ", notices " + std::to_string(notices) + ", API results " + std::to_string(apiResults) +
           ", credentials asked " + std::to_string(refreshes);
  }

  const std::set<std::string> pauses;
  int states = 0, refreshes = 0, apiOK = 0, apiResults = 0;
  std::size_t notices = 0;
  std::set<std::string> replied;
  std::vector<std::string> unexpected;  // lines of no kind above, second replies included
};

// The thread-limit wrapper can set up its limit on this machine.
bool limitAvailable(std::string& why) {
  const std::string probe = std::string(QUENTA_THREAD_LIMIT_PATH_FOR_TESTS) + " 8 /bin/true 2>&1";
  FILE* p = ::popen(probe.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) why += buf;
  return ::pclose(p) == 0;
}

TEST(CommandBurstTest, EveryCommandIsAnsweredWithinAFewThreadsAndCredentialsGetThrough) {
  std::string why;
  if (!limitAvailable(why)) GTEST_SKIP() << "no thread limit on this machine: " << why;
  // A worker that dies mid-burst must fail the test, not end it.
  std::signal(SIGPIPE, SIG_IGN);

  test::SimOptions simOptions;
  simOptions.fixture = test::session::service(json::array());
  test::SimProcess sim(simOptions);
  const json user = sim.Credentials()["users"][0];
  // The worker runs as another user: it gets a copy of the CA it can read.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string ca = dir / "ca.pem";
  fs::copy_file(sim.CaFile(), ca);
  ::chmod(ca.c_str(), 0644);

  const ipc::AuthKey key = ipc::GenerateAuthKey();
  ipc::LineSigner signer(key);
  auto sign = [&](std::string_view type, std::string_view data) {
    auto [line, err] = signer.Sign(type, data);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return line;
  };
  test::WorkerOptions options;
  options.key = std::string(key.begin(), key.end());
  options.program = QUENTA_THREAD_LIMIT_PATH_FOR_TESTS;
  options.env = {{"QUENTA_THREAD_LIMIT", std::to_string(kThreadLimit)},
                 {"QUENTA_THREAD_LIMIT_EXEC", QUENTA_WORKER_PATH_FOR_TESTS},
                 {"QUENTA_TEST_API_URL", sim.ApiUrl()},
                 {"QUENTA_TEST_SOCKET_URL", sim.SocketUrl()},
                 {"QUENTA_TEST_CA_FILE", ca},
                 {"QUENTA_TEST_TIME_DIVISOR", "50"}};
  test::WorkerProcess w(options);
  ThreadSampler threads(w.Pid());

  w.Write(sign("wakeup", R"({"preferences":{},"version":"2.0.0"})"));
  ASSERT_EQ(w.ReadLine(), R"({"type":"awake","data":""})") << w.Stderr();
  // Credentials in force, shown by a request that goes through; then they
  // expire. In the burst, the first request to the service asks for fresh
  // ones, and every other one waits for them.
  w.Write(sign("credentials", json{{"token", user["access_token"]}, {"refreshToken", "r"}}.dump()));
  w.Write(sign("test-api-get", kGetAccount));
  ASSERT_EQ(w.ReadLine(), R"({"type":"test-api-result","data":{"status":200,"error":""}})") << w.Stderr();
  ASSERT_EQ(sim.Control("POST", "/_sim/expire", {{"what", "tokens"}}).status, 200);

  // The burst, in one write: the requests first, then queries (command
  // lane) and pause requests (control lane) of a job that does not exist.
  std::string burst;
  int inspects = 0;
  std::set<std::string> pauses;
  for (int i = 0; i < kCommands; ++i) {
    if (i < kApiGets) {
      burst += sign("test-api-get", kGetAccount);
    } else if (i % 3 == 0) {
      const std::string reply = "paused-" + std::to_string(i);
      pauses.insert(reply);
      burst += sign("pause-resume-download-job",
                    json{{"responseEvent", reply}, {"data", {{"jobId", "none"}, {"action", "pause"}}}}.dump());
    } else {
      burst += sign("test-inspect", "null");
      ++inspects;
    }
  }
  // Nobody reads the worker's output meanwhile: its handlers block on a
  // full pipe, and the input must still be read to the end.
  try {
    w.Write(burst);
  } catch (const std::runtime_error& e) {
    FAIL() << "the worker stopped reading the burst: " << e.what() << "\n" << w.Stderr();
  }

  Answers a(pauses);
  auto readUntil = [&](const std::function<bool()>& done, bool renew) {
    while (!done()) {
      const auto line = w.ReadLine(std::chrono::seconds(60));
      if (!line) return false;
      if (a.Add(*line) && renew) {
        const json fresh = sim.Control("POST", "/_sim/token", {{"user", "u"}}).body;
        w.Write(sign("credentials", json{{"token", "Bearer " + fresh.value("access_token", "")},
                                         {"refreshToken", "r"}}.dump()));
      }
    }
    return true;
  };
  // While the command lane is full of requests that wait for credentials:
  // every pause request is answered, and no query.
  ASSERT_TRUE(readUntil([&] { return a.refreshes == 1 && a.replied == pauses && a.notices == pauses.size(); },
                        /*renew=*/false))
      << "the control lane was held back: " << a.Summary() << "\n" << w.Stderr();
  EXPECT_EQ(a.states, 0) << "more command handlers ran at once than the command lane allows";
  EXPECT_EQ(a.apiResults, 0);

  // The credentials get through, and every other command is answered.
  const json fresh = sim.Control("POST", "/_sim/token", {{"user", "u"}}).body;
  w.Write(sign("credentials",
               json{{"token", "Bearer " + fresh.value("access_token", "")}, {"refreshToken", "r"}}.dump()));
  ASSERT_TRUE(readUntil([&] { return a.states == inspects && a.apiResults == kApiGets; }, /*renew=*/true))
      << "answers stopped: " << a.Summary() << "\n" << w.Stderr();
  EXPECT_EQ(a.apiOK, kApiGets);
  EXPECT_TRUE(a.unexpected.empty()) << testing::PrintToString(a.unexpected);

  // No thread start was ever refused: the worker never wanted more threads
  // than its own tasks and the lanes' bound.
  w.Write(sign("test-inspect", "null"));
  const auto last = w.ReadLine(std::chrono::seconds(60));
  ASSERT_TRUE(last) << w.Stderr();
  const json tasks = json::parse(*last, nullptr, false)["data"]["tasks"];
  EXPECT_EQ(tasks["startFailures"], 0) << tasks.dump() << "; at most " << threads.Peak() << " threads seen";
  EXPECT_EQ(tasks["waiting"], 0) << tasks.dump();

  w.CloseStdin();
  EXPECT_EQ(w.Wait(std::chrono::seconds(60)), 3);
  EXPECT_EQ(w.Stderr().find("cannot start"), std::string::npos) << w.Stderr();
}

}  // namespace
}  // namespace quenta
