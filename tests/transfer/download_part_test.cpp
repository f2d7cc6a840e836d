// The download part transfer against real servers: korvid-sim's presigned
// storage (ranges, error documents, expiry, stalls), nginx (what goes on the
// wire) and a raw test server (a body without Content-Length).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/context.h"
#include "net/http_client.h"
#include "part_transfer_support.h"
#include "sim_storage.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "transfer/part_transfer.h"
#include "transfer/positioned_write.h"

namespace quenta::test {
namespace {

using nlohmann::json;
using transfer::BandwidthPool;
using transfer::CircuitBreaker;
using transfer::PartProgress;
using State = CircuitBreaker::State;

// Three parts of 1,000,000 bytes cover this size exactly, and SetUp checks it against the bytes
// the simulator served.
constexpr int64_t kObjectSize = 3'000'000;

// Replaces whatever the file held. Tests fill the target with dots first, so a byte the transfer
// should not have touched shows up as a missing dot.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The simulator and the object's bytes are shared by the whole suite, while googletest builds a
// new fixture object for each test, so the breaker, the pool and the folder start fresh every
// time.
class DownloadPartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    storage_ = new SimStorage({{"clip", kObjectSize}});
    // Read once through the simulator, so it must come after storage_ is set. The tests compare
    // downloaded files with this copy.
    content_ = new std::string(storage_->Content("clip"));
  }
  static void TearDownTestSuite() {
    delete content_;
    delete storage_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls substr on a copy
    // that is too short.
    ASSERT_EQ(static_cast<int64_t>(content_->size()), kObjectSize) << "the simulator did not serve the object";
    // The simulator outlives a single test, so faults left by an earlier one are cleared before
    // the next download.
    ASSERT_EQ(storage_->Sim().Control("DELETE", "/_sim/faults").status, 200);
    download_ = transfer::DownloadFilePartWith(storage_->Sim().Client());
  }

  // Runs the part to its end against the fixture's own breaker and pool and returns its reports in
  // order. Tests that need a fresh or specially prepared breaker call RunPart themselves.
  std::vector<PartProgress> run(const transfer::FilePartPtr& part,
                                const std::function<void(const PartProgress&)>& onReport = {}) {
    return RunPart(download_, part, breaker_, pool_, onReport);
  }

  static SimStorage* storage_;
  static std::string* content_;
  transfer::PartTransferFunc download_;
  // With this setting one failed part is enough to open the breaker, which lets a test see from
  // the state alone whether a failure was counted.
  CircuitBreaker breaker_{TripAtFirstFailure()};
  BandwidthPool pool_;
  TempDir dir_;
};

SimStorage* DownloadPartTest::storage_ = nullptr;
std::string* DownloadPartTest::content_ = nullptr;

TEST_F(DownloadPartTest, RangeLandsAtItsOffsetAndTheRestStays) {
  const std::string path = dir_ / "clip.bin";
  writeFile(path, std::string(kObjectSize, '.'));
  auto part = MakePart(storage_->OriginalURL("clip"), {1'000'000, 1'000'000}, path);
  // A half-open breaker: the success closes it.
  CircuitBreaker::Options quick = TripAtFirstFailure();
  // A backoff of 1 ms lets the breaker offer its trial almost at once after the Fail below.
  quick.backoff = std::chrono::milliseconds(1);
  CircuitBreaker breaker(quick);
  breaker.Fail();
  // Allow is polled until it grants the trial. The download then runs as that trial, and its
  // success is what the kClosed check further down observes.
  ASSERT_TRUE(Eventually([&] { return breaker.Allow() == CircuitBreaker::Admission::kTrial; }));

  auto reports = RunPart(download_, part, breaker, pool_);
  // The start and the final report are certain; how many progress reports come between them
  // depends on timing, so the test sets no upper count.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().State, transfer::StartedState);
  EXPECT_EQ(reports.front().Bytes, 0);
  EXPECT_EQ(reports.front().TotalBytes, 1'000'000);
  EXPECT_EQ(reports.front().TotalFileBytes, kObjectSize);
  const PartProgress& last = reports.back();
  EXPECT_EQ(last.State, transfer::CompleteState) << core::ErrText(last.Error);
  EXPECT_EQ(last.Bytes, 1'000'000);
  EXPECT_EQ(last.TotalBytes, 1'000'000);
  EXPECT_EQ(last.TotalFileBytes, kObjectSize);
  EXPECT_EQ(last.ID, "file-1@0");
  EXPECT_EQ(breaker.GetState(), State::kClosed);

  const std::string local = ReadFile(path);
  // This has to be a fatal check: on a file shorter than 2,000,000 bytes the last substr below
  // would throw std::out_of_range.
  ASSERT_EQ(local.size(), static_cast<std::size_t>(kObjectSize)) << "the file was truncated or extended";
  EXPECT_EQ(local.substr(0, 1'000'000), std::string(1'000'000, '.'));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(local.substr(1'000'000, 1'000'000) == content_->substr(1'000'000, 1'000'000));
  EXPECT_EQ(local.substr(2'000'000), std::string(1'000'000, '.'));
}

// Three threads share one path, one breaker and one pool. Part i covers the bytes from i *
// 1,000,000, so part 2 writes 2,000,000 to 2,999,999, and the file equals the object only if no
// part disturbs its neighbours.
TEST_F(DownloadPartTest, PartsWrittenAtOnceAssembleTheObject) {
  const std::string path = dir_ / "assembled.bin";
  std::vector<std::thread> parts;
  for (int i = 2; i >= 0; --i) {  // the last part first: no part truncates the file
    // The index is captured by value because the loop changes it while the threads run.
    parts.emplace_back([&, i] {
      auto part = MakePart(storage_->OriginalURL("clip"), {i * 1'000'000, 1'000'000}, path);
      // MakePart gives file-1@0 by default, so the parts need their own IDs to stay distinct.
      part->ID = "file-1@" + std::to_string(i);
      auto reports = run(part);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().State, transfer::CompleteState) << core::ErrText(reports.back().Error);
    });
  }
  for (auto& t : parts) t.join();
  EXPECT_TRUE(ReadFile(path) == *content_);
}

TEST_F(DownloadPartTest, ThrottledStreamReportsItsProgress) {
  constexpr int64_t kRate = 2'000'000;
  // The rate must be set before the run. At 2,000,000 bytes a second the part needs about 500 ms,
  // and the 450 ms bound below leaves some slack for bytes let through early.
  pool_.SetRate(kRate);
  auto part = MakePart(storage_->OriginalURL("clip"), {0, 1'000'000}, dir_ / "slow.bin");
  const auto start = std::chrono::steady_clock::now();
  auto reports = run(part);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 1 MB at 2 MB/s: the pool held the body back.
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.back().State, transfer::CompleteState);
  int64_t previous = 0;
  // Skips the first report (started) and the last (complete). With the minimum of three reports
  // just index 1 is checked. Bytes must grow strictly, so a progress report that brings nothing
  // new fails the test.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    const PartProgress& r = reports[i];
    EXPECT_EQ(r.State, transfer::DownloadingState);
    EXPECT_GT(r.Bytes, previous);
    EXPECT_LE(r.Bytes, 1'000'000);
    EXPECT_EQ(r.TotalBytes, 1'000'000);
    EXPECT_EQ(r.TotalFileBytes, kObjectSize);
    previous = r.Bytes;
  }
  EXPECT_TRUE(ReadFile(dir_ / "slow.bin") == content_->substr(0, 1'000'000));
}

TEST_F(DownloadPartTest, StorageErrorDocumentsBecomeFailureRecords) {
  auto doc = [](const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message><RequestId>1</RequestId></Error>";
  };
  // The status and body go to the simulator as a fault; the rest is what the part must make of
  // them: whether the failure is final, the text of the inner error, and whether the address gets
  // marked as expired.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool fatal;
    std::string inner;
    bool expired;
  };
  // The status alone does not decide. Both 403 rows carry the code AccessDenied, and the message
  // tells an expired address, which can be retried, from a real denial, which is fatal. Likewise a
  // 400 is fatal except for RequestTimeout.
  const Case cases[] = {
      {"unavailable", 503, "", false, "[503] S3 Internal error", false},
      {"missing without body", 404, "", true, "[404] S3 error without message", false},
      {"expired", 403, doc("AccessDenied", "Request has expired"), false,
       "[600] The URL is expired\n[403] S3 error", true},
      {"denied otherwise", 403, doc("AccessDenied", "Access Denied"), true,
       "[403 AccessDenied] S3 error. Access Denied", false},
      {"request timeout", 400, doc("RequestTimeout", "Idle connection"), false,
       "[400 RequestTimeout] S3 error. Idle connection", false},
      {"invalid argument", 400, doc("InvalidArgument", "Bad range"), true,
       "[400 InvalidArgument] S3 error. Bad range", false},
      {"unreadable", 400, "<Error><Code>", true,
       "[400] S3 error. Failed parsing error message\nStart-end tags mismatch at offset 12\n"
       "failed to unmarshal error message",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_->Fault("storage.get", json::array({json{{"status", c.status}, {"body", c.body}}}));
    const std::string path = dir_ / (std::string(c.name) + ".bin");
    auto part = MakePart(storage_->OriginalURL("clip"), {0, 1000}, path);
    // The failure opens the breaker in every case, so a shared one would already be open from the
    // case before and prove nothing.
    CircuitBreaker breaker(TripAtFirstFailure());
    auto reports = RunPart(download_, part, breaker, pool_);
    ASSERT_EQ(reports.size(), 1u);  // nothing started
    ExpectFailure(reports, transfer::kCodeStorage, "Response Error.", c.fatal, 1000);
    EXPECT_EQ(InnerText(reports), c.inner);
    EXPECT_EQ(part->HasExpiredURL, c.expired);
    EXPECT_EQ(breaker.GetState(), State::kOpen);
    // An error answer must be recognised before the local file is opened, or a failed request
    // would leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(DownloadPartTest, ExpiredAddressIsMarkedForRenewal) {
  // The address has to be made before the expire call, which is what turns it stale.
  const std::string url = storage_->OriginalURL("clip");
  ASSERT_EQ(storage_->Sim().Control("POST", "/_sim/expire", json{{"what", "urls"}}).status, 200);
  auto part = MakePart(url, {0, 1000}, dir_ / "expired.bin");
  auto reports = run(part);
  // Not fatal, because the same part can succeed once its address is replaced, as the second run
  // shows.
  ExpectFailure(reports, transfer::kCodeStorage, "Response Error.", false, 1000);
  EXPECT_TRUE(part->HasExpiredURL);
  EXPECT_TRUE(core::Is(FailureOf(reports.back())->Err, core::URLExpiredError));
  // A renewed address works again.
  part->URL = storage_->OriginalURL("clip");
  part->HasExpiredURL = false;
  EXPECT_EQ(run(part).back().State, transfer::CompleteState);
}

TEST_F(DownloadPartTest, StalledBodyFailsAfterTheIdleTimeout) {
  // The body stops after 1000 of the 500,000 bytes while the connection stays open, so only the
  // idle timeout can end the read.
  storage_->Fault("storage.get", json::array({json{{"stall_after", 1000}}}));
  const std::string path = dir_ / "stalled.bin";
  auto part = MakePart(storage_->OriginalURL("clip"), {0, 500'000}, path);
  auto reports = run(part);
  ASSERT_EQ(reports.front().State, transfer::StartedState);
  ExpectFailure(reports, transfer::kCodeReadWrite, "Failed reading data from response.", false, 500'000);
  EXPECT_TRUE(InnerText(reports).starts_with("no data for 1s: ")) << InnerText(reports);
  EXPECT_EQ(breaker_.GetState(), State::kOpen);
  // The 1000 bytes that did arrive are fewer than one write of the file, so they were still in
  // memory when the part failed.
  EXPECT_EQ(ReadFile(path), "");  // opened, nothing written
}

TEST_F(DownloadPartTest, CancelingThePartAbortsTheExchange) {
  // The stall keeps the body unfinished; without it the part could complete before the cancel
  // takes effect.
  storage_->Fault("storage.get", json::array({json{{"stall_after", 1000}}}));
  auto part = MakePart(storage_->OriginalURL("clip"), {0, 500'000}, dir_ / "canceled.bin");
  auto reports = run(part, [&](const PartProgress& r) {
    // The started report comes once storage has answered, so the cancel hits the reading of the
    // body and gives a read failure, not a request failure.
    if (r.State == transfer::StartedState) part->Cancel();
  });
  ExpectFailure(reports, transfer::kCodeReadWrite, "Failed reading data from response.", false, 500'000);
  EXPECT_TRUE(core::Is(FailureOf(reports.back())->Err, core::ErrCanceled)) << InnerText(reports);
  // A part ended by its job says nothing about storage.
  EXPECT_EQ(breaker_.GetState(), State::kClosed);
}

TEST_F(DownloadPartTest, LocalFileThatCannotBeCreatedIsFatal) {
  // The parent folder does not exist and the transfer does not create it, so opening the file
  // fails.
  auto part = MakePart(storage_->OriginalURL("clip"), {0, 1000}, dir_ / "missing-folder/clip.bin");
  auto reports = run(part);
  // The started report precedes the opening of the file, hence two records here where a bad answer
  // from storage gives one.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.front().State, transfer::StartedState);
  ExpectFailure(reports, transfer::kCodeFile, "Failed creating file.", true, 1000);
  EXPECT_EQ(breaker_.GetState(), State::kOpen);
}

// Addresses that can never work fail with kCodeRequest and are fatal. A connection dropped by the
// server fails with kCodeResponse and may be retried. In both the breaker counts the failure and
// no started report is sent.
TEST_F(DownloadPartTest, RequestFailuresBeforeAnyAnswer) {
  TestServer server;
  server.On("GET", "/drop", Reply{.drop = true});
  struct Case {
    const char* name;
    std::string url;
    int code;
    std::string desc;
    bool fatal;
  };
  const Case cases[] = {
      {"unparsable address", "http://127.0.0.1/%zz", transfer::kCodeRequest, "Failed creating HTTP request.", true},
      // Never fetchable: fatal at once rather than retried for a day.
      {"a file address", "file:///etc/hostname", transfer::kCodeRequest, "Failed creating HTTP request.", true},
      {"a gopher address", "gopher://127.0.0.1:70/1", transfer::kCodeRequest, "Failed creating HTTP request.", true},
      {"dropped connection", server.URL("/drop"), transfer::kCodeResponse, "Response Error.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitBreaker breaker(TripAtFirstFailure());
    // The cases can share one path because none gets as far as opening the file, which the check
    // after the loop confirms.
    auto reports = RunPart(download_, MakePart(c.url, {0, 1000}, dir_ / "never.bin"), breaker, pool_);
    ASSERT_EQ(reports.size(), 1u);
    ExpectFailure(reports, c.code, c.desc, c.fatal, 1000);
    EXPECT_EQ(breaker.GetState(), State::kOpen);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.bin"));
}

TEST_F(DownloadPartTest, BodyWithoutLengthIsCheckedAgainstTheRange) {
  const std::string body = PatternBytes(99, 3);
  TestServer server;
  server.On("GET", "/short", [&](const ServerRequest&, ReplyWriter& w) {
    // Close-delimited: one byte short of the 100 asked for.
    w.WriteRaw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\nConnection: close\r\n\r\n" + body);
    // Without a length or chunks, closing the connection is what marks the end of the body. The
    // client sees a normal end after 99 bytes, so only its own count can reveal the missing one.
    w.Close();
  });
  {
    auto part = MakePart(server.URL("/short"), {0, 100}, dir_ / "short.bin");
    auto reports = run(part);
    ExpectFailure(reports, transfer::kCodeValidation, "Failed file-part validation.", false, 100);
    EXPECT_EQ(InnerText(reports), "Downloaded bytes: 99 | expected bytes: 100");
  }
  {
    auto part = MakePart(server.URL("/short"), {0, 100}, dir_ / "unchecked.bin");
    // With the check off the same short body completes. The report still shows 99 of 100 bytes, so
    // the gap stays visible.
    part->SkipDownloadValidation = true;
    auto reports = run(part);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().State, transfer::CompleteState) << core::ErrText(reports.back().Error);
    EXPECT_EQ(reports.back().Bytes, 99);
    EXPECT_EQ(reports.back().TotalBytes, 100);
    EXPECT_EQ(ReadFile(dir_ / "unchecked.bin"), body);
  }
}

TEST_F(DownloadPartTest, BodiesLongerThanThePartAreCutAndFailed) {
  // A chunked body that would run on for 64 MiB, and a head announcing more
  // than the range: each part stops at the end of its range and fails, to be
  // retried, instead of taking in whatever the server sends. A short part
  // writes nothing; a part larger than one write of the file keeps what it
  // wrote of its own range, and nothing beyond it.
  constexpr std::size_t kEndless = 64 << 20;
  // Counted on the server's side and read by the test, hence atomic. It is declared before the
  // server, so it outlives the handlers that refer to it.
  std::atomic<std::size_t> sent{0};
  TestServer server;
  auto endless = [&](int64_t length) {
    // The length is captured by value because the handler runs long after this call has returned.
    return [&, length](const ServerRequest&, ReplyWriter& w) {
      w.WriteRaw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(length - 1) + "/" +
                 std::to_string(length) + "\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are written in hexadecimal: 1000 is 4096 bytes, the same 0x1000 that is added
      // to the count.
      const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
      while (sent < kEndless && w.WriteRaw(chunk)) sent += 0x1000;
      w.WriteRaw("0\r\n\r\n");
      w.Close();
    };
  };
  server.On("GET", "/endless", endless(1000));
  server.On("GET", "/endless-large", endless(700'000));
  server.On("GET", "/announced",
            Reply{.status = 206,
                  .headers = {{"Content-Range", "bytes 0-999/1000"}},
                  .body = std::string(5000, 'y')});
  struct Case {
    const char* route;
    int64_t length;
    int64_t written;  // bytes of the range in the file after the failure
  };
  for (const Case& c : {Case{"/endless", 1000, 0}, Case{"/announced", 1000, 0},
                        Case{"/endless-large", 700'000, static_cast<int64_t>(transfer::kWriteChunk)}}) {
    SCOPED_TRACE(c.route);
    // Both endless routes add to the same counter, so it restarts for each case.
    sent = 0;
    const std::string path = dir_ / "long.bin";
    // The file is 1000 bytes longer than the part, so a write past the end of the range would
    // replace dots that the comparison below expects.
    const auto before = static_cast<std::size_t>(c.length + 1000);
    writeFile(path, std::string(before, '.'));
    auto reports = run(MakePart(server.URL(c.route), {0, c.length}, path));
    ExpectFailure(reports, transfer::kCodeValidation, "Failed file-part validation.", false, c.length);
    EXPECT_EQ(InnerText(reports), "storage sent more than the " + std::to_string(c.length) + " bytes expected");
    const auto written = static_cast<std::size_t>(c.written);
    EXPECT_EQ(ReadFile(path), std::string(written, 'x') + std::string(before - written, '.'));
    // Socket buffers hold a few MiB at most; the rest was never sent.
    EXPECT_LT(sent.load(), kEndless / 4);
  }
}

TEST_F(DownloadPartTest, FileThatCannotTakeThePartFailsItToBeRetried) {
  // The file may not grow past 600,000 bytes (as on a full disk): the second
  // write of a 1,000,000-byte part fails.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, the "File
  // too large" in the expected text.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards without
  // privileges.
  limited.rlim_cur = 600'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string path = dir_ / "full.bin";
  auto reports = run(MakePart(storage_->OriginalURL("clip"), {0, 1'000'000}, path));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal apply to the whole process, so both are restored before the checks,
  // which may themselves write output.
  std::signal(SIGXFSZ, previous);

  ExpectFailure(reports, transfer::kCodeReadWrite, "Failed writing data to file.", false, 1'000'000);
  EXPECT_EQ(InnerText(reports), "write " + path + ": File too large");
  EXPECT_EQ(breaker_.GetState(), State::kOpen);
}

// The part asks for bytes 100 to 199, but a 200 answer starts at byte 0. Written at offset 100 it
// would put the wrong bytes there, so the status must be refused before the file is touched.
TEST_F(DownloadPartTest, WholeObjectAnswerToARangeIsNotWrittenAtTheOffset) {
  TestServer server;
  server.On("GET", "/ignores-range", Reply{.status = 200, .body = PatternBytes(300, 4)});
  const std::string path = dir_ / "ignored.bin";
  writeFile(path, std::string(300, '.'));
  auto reports = run(MakePart(server.URL("/ignores-range"), {100, 100}, path));
  ASSERT_EQ(reports.size(), 1u);
  ExpectFailure(reports, transfer::kCodeValidation, "Failed file-part validation.", false, 100);
  EXPECT_EQ(ReadFile(path), std::string(300, '.'));
}

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root_ / "object.bin", object_);
    auto [server, err] = NginxServer::Start({root_.path()});
    ASSERT_FALSE(err) << core::ErrText(err);
    nginx_ = std::move(server);
  }

  // Members are destroyed in reverse order, so nginx_ goes before the folder it serves from.
  TempDir root_;
  TempDir dir_;
  const std::string object_ = PatternBytes(200'000, 9);
  std::unique_ptr<NginxServer> nginx_;
  CircuitBreaker breaker_{TripAtFirstFailure()};
  BandwidthPool pool_;
};

TEST_F(NginxDownloadTest, RangeHeaderOnlyForRangedParts) {
  auto download = transfer::DownloadFilePartWith(net::CreateHTTPClient(nullptr));
  struct Case {
    net::ByteRange range;
    std::string logged;  // the request line in nginx's access log
    int64_t total;
    int64_t fileTotal;
  };
  // A range of length 0 asks for the whole object and sends no Range header, which nginx logs as a
  // dash. The end of a Range header is inclusive: 150,000 + 50,000 - 1 = 199999.
  const Case cases[] = {
      {{0, 0}, "GET /object.bin range=\"-\" status=200 bytes=200000", 200'000, 200'000},
      {{150'000, 50'000}, "GET /object.bin range=\"bytes=150000-199999\" status=206 bytes=50000", 50'000, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string path = dir_ / (std::to_string(c.range.Offset) + ".bin");
    auto reports = RunPart(download, MakePart(nginx_->URL("/object.bin"), c.range, path), breaker_, pool_);
    ASSERT_FALSE(reports.empty());
    const PartProgress& last = reports.back();
    EXPECT_EQ(last.State, transfer::CompleteState) << core::ErrText(last.Error);
    EXPECT_EQ(last.Bytes, c.total);
    EXPECT_EQ(last.TotalBytes, c.total);
    EXPECT_EQ(last.TotalFileBytes, c.fileTotal);
    const std::string local = ReadFile(path);
    // The second part writes at its absolute offset even into a new file, so the file is 150,000 +
    // 50,000 = 200,000 bytes long, with a gap before the part.
    ASSERT_EQ(local.size(), static_cast<std::size_t>(c.range.Offset + c.total));
    EXPECT_TRUE(local.substr(static_cast<std::size_t>(c.range.Offset)) ==
                object_.substr(static_cast<std::size_t>(c.range.Offset), static_cast<std::size_t>(c.total)));
    // nginx may log a request after the client already has the body, so the log is polled. The
    // newline pins the end of the entry, so bytes=50000 cannot match a longer number.
    EXPECT_TRUE(Eventually([&] { return nginx_->AccessLog().find(c.logged + "\n") != std::string::npos; }))
        << nginx_->AccessLog();
  }
}

}  // namespace
}  // namespace quenta::test
