// The event bus: dispatch rules, handlers in tasks of their own on bounded
// lanes, outbound serialisation, the end of input, and whole lines on a
// shared output.
#include "ipc/bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/diag_log.h"
#include "core/wait_group.h"
#include "core/sync_pipe.h"
#include "ipc/message.h"
#include "ipc/output.h"
#include "support/streams.h"
#include "support/sync.h"

namespace quenta::ipc {
namespace {

using namespace std::chrono_literals;
using test::CaptureWriter;

// A bus whose input the test feeds through a pipe and whose end is recorded.
struct BusFixture {
  std::shared_ptr<core::SyncPipe> in = std::make_shared<core::SyncPipe>();
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::promise<int> ended;
  std::shared_future<int> endStatus = ended.get_future().share();
  std::shared_ptr<IPC> bus;

  explicit BusFixture(std::map<std::string, LaneKind, std::less<>> lanes = {}, LaneLimits limits = {}) {
    // The read end lives as long as the pipe it belongs to.
    std::shared_ptr<core::Reader> reader(in, &in->ReadEnd());
    BusOptions options;
    options.onEnd = [this](int status) { ended.set_value(status); };
    options.lanes = std::move(lanes);
    options.limits = limits;
    bus = NewCustom(reader, out, std::move(options));
  }
  ~BusFixture() {
    in->CloseWrite();
    endStatus.wait_for(30s);
  }
  void Feed(std::string_view text) { ASSERT_EQ(in->WriteEnd().Write(text), nullptr); }
};

TEST(DispatchTest, ErrorsAndIgnoredEvents) {
  BusFixture f;
  EXPECT_EQ(core::ErrText(f.bus->Dispatch("{oops")),
            "invalid character 'o' looking for beginning of object key string");
  for (const char* line : {R"({"data":1})", R"({"type":"","data":1})", R"({"type":null})"}) {
    EXPECT_EQ(core::ErrText(f.bus->Dispatch(line)), "Malformed incoming json data is missing a 'type' attribute")
        << line;
  }
  EXPECT_EQ(f.bus->Dispatch(R"({"type":"nobody-listens","data":{}})" "\n"), nullptr);
}

TEST(DispatchTest, EveryHandlerOfTheNameGetsTheRawData) {
  BusFixture f;
  std::promise<std::string> first, second;
  f.bus->On("go", [&](const std::string& d) { first.set_value(d); });
  f.bus->On("go", [&](const std::string& d) { second.set_value(d); });
  ASSERT_EQ(f.bus->Dispatch(R"({"Type":"go","DATA":{"k": [1, "v"]}})"), nullptr);
  auto a = first.get_future(), b = second.get_future();
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.get(), R"({"k": [1, "v"]})");
  EXPECT_EQ(b.get(), R"({"k": [1, "v"]})");

  std::promise<std::string> none;
  f.bus->On("bare", [&](const std::string& d) { none.set_value(d); });
  ASSERT_EQ(f.bus->Dispatch(R"({"type":"bare"})"), nullptr);
  EXPECT_EQ(none.get_future().get(), "null");
}

TEST(DispatchTest, HandlersOfSuccessiveEventsOverlap) {
  // The first handler waits for the second: this only finishes if each
  // event's handler runs in a task of its own.
  BusFixture f;
  std::promise<void> secondRan;
  auto secondRanF = secondRan.get_future().share();
  std::promise<bool> firstSaw;
  f.bus->On("first", [&](const std::string&) { firstSaw.set_value(secondRanF.wait_for(30s) == std::future_status::ready); });
  f.bus->On("second", [&](const std::string&) { secondRan.set_value(); });
  f.Feed("{\"type\":\"first\"}\n{\"type\":\"second\"}\n");
  EXPECT_TRUE(firstSaw.get_future().get());
}

TEST(DispatchTest, AHandlerAddedWhileDispatchingServesLaterEvents) {
  // Every handler ends by settling a promise the test waits for, so none
  // runs on after the test's state is gone.
  BusFixture f;
  std::atomic<int> earlyCalls{0}, lateCalls{0};
  std::promise<void> registered, earlyRanAgain, lateRan;
  f.bus->On("ev", [&](const std::string&) {
    if (++earlyCalls > 1) return earlyRanAgain.set_value();
    f.bus->On("ev", [&](const std::string&) {
      lateCalls++;
      lateRan.set_value();
    });
    registered.set_value();
  });
  f.Feed("{\"type\":\"ev\"}\n");
  ASSERT_EQ(registered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(lateCalls.load(), 0);
  f.Feed("{\"type\":\"ev\"}\n");
  ASSERT_EQ(lateRan.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(earlyRanAgain.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(lateCalls.load(), 1);
  EXPECT_EQ(earlyCalls.load(), 2);
}

// A handler that counts the calls running at once, waits at a gate, and
// reports its end.
struct Counted {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  test::Gate gate;
  std::atomic<int> starved{0};  // calls the gate never let through
  core::WaitGroup done;

  explicit Counted(int calls) { done.Add(calls); }
  Handler handler() {
    return [this](const std::string&) {
      const int now = ++running;
      for (int seen = peak.load(); seen < now && !peak.compare_exchange_weak(seen, now);) {
      }
      if (!gate.Wait()) ++starved;
      --running;
      done.Done();
    };
  }
  // Opens the gate and waits for every call: no handler outlives the test.
  bool finish() {
    gate.Open();
    return done.WaitFor(3 * test::kSafety);
  }
};

std::string lines(std::string_view type, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "{\"type\":\"" + std::string(type) + "\"}\n";
  return text;
}

TEST(LaneDispatchTest, EachLaneRunsAtMostItsBoundOfCallsAtOnce) {
  struct Case {
    const char* event;
    int bound;
  };
  const LaneLimits limits{.command = 3, .control = 2, .credentials = 1};
  for (const Case& c : {Case{"get", 3}, Case{"pause", 2}, Case{"credentials", 1}}) {
    SCOPED_TRACE(c.event);
    BusFixture f({{"pause", LaneKind::kControl}, {"credentials", LaneKind::kCredentials}}, limits);
    constexpr int kCalls = 12;
    Counted calls(kCalls);
    f.bus->On(c.event, calls.handler());
    f.Feed(lines(c.event, kCalls));
    EXPECT_TRUE(test::Eventually([&] { return calls.running == c.bound; }));
    ASSERT_TRUE(calls.finish());
    EXPECT_EQ(calls.peak.load(), c.bound);
    EXPECT_EQ(calls.starved.load(), 0);
  }
}

TEST(LaneDispatchTest, AFullCommandLaneHoldsBackNeitherControlNorTheCredentialsThatReleaseIt) {
  // Every command handler waits for fresh credentials, as requests to the
  // service do during a renewal, and more wait in the queue behind them. The
  // control command still runs, and the credentials release them all.
  BusFixture f({{"pause", LaneKind::kControl}, {"credentials", LaneKind::kCredentials}},
               {.command = 2, .control = 1, .credentials = 1});
  constexpr int kGets = 6;
  Counted gets(kGets);
  std::promise<bool> pausedWhileFull;
  f.bus->On("get", gets.handler());
  f.bus->On("pause", [&](const std::string&) { pausedWhileFull.set_value(gets.running == 2); });
  f.bus->On("credentials", [&](const std::string&) { gets.gate.Open(); });
  f.Feed(lines("get", kGets));
  ASSERT_TRUE(test::Eventually([&] { return gets.running == 2; }));
  f.Feed(lines("pause", 1));
  auto paused = pausedWhileFull.get_future();
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(paused.get());
  f.Feed(lines("credentials", 1));
  EXPECT_TRUE(gets.done.WaitFor(test::kSafety));
  ASSERT_TRUE(gets.finish());
  EXPECT_EQ(gets.starved.load(), 0) << "handlers waited for credentials that stayed queued";
  EXPECT_EQ(gets.peak.load(), 2);
}

TEST(LaneDispatchTest, CredentialsRunOneAtATimeInOrderOfArrival) {
  // The last credentials the desktop app sent are the ones in force.
  BusFixture f({{"credentials", LaneKind::kCredentials}});
  constexpr int kLines = 50;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  core::WaitGroup done;
  done.Add(kLines);
  f.bus->On("credentials", [&](const std::string& d) {
    {
      std::lock_guard lock(mu);
      seen.push_back(d);
    }
    done.Done();
  });
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    want.push_back(std::to_string(i));
    text += "{\"type\":\"credentials\",\"data\":" + want.back() + "}\n";
  }
  f.Feed(text);
  ASSERT_TRUE(done.WaitFor(test::kSafety));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST(SendTest, WritesCompactLinesInOrder) {
  BusFixture f;
  f.bus->Send("awake", "");
  f.bus->Send("nothing");
  f.bus->Send("message", ToJSON(New(MessageTypeError, "Upload failed", "a<b>&c", CodeUploadFailed)));
  nlohmann::ordered_json progress;
  progress["jobId"] = "j\xE2\x80\xA8";
  progress["done"] = 3;
  f.bus->Send("job-progress", progress);
  auto lines = f.out->WaitFor(4);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"type\":\"awake\",\"data\":\"\"}\n",
                       "{\"type\":\"nothing\",\"data\":null}\n",
                       "{\"type\":\"message\",\"data\":{\"type\":\"error\",\"title\":\"Upload failed\","
                       "\"message\":\"a\\u003cb\\u003e\\u0026c\",\"code\":700}}\n",
                       "{\"type\":\"job-progress\",\"data\":{\"jobId\":\"j\\u2028\",\"done\":3}}\n"}));
}

TEST(ScanTest, EndOfInputDispatchesTheRestThenEndsWithStatus3) {
  BusFixture f;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  std::promise<void> both;
  f.bus->On("a", [&](const std::string& d) {
    std::lock_guard lock(mu);
    seen.push_back(d);
    if (seen.size() == 2) both.set_value();
  });
  f.Feed("{\"type\":\"a\"}\n{\"type\":\"a\",\"data\":2}");  // the last line has no LF
  f.in->CloseWrite();
  EXPECT_EQ(f.endStatus.get(), kExitInputEnded);
  ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "null"}));
}

TEST(ScanTest, HandlersRegisteredBeforeScanningSeeTheFirstLine) {
  // The line is waiting before the bus exists; a handler registered after
  // NewCustom returns could miss it, one registered in beforeScan cannot.
  auto in = std::make_shared<test::ChunkReader>(std::vector<std::string>{"{\"type\":\"wakeup\"}\n"}, core::ErrEOF);
  std::promise<void> served;
  std::promise<int> ended;
  BusOptions options;
  options.onEnd = [&](int s) { ended.set_value(s); };
  options.beforeScan = [&](const std::shared_ptr<IPC>& bus) {
    bus->On("wakeup", [&](const std::string&) { served.set_value(); });
  };
  auto bus = NewCustom(in, std::make_shared<CaptureWriter>(), options);
  EXPECT_EQ(served.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get_future().get(), kExitInputEnded);
}

TEST(ScanTest, AReadFailureEndsWithStatus4AndOneDiagnostic) {
  std::vector<std::string> logged;
  std::mutex mu;
  auto old = core::SetDiagSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.emplace_back(l);
  });
  auto in = std::make_shared<test::ChunkReader>(std::vector<std::string>{}, core::NewErr("read stdin: EIO"));
  std::promise<int> ended;
  BusOptions options;
  options.onEnd = [&](int s) { ended.set_value(s); };
  auto bus = NewCustom(in, std::make_shared<CaptureWriter>(), std::move(options));
  EXPECT_EQ(ended.get_future().get(), kExitInputFailed);
  core::SetDiagSink(old);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[ipc] reading input failed: read stdin: EIO"), std::string::npos);
}

TEST(OutputTest, LockedWritesKeepLinesWholeOnAPipe) {
  // Lines longer than the pipe's buffer are written in several pieces by the
  // kernel; without the lock, pieces of different lines would interleave.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<LockedWriter>(std::make_shared<core::FdWriter>(fds[1], "pipe"));
  constexpr int kWriters = 4, kLines = 8;
  constexpr std::size_t kLen = 200 * 1024;
  std::string all;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string line(kLen, static_cast<char>('a' + w));
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) EXPECT_EQ(out->Write(line), nullptr);
    });
  }
  for (auto& t : writers) t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(all.size(), kWriters * kLines * kLen);
  for (std::size_t at = 0; at < all.size(); at += kLen) {
    std::string_view line(all.data() + at, kLen);
    EXPECT_EQ(line.find_first_not_of(line[0]), kLen - 1) << "line at " << at << " is mixed";
  }
}

}  // namespace
}  // namespace quenta::ipc
