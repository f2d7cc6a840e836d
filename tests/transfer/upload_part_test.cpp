// The upload part transfer against real servers: korvid-sim's part uploads
// (the bytes that arrive, error documents, expired addresses) and a raw test
// server (what goes on the wire).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "net/http_client.h"
#include "net/server_context.h"
#include "part_transfer_support.h"
#include "sim_storage.h"
#include "support/test_server.h"
#include "transfer/part_transfer.h"

namespace quenta::test {
namespace {

using nlohmann::json;
using transfer::BandwidthPool;
using transfer::CircuitBreaker;
using transfer::PartProgress;

// One simulator serves the whole suite, while each test gets its own directory, source file,
// breaker and bandwidth pool. Whatever a test leaves in the simulator outlives it, so SetUp clears
// the fault scripts and each test creates the uploads it needs.
class UploadPartTest : public ::testing::Test {
 protected:
  // No files are seeded, as the tests make their own uploads. The hash delay is set to zero
  // because one test waits for the checksum that follows assembly.
  static void SetUpTestSuite() { storage_ = new SimStorage({}, {"--hash-delay-ms", "0"}); }
  static void TearDownTestSuite() { delete storage_; }

  void SetUp() override {
    // A fault that an earlier test scripted but did not use up would otherwise hit the first
    // request of this one.
    ASSERT_EQ(storage_->Sim().Control("DELETE", "/_sim/faults").status, 200);
    upload_ = transfer::UploadFilePartWith(storage_->Sim().Client());
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ is taken
    // from that string only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "quenta-upload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The unnamed stream is closed at the end of the statement, so the content is on disk before a
    // test opens the file.
    std::ofstream(local(), std::ios::binary) << content_;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail a test that has passed.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string local() const { return dir_ + "/source.bin"; }

  // A part of the local file for address url.
  transfer::FilePartPtr part(const std::string& url, net::ByteRange range,
                             const core::Context& parent = core::Background()) {
    // The parent context carries the kind of service the job talks to, which decides whether an
    // expired address is fatal.
    auto p = MakePart(url, range, local(), parent);
    p->MimeType = "video/quicktime";
    return p;
  }

  std::vector<PartProgress> run(const transfer::FilePartPtr& p) { return RunPart(upload_, p, breaker_, pool_); }

  static SimStorage* storage_;
  // Longer than the sections the tests send, so a part has to seek to its offset and stop at its
  // length to deliver the right bytes.
  const std::string content_ = PatternBytes(3000, 21);
  std::string dir_;
  transfer::PartTransferFunc upload_;
  // Uploads never tell the breaker: it would open at the first failure.
  CircuitBreaker breaker_{TripAtFirstFailure()};
  BandwidthPool pool_;
};

SimStorage* UploadPartTest::storage_ = nullptr;

TEST_F(UploadPartTest, SectionOfTheFileArrives) {
  auto made = storage_->CreateUpload("section.mov", 1000);
  ASSERT_EQ(made.urls.size(), 1u);
  // The offset refers to the local file: bytes 1000 to 1999 of the 3000 are sent and become the
  // whole 1000-byte asset.
  auto reports = run(part(made.urls[0], {1000, 1000}));
  // A start and an end are certain; how many byte counts come between them depends on timing.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().State, transfer::StartedState);
  EXPECT_EQ(reports.front().TotalBytes, 1000);
  const PartProgress& last = reports.back();
  EXPECT_EQ(last.State, transfer::CompleteState) << core::ErrText(last.Error);
  EXPECT_EQ(last.Bytes, 1000);
  EXPECT_EQ(last.TotalBytes, 1000);
  EXPECT_EQ(last.TotalFileBytes, 1000);

  // The simulator received the one part and put the asset together; its
  // original can be read once the checksum that follows assembly is known.
  json state;
  // The simulator assembles the asset and works out its checksum on its own time after the part
  // was accepted, so the state is polled. The last one seen is printed if the wait runs out.
  EXPECT_TRUE(Eventually([&] {
    state = storage_->Sim().Control("GET", "/_sim/assets/" + made.assetID).body;
    return state.is_object() && state["internal"].value("assembled", false) &&
           !state["record"].value("original", "").empty();
  })) << state.dump();
  EXPECT_EQ(state["internal"].value("parts_received", 0), 1);
  EXPECT_EQ(state["record"].value("status", ""), "uploaded");
  // Compared as a plain condition so that a mismatch does not print a thousand bytes of binary
  // data.
  EXPECT_TRUE(storage_->Content(made.assetID) == content_.substr(1000, 1000));
}

// The rows share one part address and run in order. Those with a scripted fault come first, and
// the expired ones follow, since the address stays expired once that has been asked for.
TEST_F(UploadPartTest, StorageErrorsAndExpiredAddresses) {
  auto made = storage_->CreateUpload("errors.mov", 1000);
  ASSERT_EQ(made.urls.size(), 1u);
  const std::string doc =
      "<Error><Code>InvalidArgument</Code><Message>Part number must be an integer</Message></Error>";
  struct Case {
    const char* name;
    json fault;  // null: the address has expired
    bool graphql;
    bool fatal;
    std::string inner;
  };
  const Case cases[] = {
      {"unavailable", json{{"status", 503}}, false, false, "[503] S3 Internal error"},
      {"invalid argument", json{{"status", 400}, {"body", doc}}, false, true,
       "[400 InvalidArgument] S3 error. Part number must be an integer"},
      {"expired, REST flow", nullptr, false, true, "[600] The URL is expired\n[403] S3 error"},
      {"expired, GraphQL flow", nullptr, true, false, "[600] The URL is expired\n[403] S3 error"},
  };
  bool expired = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One call expires the address for both remaining rows.
    if (c.fault.is_null() && !expired) {
      ASSERT_EQ(storage_->Sim().Control("POST", "/_sim/expire", json{{"what", "urls"}}).status, 200);
      expired = true;
    }
    // One step is scripted for the one request the row makes, so no fault is left over for the
    // next.
    if (!c.fault.is_null()) storage_->Fault("storage.put", json::array({c.fault}));
    // The same expired address is fatal in a REST job, which has no way to renew it, and can be
    // retried in a GraphQL job, which can fetch a new one. The difference reaches the transfer
    // through the context alone.
    const core::Context parent =
        c.graphql ? net::SetServerContext(core::Background(), net::kGraphQlServer) : core::Background();
    auto p = part(made.urls[0], {0, 1000}, parent);
    auto reports = run(p);
    ASSERT_EQ(reports.front().State, transfer::StartedState);
    ExpectFailure(reports, transfer::kCodeStorage, "Response Error.", c.fatal, 1000);
    EXPECT_EQ(InnerText(reports), c.inner);
    // The flag is left on the part itself, where the code that renews addresses finds it.
    EXPECT_EQ(p->HasExpiredURL, c.fault.is_null());
  }
  // Four failures have passed through a breaker that trips at the first one it hears of, so still
  // being closed proves that it was told of none.
  EXPECT_EQ(breaker_.GetState(), CircuitBreaker::State::kClosed);
}

TEST_F(UploadPartTest, RequestCarriesTheSectionAndItsHeaders) {
  TestServer server;
  server.On("PUT", "/part", Reply{.status = 200});
  struct Case {
    net::ByteRange range;
  };
  // The first range ends exactly at the end of the file, 2500 + 500 = 3000. The second is empty
  // and must still send a request, with a length of 0 and no body, because an empty file has one
  // part too.
  for (const Case& c : {Case{{2500, 500}}, Case{{0, 0}}}) {
    SCOPED_TRACE(c.range.Length);
    // The server keeps its requests across both rows, so the count is taken relative to this one.
    const auto before = server.Received().size();
    auto reports = run(part(server.URL("/part"), c.range));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().State, transfer::StartedState);
    EXPECT_EQ(reports.front().TotalBytes, c.range.Length);
    // Skips the first and the last report. The bound is written as i + 1 < size so that nothing is
    // subtracted from an unsigned size.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].State, transfer::UploadingState);
    EXPECT_EQ(reports.back().State, transfer::CompleteState) << core::ErrText(reports.back().Error);
    EXPECT_EQ(reports.back().Bytes, c.range.Length);
    EXPECT_EQ(reports.back().TotalFileBytes, c.range.Length);
    const auto received = server.Received();
    ASSERT_EQ(received.size(), before + 1);
    const ServerRequest& req = received.back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.Header("Content-Type"), "video/quicktime");
    EXPECT_EQ(req.Header("x-amz-acl"), "private");
    // The length is known from the range before anything is sent, so the body is announced with
    // Content-Length and not sent in chunks.
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(c.range.Length));
    EXPECT_FALSE(req.chunked);
    EXPECT_TRUE(req.body == content_.substr(static_cast<std::size_t>(c.range.Offset),
                                            static_cast<std::size_t>(c.range.Length)));
  }
}

TEST_F(UploadPartTest, PartEndedBeforeItStartsSendsNothing) {
  TestServer server;
  server.On("PUT", "/part", Reply{.status = 200});
  auto p = part(server.URL("/part"), {0, 1000});
  // Canceled before the transfer function sees it. The one report is then the canceled state,
  // without a start before it and without an error, but with the totals filled in.
  p->Cancel();
  auto reports = run(p);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].State, transfer::CanceledState);
  EXPECT_EQ(reports[0].Bytes, 0);
  EXPECT_EQ(reports[0].TotalBytes, 1000);
  EXPECT_EQ(reports[0].TotalFileBytes, 1000);
  EXPECT_FALSE(reports[0].Error);
  EXPECT_EQ(server.Requests(), 0);
}

// The number of reports tells how far the part came. A missing local file fails before the start
// is reported, so there is 1; the others fail after it, so there are 2. Only the dropped
// connection is worth another try.
TEST_F(UploadPartTest, FailuresBeforeStorageAnswers) {
  TestServer server;
  server.On("PUT", "/drop", Reply{.drop = true});
  struct Case {
    const char* name;
    std::string url;
    std::string path;  // empty: the local file
    int code;
    std::string desc;
    bool fatal;
    std::size_t reports;
  };
  // The sequence %zz is no valid percent escape, so that address cannot be parsed. The file
  // address parses but is refused as a request. Both would fail the same way again and are
  // therefore fatal.
  const Case cases[] = {
      {"missing local file", server.URL("/drop"), "/nonexistent/source.bin", transfer::kCodeFile,
       "Failed opening file.", true, 1},
      {"unparsable address", "http://127.0.0.1/%zz", "", transfer::kCodeRequest, "Failed creating HTTP request.", true,
       2},
      {"a file address", "file:///tmp/part", "", transfer::kCodeRequest, "Failed creating HTTP request.", true, 2},
      {"dropped connection", server.URL("/drop"), "", transfer::kCodeResponse, "Response Error.", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = part(c.url, {0, 1000});
    if (!c.path.empty()) p->Path = c.path;
    auto reports = run(p);
    // Whether the body was read before the server dropped the connection
    // is the scheduler's choice: a count of bytes sent may come between.
    std::erase_if(reports, [](const PartProgress& r) { return r.State == transfer::UploadingState; });
    ASSERT_EQ(reports.size(), c.reports);
    ExpectFailure(reports, c.code, c.desc, c.fatal, 1000);
  }
  EXPECT_EQ(breaker_.GetState(), CircuitBreaker::State::kClosed);
}

TEST_F(UploadPartTest, AnAnswerThatNeverEndsIsCutAndThePartFailed) {
  // Through the worker's own storage client, which bounds what it keeps of
  // an answer read whole.
  std::atomic<std::size_t> sent{0};
  // 64 MiB, far beyond the 1 MiB the client accepts, so the handler can finish its loop only if
  // the client fails to cut the answer.
  constexpr std::size_t kEndless = 64 << 20;
  TestServer server;
  server.On("PUT", "/endless", [&](const ServerRequest&, ReplyWriter& w) {
    w.WriteRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are written in hexadecimal: "1000" announces 0x1000, or 4096, bytes. Only this
    // payload is added to sent, not the framing around it. The loop ends early when a write fails,
    // which is how the cut shows on the server's side.
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    while (sent < kEndless && w.WriteRaw(chunk)) sent += 0x1000;
    w.WriteRaw("0\r\n\r\n");
    w.Close();
  });
  auto reports = RunPart(transfer::UploadFilePartWith(transfer::UploadClient()), part(server.URL("/endless"), {0, 1000}),
                         breaker_, pool_);
  // The status was 200, yet the part fails because its answer was not read to the end. It may be
  // tried again.
  ExpectFailure(reports, transfer::kCodeResponse, "Response Error.", false, 1000);
  EXPECT_NE(InnerText(reports).find("more than 1048576 bytes"), std::string::npos) << InnerText(reports);
  // The limit of 16 MiB leaves room for what the server had already handed to socket buffers when
  // the client stopped after 1 MiB.
  EXPECT_LT(sent.load(), kEndless / 4);
}

}  // namespace
}  // namespace quenta::test
