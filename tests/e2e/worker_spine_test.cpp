// The real quenta-worker, driven as the desktop app drives it: the key on
// descriptor 3, signed lines on standard input, JSON lines on standard output.
#include <gtest/gtest.h>

#include <regex>

#include "ipc/line_signer.h"
#include "support/worker_process.h"

namespace quenta {
namespace {

using test::WorkerOptions;
using test::WorkerProcess;

constexpr const char* kAwake = R"({"type":"awake","data":""})";
constexpr const char* kWakeup = R"({"preferences":{},"version":"2.0.0"})";

struct Keyed {
  ipc::AuthKey key = ipc::GenerateAuthKey();
  ipc::LineSigner signer{key};
  WorkerOptions options() const {
    WorkerOptions o;
    o.key = std::string(key.begin(), key.end());
    return o;
  }
  std::string sign(std::string_view type, std::string_view data) { return signer.Sign(type, data).value; }
};

struct KeyCase {
  std::optional<std::string> key;
  std::string error;
};

class StartupTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(StartupTest, WithoutAFullKeyTheWorkerEndsWithStatus1) {
  WorkerOptions o;
  o.key = GetParam().key;
  WorkerProcess w(o);
  EXPECT_EQ(w.Wait(), 1);
  std::string err = w.Stderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ipc\] auth failed: )" +
                                                GetParam().error + "\n$")))
      << err;
  EXPECT_EQ(w.ReadAllStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, StartupTest,
                         ::testing::Values(KeyCase{std::nullopt, "ipc auth fd 3 unavailable"},
                                           KeyCase{std::string(), "read ipc key: EOF"},
                                           KeyCase{std::string(31, 'k'), "read ipc key: unexpected EOF"}));

TEST(WorkerSpineTest, SignedWakeupIsAnsweredWithExactlyAwake) {
  Keyed k;
  WorkerProcess w(k.options());
  // A command before "wakeup" has no handler yet: no output at all.
  w.Write(k.sign("download-assets", R"({"assetIds":["a"]})"));
  w.Write(k.sign("wakeup", kWakeup));
  EXPECT_EQ(w.ReadLine(), kAwake);
  w.CloseStdin();
  EXPECT_EQ(w.Wait(), 3);
  EXPECT_EQ(w.ReadAllStdout(), "");  // nothing else was ever written
}

TEST(WorkerSpineTest, RejectedLinesAreDroppedWithOneDiagnosticEach) {
  Keyed k;
  WorkerProcess w(k.options());
  std::string good = k.sign("wakeup", kWakeup);
  std::string badMac = k.sign("wakeup", kWakeup);
  badMac.replace(badMac.find("\"mac\":\"") + 7, 4, "AAAA");
  w.Write(good);
  w.Write(good);    // replayed sequence number
  w.Write(badMac);  // fresh number, wrong code
  w.Write("\n");    // blank: ignored silently
  w.Write(k.sign("wakeup", "[1]"));  // authenticated, but not a valid payload
  EXPECT_EQ(w.ReadLine(), kAwake);
  ASSERT_TRUE(w.WaitForStderr("error unmarshalling payload"));
  w.CloseStdin();
  EXPECT_EQ(w.Wait(), 3);
  EXPECT_EQ(w.ReadAllStdout(), "");  // exactly one "awake"
  std::string err = w.Stderr();
  std::vector<std::string> drops;
  const std::regex drop(R"(\[ipcstdin\] drop line: ([^\n]*)\n)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), drop);
       it != std::sregex_iterator(); ++it) {
    drops.push_back((*it)[1]);
  }
  EXPECT_EQ(drops, (std::vector<std::string>{"seq replay or out of order", "bad mac"})) << err;
  EXPECT_NE(err.find("error unmarshalling payload json: cannot unmarshal array into wakeup payload"),
            std::string::npos)
      << err;
}

TEST(WorkerSpineTest, EndOfInputEndsWithStatus3EvenWhileHandlersAreBlocked) {
  // With a small standard output that nobody reads, the answers to many
  // commands fill it and the remaining handlers block in Send. Closing
  // standard input still ends the worker with status 3. (Each answer is a
  // reply and a notice: pausing a job that does not exist.)
  Keyed k;
  WorkerOptions o = k.options();
  o.stdoutPipeSize = 4096;
  WorkerProcess w(o);
  w.Write(k.sign("wakeup", kWakeup));
  ASSERT_EQ(w.ReadLine(), kAwake);
  constexpr int kCommands = 400;  // far more answers than 4096 bytes hold
  constexpr const char* kReply = R"({"type":"paused","data":{"error":"can not pause. Job with ID none does not exists"}})";
  std::string lines;
  for (int i = 0; i < kCommands; ++i) {
    lines += k.sign("pause-resume-download-job", R"({"responseEvent":"paused","data":{"jobId":"none","action":"pause"}})");
  }
  w.Write(lines);
  ASSERT_TRUE(w.WaitUntilStdoutHolds(4096 - 256)) << "standard output never filled up";
  w.CloseStdin();
  EXPECT_EQ(w.Wait(), 3);
  std::string out = w.ReadAllStdout();
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = out.find(kReply, at)) != std::string::npos; ++at) ++answers;
  EXPECT_LT(answers, static_cast<std::size_t>(kCommands));
}

TEST(WorkerSpineTest, ALastLineWithoutLineFeedIsCheckedBeforeTheEnd) {
  Keyed k;
  WorkerProcess w(k.options());
  std::string line = k.sign("wakeup", kWakeup);
  line.replace(line.find("\"mac\":\"") + 7, 4, "AAAA");
  line.pop_back();  // no LF
  w.Write(line);
  w.CloseStdin();
  EXPECT_EQ(w.Wait(), 3);
  EXPECT_NE(w.Stderr().find("[ipcstdin] drop line: bad mac\n"), std::string::npos) << w.Stderr();
}

}  // namespace
}  // namespace quenta
