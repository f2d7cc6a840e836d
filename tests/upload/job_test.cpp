// The upload job on the real manager and korvid-sim, down to the bytes the
// service holds: folders before their contents, confirmation by realtime
// events and by polling, the checksum deadline with its size fallback, the
// unverified deadline, deletion of unfinished assets on cancel, retried
// asset creation, the batch status under the job's scope, expired part
// addresses, refused part counts, progress on the project channel, and the
// reading of asset events.
#include "upload/job.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fileutil/file_info.h"
#include "support/sizes.h"
#include "upload_fixture.h"

namespace quenta::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using uploadtest::CountOf;
using uploadtest::ItemLine;
using uploadtest::kTarget;
using uploadtest::Uploads;

using test::MiB;

std::vector<std::string> noArgs() { return {}; }

// A top-level upload file of the bytes written at rel.
FilePtr topLevel(Uploads& up, const std::string& rel, const std::string& content, const std::string& jobID) {
  FilePtr f = NewFile(up.Write(rel, content), jobID, static_cast<int64_t>(content.size()));
  f->SetParentAssetID(kTarget);
  return f;
}

// Hands items to job as the planner does after its checks, and starts the
// manager's walk at once.
void fill(Uploads& up, const JobPtr& job, const Items& items) {
  job->AddItems(items);
  job->EndFileFetching();
  up.Manager()->transferNext();
}

// Joins the project's channel and waits until the simulator has seen the
// join, so that no asset event can come before it.
void joinChannel(Uploads& up, const JobPtr& job) {
  job->ConnectToSocketChannels(kTarget, up.Manager());
  ASSERT_TRUE(test::Eventually([&] { return up.Realtime().value("joins", 0) >= 1; }));
  EXPECT_EQ(job->ProjectChannel(), "projects:proj");
}

std::string localHash(const std::string& path) { return fileutil::XXHash(path).value; }

// ---- tree order and the main path ----

TEST(UploadJobTest, FoldersAreCreatedBeforeTheirContentsAndEveryFileArrivesVerified) {
  Uploads up(uploadtest::Fixture(2), {"--hash-delay-ms", "0"});
  const std::string a = up.Write("Shoot/a.mov", uploadtest::Bytes(4000, 1));
  const std::string b = up.Write("Shoot/Day1/b.wav", uploadtest::Bytes(7000, 2));
  const std::string c = up.Write("Shoot/Day1/c.wav", uploadtest::Bytes(1, 3));
  const std::string empty = up.Dir().MakeDir("Shoot/empty");
  const std::string shoot = up.Dir() / "Shoot";
  const std::string day1 = up.Dir() / "Shoot/Day1";
  const Settings s = up.Request("job-tree");
  ASSERT_NE(up.Plan({shoot}, s), nullptr);
  ASSERT_TRUE(up.Finished(s.JobID));

  const transfer::JobProgress last = up.LastReport(s.JobID);
  EXPECT_EQ(last.Statistic.TotalFolder, 3);
  EXPECT_EQ(last.Statistic.FolderCreated, 3);
  EXPECT_EQ(last.Statistic.Total, 3);
  EXPECT_EQ(last.Statistic.Verified, 3);
  EXPECT_EQ(last.Statistic.Error, 0);
  EXPECT_EQ(last.Bytes, 11001);

  // Every creation names an existing parent: the folder's asset was made
  // first.
  std::map<std::string, std::string> assetOf;  // local path → asset id
  for (const std::string& p : {shoot, day1, empty, a, b, c}) {
    assetOf[p] = up.LastItem(p).AssetID;
    EXPECT_FALSE(assetOf[p].empty()) << p;
  }
  const std::map<std::string, std::string> parentOf = {{shoot, kTarget},      {a, assetOf[shoot]},
                                                       {day1, assetOf[shoot]}, {empty, assetOf[shoot]},
                                                       {b, assetOf[day1]},     {c, assetOf[day1]}};
  const auto requests = up.Api().Requests("rest.create_child");
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> created;  // the names, in the order of creation
  std::map<std::string, size_t> createdAt;
  for (size_t i = 0; i < requests.size(); ++i) {
    const json body = json::parse(requests[i].value("body", ""), nullptr, false);
    created.push_back(body.value("name", ""));
    createdAt[body.value("name", "")] = i;
  }
  for (const auto& [path, parent] : parentOf) {
    const std::string name = path.substr(path.rfind('/') + 1);
    SCOPED_TRACE(name);
    ASSERT_EQ(createdAt.count(name), 1u);
    EXPECT_EQ(requests[createdAt[name]].value("target", ""), "/v2/assets/" + parent + "/children");
  }
  EXPECT_EQ(created.front(), "Shoot");
  EXPECT_LT(createdAt["Day1"], createdAt["b.wav"]);
  EXPECT_LT(createdAt["Day1"], createdAt["c.wav"]);

  // The service holds the local bytes.
  for (const std::string& p : {a, b, c}) {
    const json asset = up.SimAsset(assetOf[p]);
    EXPECT_EQ(asset["internal"].value("xx_hash", ""), localHash(p)) << p;
    EXPECT_EQ(asset["record"].value("filesize", -1), fileutil::GetFileSize(p).value) << p;
    EXPECT_EQ(up.LastItem(p).State, transfer::VerifiedState) << p;
  }
  const std::string log = up.Log(s.JobID);
  EXPECT_EQ(CountOf(log, "✅ Folder created"), 3u) << log;
  EXPECT_EQ(CountOf(log, "✅ Completed & verified  | xxHash: "), 3u) << log;
  EXPECT_EQ(CountOf(log, ItemLine("🔨 Assembling file parts", assetOf[b], b)), 1u) << log;
  EXPECT_EQ(CountOf(log, ItemLine("🚀 Started", assetOf[c], c)), 1u) << log;
}

TEST(UploadJobTest, AssetCreationIsRetriedUntilItSucceeds) {
  Uploads up(uploadtest::Fixture(2), {"--hash-delay-ms", "0"});
  up.Api().Fault("rest.create_child",
                 {{{"status", 400}, {"body", R"({"errors":[{"code":"busy","title":"Busy","detail":"later"}]})"},
                   {"repeat", 2}}});
  up.Write("Shoot/a.mov", uploadtest::Bytes(500, 4));
  const Settings s = up.Request("job-retry");
  ASSERT_NE(up.Plan({up.Dir() / "Shoot"}, s), nullptr);
  ASSERT_TRUE(up.Finished(s.JobID));
  EXPECT_EQ(up.LastReport(s.JobID).Statistic.Verified, 1);
  EXPECT_EQ(up.Api().Count("rest.create_child"), 4);
  const std::string log = up.Log(s.JobID);
  EXPECT_EQ(CountOf(log, "❗️Failed to create database entry for folder: 'Shoot'. Retrying in 2 seconds.\n[400] "
                         "/v2/assets/root/children"),
            2u)
      << log;
}

// ---- the two routes of confirmation ----

TEST(UploadJobTest, RealtimeEventsConfirmTheUploadWithoutPolling) {
  Uploads up(uploadtest::Fixture(2), {"--hash-delay-ms", "0"}, [](core::Timing& t) { t.uploadCheck = 1h; });
  JobPtr job = up.StartJob("job-realtime");
  joinChannel(up, job);
  const FilePtr f = topLevel(up, "clip.mov", uploadtest::Bytes(2500, 5), job->ID);
  fill(up, job, {f});
  ASSERT_TRUE(up.Finished(job->ID));
  EXPECT_EQ(f->GetState(), transfer::VerifiedState);
  EXPECT_EQ(up.Api().Count("rest.upload_status"), 0) << "no polling in this test";
  const json counters = up.Realtime();
  EXPECT_GE(counters["pushes"].value("UploadProgressClient", 0), 1) << counters.dump();
  EXPECT_TRUE(test::Eventually([&] { return up.Realtime().value("leaves", 0) == 1; }))
      << "a complete job leaves its channel";
}

TEST(UploadJobTest, PollingConfirmsTheUploadWhenTheProjectCannotBeFound) {
  Uploads up(uploadtest::Fixture(2), {"--hash-delay-ms", "0"});
  up.Api().Fault("rest.project", {{{"status", 404}, {"body", R"({"errors":[{"code":"not_found"}]})"}}});
  JobPtr job = up.StartJob("job-polling");
  job->ConnectToSocketChannels(kTarget, up.Manager());
  EXPECT_EQ(job->ProjectChannel(), "");
  const FilePtr f = topLevel(up, "clip.mov", uploadtest::Bytes(2500, 6), job->ID);
  fill(up, job, {f});
  ASSERT_TRUE(up.Finished(job->ID));
  EXPECT_EQ(f->GetState(), transfer::VerifiedState);
  EXPECT_GE(up.Api().Count("rest.upload_status"), 1);
  EXPECT_EQ(up.Realtime().value("connections", -1), 0);
  EXPECT_NE(up.Log(job->ID).find("Failed to connect to the realtime server. Don't worry we got a plan B"),
            std::string::npos);
}

TEST(UploadJobTest, WithoutTheServiceChecksumTheSizesDecideAfterTheDeadline) {
  Uploads up(uploadtest::Fixture(2), noArgs(), [](core::Timing& t) {
    t.uploadCheck = 20ms;
    t.uploadSettle = 20ms;
    t.checksumGrace = 300ms;
    t.checksumRounding = 10ms;
  });
  up.SimSettings({{"hash_delay_ms", 3'600'000}});  // assembled and confirmed, never hashed
  JobPtr job = up.StartJob("job-deadline");
  const FilePtr f = topLevel(up, "clip.mov", uploadtest::Bytes(3000, 7), job->ID);
  fill(up, job, {f});
  ASSERT_TRUE(up.Finished(job->ID));

  EXPECT_EQ(f->GetState(), transfer::CompleteState) << "complete by size, not verified";
  EXPECT_TRUE(f->IsUploadConfirmed());
  const transfer::JobProgress last = up.LastReport(job->ID);
  EXPECT_EQ(last.Statistic.Complete, 1);
  EXPECT_EQ(last.Statistic.Verified, 0);
  EXPECT_EQ(last.Statistic.Error, 0);
  // The round that confirms cannot time out: the deadline starts there.
  EXPECT_GE(up.Api().Count("rest.upload_status"), 2);
  const std::string log = up.Log(job->ID);
  EXPECT_EQ(CountOf(log, ItemLine("#️⃣ Verifying the file    ", f->AssetID(), f->Path())), 1u) << log;
  EXPECT_EQ(CountOf(log, ItemLine("#️⃣ Verification timeout. xxHash unavailable ", f->AssetID(), f->Path())), 1u)
      << log;
  EXPECT_EQ(CountOf(log, ItemLine("✅ Completed", f->AssetID(), f->Path())), 1u) << log;
}

TEST(UploadJobTest, AFileTheServiceNeverConfirmsEndsUnverifiedAfterTheDeadline) {
  Uploads up(uploadtest::Fixture(2), noArgs(), [](core::Timing& t) {
    t.uploadCheck = 20ms;
    t.uploadSettle = 20ms;
    t.uploadDeadline = 300ms;
  });
  // Storage says yes to the part but keeps nothing: the upload is never
  // put together.
  up.Api().Fault("storage.put", {{{"status", 200}, {"repeat", 10}}});
  JobPtr job = up.StartJob("job-unverified");
  const FilePtr f = topLevel(up, "clip.mov", uploadtest::Bytes(1500, 8), job->ID);
  fill(up, job, {f});
  ASSERT_TRUE(up.Finished(job->ID));

  EXPECT_GE(core::Clock::now() - f->PartsCompletedAt(), 300ms);
  EXPECT_EQ(f->GetState(), transfer::CompleteState);
  EXPECT_FALSE(f->IsUploadConfirmed());
  const transfer::JobProgress last = up.LastReport(job->ID);
  EXPECT_EQ(last.Statistic.Complete, 1);
  ASSERT_EQ(last.Statistic.Unverified.size(), 1u);
  EXPECT_EQ(last.Statistic.Unverified[0].AssetID, f->AssetID());
  EXPECT_EQ(up.SimAsset(f->AssetID())["internal"].value("parts_received", -1), 0);
  const std::string log = up.Log(job->ID);
  EXPECT_EQ(CountOf(log, ItemLine("⚠️  Unverified", f->AssetID(), f->Path())), 1u) << log;
}

TEST(UploadJobTest, AssetEventsWithAChecksumVerifyTheirFile) {
  Uploads up(uploadtest::Fixture(2), noArgs(), [](core::Timing& t) { t.uploadCheck = 1h; });
  up.SimSettings({{"hash_delay_ms", 3'600'000}});  // the simulator sends no checksum of its own
  JobPtr job = up.StartJob("job-events");
  const FilePtr good = topLevel(up, "good.mov", uploadtest::Bytes(1000, 9), job->ID);
  const FilePtr bad = topLevel(up, "bad.mov", uploadtest::Bytes(1200, 10), job->ID);
  fill(up, job, {good, bad});
  ASSERT_TRUE(test::Eventually([&] {
    return good->IsPartsComplete() && bad->IsPartsComplete() && !good->LocalXXHash().empty() &&
           !bad->LocalXXHash().empty();
  }));

  auto message = [](const std::string& event, const std::string& raw) {
    realtime::Message m;
    m.Topic = "projects:proj";
    m.Event = event;
    m.RawPayload = raw;
    return m;
  };
  auto record = [](const FilePtr& f, const std::string& hash) {
    return json{{"data", {{"id", f->AssetID()}, {"filesize", f->Size()}, {"checksums", {{"xx_hash", hash}}}}}}.dump();
  };
  const std::vector<realtime::Message> ignored = {
      message("AssetUpdated", record(good, good->LocalXXHash())),
      message("AssetCreated", record(good, good->LocalXXHash())),
      message("AssetUploadCompleted", "not json"),
      message("AssetUploadCompleted", R"({"data": 5})"),
      message("AssetUploadCompleted", json{{"data", {{"id", good->AssetID()}, {"filesize", "ten"}}}}.dump()),
      message("AssetUploadCompleted", json{{"data", {{"id", good->AssetID()}}}}.dump()),  // no checksum
  };
  for (const realtime::Message& m : ignored) {
    job->OnSocketMessage(m);
    EXPECT_EQ(good->Asset()->Checksums.XXHash, "") << m.String();
  }
  job->OnSocketMessage(message("AssetUploadCompleted", record(good, good->LocalXXHash())));
  EXPECT_EQ(good->Asset()->Checksums.XXHash, good->LocalXXHash());
  job->OnSocketMessage(message("AssetTranscoded", record(bad, "00000000deadbeef")));
  ASSERT_TRUE(up.Finished(job->ID));

  EXPECT_EQ(good->GetState(), transfer::VerifiedState);
  EXPECT_EQ(bad->GetState(), transfer::ErrorState);
  EXPECT_EQ(core::ErrText(bad->Error()), "⚠️ File verification failed.\n" + bad->Path() +
                                             "\nThe uploaded file xxHash checksum mismatches: 00000000deadbeef | "
                                             "Expected: " +
                                             bad->LocalXXHash());
  const transfer::JobProgress last = up.LastReport(job->ID);
  EXPECT_EQ(last.Statistic.Verified, 1);
  EXPECT_EQ(last.Statistic.Error, 1);
}

TEST(UploadJobTest, AConfirmationThatOvertakesTheLastPartReportVerifiesOnThatReport) {
  test::ScriptedTransfers parts;  // outlives the manager's part tasks
  Uploads up(uploadtest::Fixture(2), noArgs(), [](core::Timing& t) { t.uploadCheck = 1h; }, parts.Func());
  JobPtr job = up.StartJob("job-overtaken");
  const FilePtr f = topLevel(up, "clip.mov", uploadtest::Bytes(1000, 18), job->ID);
  fill(up, job, {f});
  ASSERT_TRUE(test::Eventually([&] { return parts.Started() == 1 && !f->LocalXXHash().empty(); }));

  // The service has every byte and says so before the part's report is read.
  realtime::Message m;
  m.Topic = "projects:proj";
  m.Event = "AssetUploadCompleted";
  m.RawPayload = json{{"data",
                       {{"id", f->AssetID()},
                        {"filesize", f->Size()},
                        {"upload_completed_at", api::FormatTime(std::chrono::system_clock::now())},
                        {"checksums", {{"xx_hash", f->LocalXXHash()}}}}}}
                     .dump();
  job->OnSocketMessage(m);
  EXPECT_TRUE(f->IsUploadConfirmed());
  EXPECT_NE(f->GetState(), transfer::VerifiedState) << "not before the part is reported";

  parts.Release(f->ID() + "@0");
  ASSERT_TRUE(up.Finished(job->ID)) << "the job completes once the part is reported";
  EXPECT_EQ(f->GetState(), transfer::VerifiedState);
  EXPECT_EQ(up.LastReport(job->ID).Statistic.Verified, 1);
}

TEST(UploadJobTest, ProgressGoesToTheProjectChannelAndTheJobLeavesItWhenComplete) {
  Uploads up(uploadtest::Fixture(2), {"--hash-delay-ms", "0"},
             [](core::Timing& t) { t.uploadProgressInterval = 1h; });
  JobPtr job = up.StartJob("job-pushes");
  struct Push {
    std::string channel, event;
    json payload;
  };
  std::mutex mu;
  std::vector<Push> pushes;                                 // guarded by mu
  std::vector<std::pair<std::string, std::string>> leaves;  // guarded by mu
  job->UseChannel(
      "projects:test",
      [&](const std::string& jobID, const std::string& channel) {
        std::lock_guard lock(mu);
        leaves.emplace_back(jobID, channel);
      },
      [&](const std::string& channel, const std::string& event, json payload) {
        std::lock_guard lock(mu);
        pushes.push_back({channel, event, std::move(payload)});
      });
  const FilePtr one = topLevel(up, "one.mov", uploadtest::Bytes(2000, 11), job->ID);
  const FilePtr two = topLevel(up, "two.mov", uploadtest::Bytes(3000, 12), job->ID);
  fill(up, job, {one, two});
  ASSERT_TRUE(up.Finished(job->ID));
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return !leaves.empty();
  }));

  std::lock_guard lock(mu);
  EXPECT_EQ(leaves, (std::vector<std::pair<std::string, std::string>>{{job->ID, "projects:test"}}));
  // Within the interval only the forced event of the last part goes out.
  ASSERT_EQ(pushes.size(), 2u);
  for (const FilePtr& f : {one, two}) {
    const auto it = std::find_if(pushes.begin(), pushes.end(),
                                 [&](const Push& p) { return p.payload.value("asset_id", "") == f->AssetID(); });
    ASSERT_NE(it, pushes.end()) << f->Path();
    EXPECT_EQ(it->channel, "projects:test");
    EXPECT_EQ(it->event, "UploadProgressClient");
    EXPECT_EQ(it->payload, (json{{"asset_id", f->AssetID()}, {"sent_bytes", f->Size()}, {"total_bytes", f->Size()}}));
  }
}

// ---- cancellation ----

TEST(UploadJobTest, CancelDeletesOnlyTheAssetsOfFilesWhoseBytesWereNotAllSent) {
  Uploads up(uploadtest::Fixture(2), {"--part-size-mib", "5"});
  // The second part of the big file is held until the client gives up.
  up.Api().Fault("storage.put", {{{"match", "/1?"}, {"delay_ms", 600000}}});
  const std::string sent = up.Write("sent.mov", uploadtest::Bytes(1000, 13));
  const std::string half = up.Write("half.mov", uploadtest::Bytes(10 * MiB, 14));
  const Settings s = up.Request("job-cancel");
  ASSERT_NE(up.Plan({sent, half}, s), nullptr);
  ASSERT_TRUE(test::Eventually([&] {
    return up.Api().Count("storage.put") >= 3 && up.LastItem(sent).State >= transfer::PartsCompleteState &&
           up.LastItem(half).Bytes >= 5 * MiB;
  }));
  const std::string sentAsset = up.LastItem(sent).AssetID;
  const std::string halfAsset = up.LastItem(half).AssetID;

  ASSERT_EQ(up.Manager()->CancelJob(s.JobID), nullptr);
  ASSERT_TRUE(test::Eventually([&] { return up.Api().Count("rest.batch_delete") == 1; }));
  EXPECT_NE(sentAsset, halfAsset);
  EXPECT_EQ(up.Api().Bodies("rest.batch_delete")[0], (json{{"batch", {{{"id", halfAsset}}}}}))
      << "the fully sent file (" << sentAsset << ") stays";
}

// The batch status goes out under the job's scope: its retries are written
// to the job's log, and the job's cancel ends them (no status reaches the
// service once the job is gone).
TEST(UploadJobTest, TheBatchStatusRetriesInTheJobsLogAndEndsWithTheJob) {
  Uploads up(uploadtest::Fixture(4));
  // The batch is created and set to processing; every later status is
  // refused, and retried without end while its scope lasts.
  up.Api().Fault("graphql.UpdateTransferBatch", {{{"pass", true}}, {{"status", 503}, {"repeat", 100000}}});
  // The file's bytes never all arrive: the job runs until it is canceled.
  up.Api().Fault("storage.put", {{{"delay_ms", 600000}}});
  const std::string clip = up.Write("clip.mov", uploadtest::Bytes(4000, 21));
  const Settings s = up.Request("job-batch", 4);
  JobPtr job = up.Plan({clip}, s);
  ASSERT_NE(job, nullptr);
  // (The test's client keeps its job-log lines with the job they went to.)
  auto retries = [&] {
    std::vector<std::string> out;
    for (const std::string& line : up.Api().JobLog().OfJob(s.JobID)) {
      if (line.starts_with("[503] Retries: ")) out.push_back(line);
    }
    return out;
  };
  ASSERT_TRUE(test::Eventually([&] { return retries().size() >= 2; }));
  EXPECT_EQ(retries()[0], "[503] Retries: 0 | /graphql");

  // The task sending the status holds the job while it runs: once the
  // cancel has ended it, nothing holds the job any more.
  const std::weak_ptr<Job> held = job;
  job.reset();
  ASSERT_EQ(up.Manager()->CancelJob(s.JobID), nullptr);
  EXPECT_TRUE(test::Eventually([&] { return held.expired(); })) << "the status is still being retried";
}

// ---- part addresses ----

TEST(UploadJobTest, AnExpiredPartAddressIsRenewedInGraphQlJobsOnly) {
  const std::string expired =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Request has expired"
      "</Message><RequestId>r1</RequestId></Error>";
  for (int version : {4, 2}) {
    SCOPED_TRACE(core::Sprintf("account version %d", version));
    Uploads up(uploadtest::Fixture(version), {"--hash-delay-ms", "0"});
    up.Api().Fault("storage.put", {{{"status", 403}, {"body", expired}}});
    const std::string clip = up.Write("clip.mov", uploadtest::Bytes(4000, 15));
    const Settings s = up.Request("job-expired-" + std::to_string(version), version);
    ASSERT_NE(up.Plan({clip}, s), nullptr);
    ASSERT_TRUE(up.Finished(s.JobID));
    const transfer::ItemProgress item = up.LastItem(clip);
    if (version == 2) {
      EXPECT_EQ(item.State, transfer::ErrorState) << "REST cannot hand out new addresses";
      EXPECT_EQ(up.Api().Count("storage.put"), 1);
      continue;
    }
    EXPECT_EQ(item.State, transfer::VerifiedState);
    EXPECT_EQ(up.Api().Count("storage.put"), 2);
    // The renewal read the file's asset once (the other reads are the
    // target folder's).
    int renewals = 0;
    for (const json& body : up.Api().Bodies("graphql.GetAsset")) {
      if (body.dump().find(item.AssetID) != std::string::npos) ++renewals;
    }
    EXPECT_EQ(renewals, 1);
    // The batch: created once, processing before any byte, then uploading.
    EXPECT_EQ(up.Api().Count("graphql.CreateTransferBatch"), 1);
    std::vector<std::string> statuses;
    for (const json& body : up.Api().Bodies("graphql.UpdateTransferBatch")) {
      statuses.push_back(body["variables"]["input"].value("status", ""));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"PROCESSING", "UPLOADING"}));
    EXPECT_NE(up.Log(s.JobID).find("Account version: 4"), std::string::npos);
  }
}

TEST(UploadJobTest, MoreAddressesThanWholePartsAllowFailTheFileBeforeAnyByte) {
  Uploads up(uploadtest::Fixture(2), {"--part-size-mib", "5", "--hash-delay-ms", "0"});
  const std::string odd = up.Write("odd.mov", uploadtest::Bytes(10 * MiB + 1, 16));  // 3 parts of 5 MiB at most
  const std::string fine = up.Write("fine.mov", uploadtest::Bytes(10 * MiB, 17));     // 2 parts of 5 MiB
  const Settings s = up.Request("job-floor");
  ASSERT_NE(up.Plan({odd, fine}, s), nullptr);
  ASSERT_TRUE(up.Finished(s.JobID));
  EXPECT_EQ(up.LastItem(odd).State, transfer::ErrorState);
  EXPECT_EQ(up.LastItem(fine).State, transfer::VerifiedState);
  EXPECT_EQ(up.Api().Count("storage.put"), 2) << "only the parts of the file that can be cut";
  const json oddAsset = up.SimAsset(up.LastItem(odd).AssetID);
  EXPECT_EQ(oddAsset["internal"].value("parts", 0), 3);
  EXPECT_EQ(oddAsset["internal"].value("parts_received", -1), 0);
  EXPECT_NE(up.Log(s.JobID).find("The service gave 3 upload addresses for 10485761 bytes; parts of at least "
                                 "5242880 bytes cannot tile " + odd),
            std::string::npos)
      << up.Log(s.JobID);
}

}  // namespace
}  // namespace quenta::upload
