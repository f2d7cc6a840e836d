// Uploads over the wire: parts PUT to their presigned addresses, put
// together into the asset's file, and the checksum that follows after the
// configured pause; parts that do not fit the upload are refused.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "storage_fixture.h"
#include "support/sync.h"

namespace sim::test {
namespace {

using namespace std::chrono_literals;
using quenta::test::Eventually;
using quenta::test::Finishes;

// This seed differs from the fixture's own seeds 7 and 8, so uploaded bytes that match it are not
// mistaken for those of a seeded file.
constexpr std::uint64_t kUploadSeed = 99;

class UploadTest : public StorageTest {
 protected:
  // Parts of 5 MiB instead of the fixture's default 16 MiB let small files span several parts: 12
  // MiB + 3 bytes make three. The value has to agree with the 5 MiB floor in Cut, or the pieces
  // cut there would not match the parts the store expects.
  UploadTest() : StorageTest(5 * kMiB) {}

  // Creates the asset straight in the store's "inbox" folder, with no request over the wire. A
  // failed creation is recorded as a test failure and gives back an empty id.
  std::string NewUpload(std::int64_t size) {
    store::Asset draft;
    draft.type = "file";
    draft.name = "clip.mov";
    draft.filetype = "video/quicktime";
    draft.filesize = size;
    // Just the part size is filled in here. After CreateChild the tests find one received flag per
    // part: three for 12 MiB + 3 bytes, two for 6 MiB and one for an empty file.
    draft.upload = store::UploadState{service().settings.uploadPartSize, {}, {}, false};
    const auto asset = service().store.CreateChild("inbox", draft);
    EXPECT_TRUE(asset);
    return asset ? asset->id : std::string();
  }

  // The asset must carry upload state, because upload is dereferenced without a check. The state
  // stays on the asset after assembly, so the count can still be read then.
  std::size_t PartCount(const std::string& assetId) { return Asset(assetId).upload->received.size(); }

  // The parts the transfer engine cuts from a file for n addresses: an even
  // share of at least 5 MiB each but the last.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> Cut(std::uint64_t size, std::size_t n) {
    // The division rounds up so that n shares cover the file. For 12 MiB + 3 bytes and n = 3 an
    // even share is 4194305 bytes, so the 5 MiB floor wins and the parts start at 0, 5242880 and
    // 10485760. n must be at least 1.
    const std::uint64_t share = std::max<std::uint64_t>((size + n - 1) / n, 5 * kMiB);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t offset = i * share;
      // The last part takes what remains, 2097155 bytes in that example. The subtraction is
      // unsigned, so n must not be so large that the last offset passes the end of the file.
      parts.emplace_back(offset, i + 1 < n ? share : size - offset);
    }
    return parts;
  }

  // The index is text so that tests can also send "-1" or "one". Each call signs a new address for
  // exactly this path and the PUT method.
  Reply PutPart(const std::string& assetId, const std::string& index, const std::string& body) {
    return sim_.Send("PUT", Sign("PUT", "/storage/uploads/" + assetId + "/" + index), body,
                     {{"Content-Type", "application/octet-stream"}, {"x-amz-acl", "private"}});
  }

  // Sends every part of a file of (kUploadSeed, size) as the engine cuts it.
  void PutFile(const std::string& assetId, std::uint64_t size) {
    // The number of parts comes from the stored upload, so the pieces follow what the store
    // expects and not a second calculation here.
    const auto parts = Cut(size, PartCount(assetId));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Reply r = PutPart(assetId, std::to_string(i), Content(kUploadSeed, parts[i].first, parts[i].second));
      EXPECT_EQ(r.status, 200) << "part " << i << ": " << r.body;
      EXPECT_FALSE(r.header.Get("ETag").empty());
    }
  }

  // Returns a snapshot, so a test has to call it again to see later changes. An unknown id gives a
  // default asset, which the polling checks below read as "not yet".
  store::Asset Asset(const std::string& id) { return service().store.FindAsset(id).value_or(store::Asset{}); }

  bool UploadConfirmed(const std::string& id) { return Asset(id).uploadCompletedAt.has_value(); }
  bool ChecksumKnown(const std::string& id) { return !Asset(id).xxHash.empty(); }
};

TEST_F(UploadTest, PartsAreAssembledAndTheChecksumFollowsThePause) {
  // An hour's pause leaves time to look at the confirmed upload before its checksum exists.
  service().settings.hashDelayMs = 3'600'000;
  const std::uint64_t size = 12 * kMiB + 3;
  const std::string id = NewUpload(static_cast<std::int64_t>(size));
  ASSERT_EQ(PartCount(id), 3u);
  PutFile(id, size);

  ASSERT_TRUE(Eventually([&] { return UploadConfirmed(id); }));
  store::Asset confirmed = Asset(id);
  EXPECT_EQ(confirmed.status, "uploaded");
  EXPECT_TRUE(confirmed.upload->assembled);
  EXPECT_EQ(confirmed.upload->received, std::vector<bool>(3, true));
  EXPECT_EQ(confirmed.xxHash, "") << "the checksum came before its pause";
  EXPECT_FALSE(confirmed.uploadFailedAt);

  // A pause shortened while a checksum waits applies to that checksum.
  service().settings.hashDelayMs = 0;
  ASSERT_TRUE(Eventually([&] { return ChecksumKnown(id); }));
  const store::Asset done = Asset(id);
  // Matching the digest of the whole seeded content shows that the parts were joined in index
  // order with nothing lost between them.
  EXPECT_EQ(done.xxHash, store::ContentXXHash(kUploadSeed, size));
  ASSERT_TRUE(done.original);
  EXPECT_EQ(done.original->size, size);
  EXPECT_FALSE(std::filesystem::exists(service().store.Content().UploadDir() + "/" + id)) << "parts left behind";

  // The range includes both ends, hence 1001 bytes. It straddles the seam at 5242880: 880 bytes
  // come from part 0 and 121 from part 1.
  const Reply r = Get(Sign("GET", "/storage/objects/" + done.original->key), {{"Range", "bytes=5242000-5243000"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == Content(kUploadSeed, 5242000, 1001));
}

TEST_F(UploadTest, RepeatedPartReplacesTheEarlierCopy) {
  const std::uint64_t size = 6 * kMiB;
  const std::string id = NewUpload(static_cast<std::int64_t>(size));
  ASSERT_EQ(PartCount(id), 2u);
  const auto parts = Cut(size, 2);
  const std::string first = Content(kUploadSeed, parts[0].first, parts[0].second);
  const std::string last = Content(kUploadSeed, parts[1].first, parts[1].second);

  // The wrong bytes have the right length and are replaced while part 1 is still missing. Sending
  // part 1 earlier would complete the upload with the wrong copy in it.
  EXPECT_EQ(PutPart(id, "0", Content(kUploadSeed + 1, 0, parts[0].second)).status, 200);
  EXPECT_EQ(PutPart(id, "0", first).status, 200);
  EXPECT_EQ(PutPart(id, "1", last).status, 200);
  ASSERT_TRUE(Eventually([&] { return ChecksumKnown(id); }));
  EXPECT_EQ(Asset(id).xxHash, store::ContentXXHash(kUploadSeed, size));

  // Once put together, a part sent again is accepted only as the same bytes
  // (a client that lost the answer); other bytes find the upload closed.
  EXPECT_EQ(PutPart(id, "1", last).status, 200);
  // The length equals that of the accepted part 1, so the refusal rests on the content alone.
  const Reply changed = PutPart(id, "1", Content(kUploadSeed + 1, 0, parts[1].second));
  EXPECT_EQ(changed.status, 404);
  EXPECT_NE(changed.body.find("<Code>NoSuchUpload</Code>"), std::string::npos) << changed.body;
  EXPECT_EQ(Asset(id).xxHash, store::ContentXXHash(kUploadSeed, size));
}

TEST_F(UploadTest, PartsThatDoNotFitAreRefused) {
  const std::string id = NewUpload(static_cast<std::int64_t>(12 * kMiB + 3));
  ASSERT_EQ(PartCount(id), 3u);
  // A 100-byte body fits this upload exactly, which leaves the deletion as the reason for its
  // refusal in the table.
  const std::string deleted = NewUpload(100);
  ASSERT_TRUE(service().store.Delete(deleted));

  // The bad indexes come with a full 5 MiB body, so size cannot be what refuses them. The minimum
  // is tried on index 1, since the last part may be smaller.
  const struct {
    const char* name;
    std::string assetId, index;
    std::uint64_t size;
    int status;
    const char* code;
  } cases[] = {
      {"index past the last", id, "3", 5 * kMiB, 400, "InvalidArgument"},
      {"negative index", id, "-1", 5 * kMiB, 400, "InvalidArgument"},
      {"index not a number", id, "one", 5 * kMiB, 400, "InvalidArgument"},
      {"larger than a part", id, "0", 5 * kMiB + 1, 400, "EntityTooLarge"},
      {"last larger than a part", id, "2", 5 * kMiB + 1, 400, "EntityTooLarge"},
      {"below the minimum", id, "1", 5 * kMiB - 1, 400, "EntityTooSmall"},
      {"unknown asset", "no-such-asset", "0", 10, 404, "NoSuchUpload"},
      {"deleted asset", deleted, "0", 100, 404, "NoSuchUpload"},
      {"asset without upload", "movie", "0", 10, 404, "NoSuchUpload"},
  };
  for (const auto& c : cases) {
    const Reply r = PutPart(c.assetId, c.index, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Asset(id).upload->received, std::vector<bool>(3, false)) << "a refused part was recorded";

  // The last part may be as small as the file leaves it.
  EXPECT_EQ(PutPart(id, "2", "x").status, 200);
  EXPECT_EQ(Asset(id).upload->received, (std::vector<bool>{false, false, true}));
}

TEST_F(UploadTest, AddressesAreCheckedBeforeTheUpload) {
  const std::string id = NewUpload(100);
  const std::string path = "/storage/uploads/" + id + "/0";
  // A lifetime of zero seconds makes the address expire as soon as it is signed.
  const Reply expired = sim_.Send("PUT", Sign("PUT", path, 0s), "x");
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("<Code>AccessDenied</Code><Message>Request has expired</Message>"), std::string::npos);
  const Reply wrongMethod = sim_.Send("PUT", Sign("GET", path), "x");
  EXPECT_EQ(wrongMethod.status, 403);
  EXPECT_NE(wrongMethod.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
  EXPECT_EQ(Asset(id).upload->received, std::vector<bool>{false});
}

TEST_F(UploadTest, PartsThatDoNotAddUpToTheFileFailTheUpload) {
  const std::string id = NewUpload(static_cast<std::int64_t>(12 * kMiB + 3));
  // Each part is acceptable by itself, but together they hold 10485761 bytes where the file was
  // declared as 12582915. The mismatch shows once all three are there.
  EXPECT_EQ(PutPart(id, "0", std::string(5 * kMiB, 'a')).status, 200);
  EXPECT_EQ(PutPart(id, "1", std::string(5 * kMiB, 'b')).status, 200);
  EXPECT_EQ(PutPart(id, "2", "c").status, 200);
  ASSERT_TRUE(Eventually([&] { return Asset(id).uploadFailedAt.has_value(); }));
  const store::Asset failed = Asset(id);
  EXPECT_FALSE(failed.uploadCompletedAt);
  EXPECT_EQ(failed.xxHash, "");
  EXPECT_FALSE(failed.original);
}

TEST_F(UploadTest, DeletingTheAssetDropsItsParts) {
  const std::string id = NewUpload(static_cast<std::int64_t>(6 * kMiB));
  // The file needs two parts, so after one the upload is still open and its folder stays in place
  // for the deletion to remove.
  ASSERT_EQ(PutPart(id, "0", std::string(5 * kMiB, 'a')).status, 200);
  const std::string dir = service().store.Content().UploadDir() + "/" + id;
  ASSERT_TRUE(std::filesystem::exists(dir));
  ASSERT_TRUE(service().store.Delete(id));
  // Checked without polling: the parts must be gone by the time Delete returns.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(UploadTest, EmptyFileIsOnePartWithoutBytes) {
  const std::string id = NewUpload(0);
  ASSERT_EQ(PartCount(id), 1u);
  // The empty body still has to be sent, because the upload waits for its single part to be
  // received.
  EXPECT_EQ(PutPart(id, "0", "").status, 200);
  ASSERT_TRUE(Eventually([&] { return ChecksumKnown(id); }));
  // With no bytes the seed does not matter, so any seed gives this digest.
  EXPECT_EQ(Asset(id).xxHash, store::ContentXXHash(0, 0));
}

TEST_F(UploadTest, ShutdownEndsTheWorkerWhileAChecksumWaits) {
  service().settings.hashDelayMs = 3'600'000;
  const std::string id = NewUpload(1000);
  PutFile(id, 1000);
  // Waiting for the confirmation first makes sure that Shutdown meets an upload whose checksum is
  // still held back by the pause.
  ASSERT_TRUE(Eventually([&] { return UploadConfirmed(id); }));
  // The worker waiting out the pause must end at once, and twice is harmless.
  EXPECT_TRUE(Finishes([&] { storage::Shutdown(service()); }));
  EXPECT_TRUE(Finishes([&] { storage::Shutdown(service()); }));
}

}  // namespace
}  // namespace sim::test
