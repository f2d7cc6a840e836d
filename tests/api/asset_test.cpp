// The asset record: which address and resolution a request gets, sizes and
// checksums per resolution, media kinds, upload state, Clean, and the JSON
// form with its omissions and its errors for members of a wrong type.
#include "api/asset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quenta::api {
namespace {

using nlohmann::json;

// Malformed text and members of a wrong type both throw here, so a bad fixture fails the test that
// uses it instead of yielding a half-filled record.
Asset parse(const std::string& text) { return json::parse(text).get<Asset>(); }

// One row of the DownloadURL table: the record as JSON, the resolution asked for, and the address,
// resolution and error text expected back.
struct UrlCase {
  std::string name;
  std::string asset;  // JSON
  std::string resolution;
  // Both are compared in failing rows too: a missing h264_540 gives an empty address but still
  // reports "h264_540" as the chosen resolution.
  std::string url, chosen;
  std::string error;  // "" for none
};

// Runs one table over the rules for choosing an address: the words lowest, highest and original,
// proxies by name, the fallback for unknown names, and version stacks, whose address comes from
// the cover while error texts name the stack.
TEST(AssetTest, DownloadURLPicksTheAddressAndReportsTheResolution) {
  // Only the 360 and 720 proxies have addresses, so lowest and highest must differ. That also
  // separates h264_540, a known name without an address, which fails, from h264_999, an unknown
  // name, which falls back to the original.
  const std::string video =
      R"({"id":"v1","name":"clip.mov","filetype":"video/quicktime","original":"O",)"
      R"("downloads":{"h264_360":"P360","h264_720":"P720"}})";
  const std::vector<UrlCase> cases = {
      {"lowest takes the smallest proxy", video, "lowest", "P360", "h264_360", ""},
      {"highest takes the largest proxy", video, "highest", "P720", "h264_720", ""},
      {"a named proxy", video, "h264_720", "P720", "h264_720", ""},
      {"original", video, "original", "O", "original", ""},
      {"the empty resolution is the original", video, "", "O", "original", ""},
      {"an unknown resolution is the original", video, "h264_999", "O", "original", ""},
      {"a missing named proxy", video, "h264_540", "", "h264_540",
       "The proxy download url for 'h264_540' is not available for 'clip.mov' (ID: v1)"},
      {"an empty proxy address counts as missing", R"({"id":"v","name":"n","downloads":{"h264_720":""}})",
       "h264_720", "", "h264_720", "The proxy download url for 'h264_720' is not available for 'n' (ID: v)"},
      {"lowest reaches the 180-line proxy", R"({"id":"s","name":"s.mp4","original":"O","downloads":{"video_h264_180":"P180"}})",
       "lowest", "P180", "video_h264_180", ""},
      {"the 180-line proxy by name is the original",
       R"({"id":"s","name":"s.mp4","original":"O","downloads":{"video_h264_180":"P180"}})", "video_h264_180", "O",
       "original", ""},
      {"lowest without any proxy", R"({"id":"x","name":"x.mov","original":"O"})", "lowest", "", "original",
       "No proxy file download url available for 'x.mov' (ID: x)"},
      {"a stack takes its cover's original and names itself",
       R"({"id":"st","name":"Cut","type":"version_stack","cover_asset":{"id":"c","name":"Cut_v2","original":"CO"}})",
       "original", "CO", "original", ""},
      {"a stack's errors name the stack",
       R"({"id":"st","name":"Cut","type":"version_stack","cover_asset":{"id":"c","name":"Cut_v2"},"original":"SO"})",
       "original", "", "original", "Download url for the original file is not available for 'Cut' (ID: st)"},
      {"an image without original takes the full image", R"({"id":"i","name":"a.png","filetype":"image/png","image_full":"F"})",
       "original", "F", "original", ""},
      {"a video without original fails", R"({"id":"v","name":"v.mp4","filetype":"video/mp4","image_full":"F"})",
       "original", "", "original", "Download url for the original file is not available for 'v.mp4' (ID: v)"},
      {"a model's converted file", R"({"id":"m","name":"m.obj","downloads":{"usdz_conversion":"U"}})",
       "usdz_conversion", "U", "usdz_conversion", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [url, err] = parse(c.asset).DownloadURL(c.resolution);
    EXPECT_EQ(url.url, c.url);
    EXPECT_EQ(url.resolution, c.chosen);
    // Successful rows expect "", so this relies on ErrText giving an empty text for a null error,
    // and one comparison covers both outcomes.
    EXPECT_EQ(core::ErrText(err), c.error);
  }
}

// The refusal is a copy of a shared error record with a cause of its own, so the test checks both
// that the copy is recognised and that the shared record was not written to.
TEST(AssetTest, AWatermarkedAssetWithoutOriginalIsRefusedAsWatermarked) {
  const Asset marked = parse(R"({"id":"w","name":"w.mov","filetype":"video/mp4","is_forensically_watermarked":true})");
  // Unlike the other failures, this one reports no resolution either: both url and resolution come
  // back empty.
  auto [url, err] = marked.DownloadURL("original");
  ASSERT_NE(err, nullptr);
  // Is has to match although the returned record carries a cause and the shared one has none, so
  // the two can't be told apart by comparing everything in them.
  EXPECT_TRUE(core::Is(err, core::AssetWatermarked));
  const auto* record = core::As<core::Error>(err);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, 400);
  EXPECT_EQ(core::ErrText(record->Err), "This asset is watermarked. Missing permissions to download 'w.mov' (ID: w)");
  EXPECT_EQ(url.url, "");
  EXPECT_EQ(url.resolution, "");
  // The shared record keeps its empty cause.
  EXPECT_EQ(core::AssetWatermarked.Err, nullptr);

  // The same record without the forensic mark fails as well, but with another error, which shows
  // that the mark alone selects the watermark refusal.
  const Asset plain = parse(R"({"id":"w","name":"w.mov","filetype":"video/mp4"})");
  EXPECT_FALSE(core::Is(plain.DownloadURL("original").err, core::AssetWatermarked));
}

TEST(AssetTest, SizesAndChecksumsPerResolution) {
  // The 720 entry is present with size 0 while no 360 entry exists, which lets the checks below
  // tell a known size of zero from an unknown one.
  const Asset a = parse(R"({"id":"a","name":"a.mov","filesize":100,"checksums":{"xx_hash":"0123456789abcdef"},)"
                        R"("transcode_statuses":{"h264_540":{"filesize":40},"h264_720":{"filesize":0}}})");
  EXPECT_EQ(a.ProxyFilesizeForResolution("original").value, 100);
  EXPECT_EQ(a.ProxyFilesizeForResolution("").value, 100);
  EXPECT_EQ(a.ProxyFilesizeForResolution("h264_540").value, 40);
  // A recorded zero is a valid answer: the value is 0 and the error is null. Callers must look at
  // the error, not at the value, to learn whether the size is known.
  auto [zero, zeroErr] = a.ProxyFilesizeForResolution("h264_720");
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(zeroErr, nullptr);
  EXPECT_EQ(core::ErrText(a.ProxyFilesizeForResolution("h264_360").err),
            "The proxy filesize for 'h264_360' is not available for 'a.mov' (ID: a)");
  EXPECT_EQ(a.Checksum("original"), "0123456789abcdef");
  EXPECT_EQ(a.Checksum(""), "0123456789abcdef");
  // A checksum is held for the original only. Asking for a proxy's gives an empty string, not an
  // error and not the original's hash, which would never match the proxy's bytes.
  EXPECT_EQ(a.Checksum("h264_540"), "");

  // The stack has its own size 1 and hash "aaaa", so the results 7 and "bbbb" can only have come
  // from the cover.
  const Asset stack = parse(R"({"id":"s","type":"version_stack","filesize":1,"checksums":{"xx_hash":"aaaa"},)"
                            R"("cover_asset":{"id":"c","filesize":7,"checksums":{"xx_hash":"bbbb"}}})");
  EXPECT_EQ(stack.ProxyFilesizeForResolution("original").value, 7);
  EXPECT_EQ(stack.Checksum("original"), "bbbb");
}

TEST(AssetTest, MediaKindsUploadStateAndProxies) {
  // The expected answer of each kind test for one record. No row sets more than one flag, so a
  // record that passed as two kinds at once would fail here.
  struct Case {
    std::string asset;
    bool video, image, audio, model, live, doc;
  };
  // A kind can be recognised from the includes list or from the filetype, and the rows try each
  // alone. In the last row the stack calls itself image/png but its cover is video/mp4, and it
  // must count as a video and not as an image.
  const std::vector<Case> kinds = {
      {R"({"includes":["VideoAsset"]})", true, false, false, false, false, false},
      {R"({"filetype":"video/mp4"})", true, false, false, false, false, false},
      {R"({"filetype":"application/pdf"})", false, false, false, false, false, true},
      {R"({"filetype":"Video/mp4"})", false, false, false, false, false, false},  // the type is case-sensitive
      {R"({"includes":["InteractiveLiveAsset"]})", false, false, false, false, true, false},
      {R"({"includes":["ModelAsset"]})", false, false, false, true, false, false},
      {R"({"includes":["DocumentAsset"]})", false, false, false, false, false, true},
      {R"({"filetype":"audio/wav"})", false, false, true, false, false, false},
      {R"({"type":"version_stack","filetype":"image/png","cover_asset":{"filetype":"video/mp4"}})", true, false,
       false, false, false, false},
  };
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.asset);
    const Asset a = parse(c.asset);
    EXPECT_EQ(a.IsVideo(), c.video);
    EXPECT_EQ(a.IsImage(), c.image);
    EXPECT_EQ(a.IsAudio(), c.audio);
    EXPECT_EQ(a.IsModel(), c.model);
    EXPECT_EQ(a.IsInteractiveLive(), c.live);
    EXPECT_EQ(a.IsDoc(), c.doc);
  }

  // Just the exact words "transcoded" and "uploaded" count as finished in this list. An empty
  // status and the capitalised "Uploaded" are both taken as incomplete, so a status has to be in
  // lower case before it is tested.
  for (const auto& [status, incomplete] : std::vector<std::pair<std::string, bool>>{
           {"transcoded", false}, {"uploaded", false}, {"uploading", true}, {"", true}, {"Uploaded", true}}) {
    Asset a;
    a.Status = status;
    EXPECT_EQ(a.IsIncompleteUpload(), incomplete) << status;
  }

  // A proxy counts when it is a video proxy with an address. An empty address does not, nor do the
  // full image and the converted model, although they sit in the same map.
  EXPECT_TRUE(parse(R"({"downloads":{"h264_360":"P"}})").HasProxyDownload());
  EXPECT_FALSE(parse(R"({"downloads":{"h264_360":""}})").HasProxyDownload());
  EXPECT_FALSE(parse(R"({"downloads":{"image_full":"I","usdz_conversion":"U"}})").HasProxyDownload());

  // An upload time marks completion when it is a real time. The year-one value in the next line
  // means "not set" and gives the same answer as a record without the member.
  EXPECT_TRUE(parse(R"({"upload_completed_at":"2026-03-01T10:00:00.123456789Z"})").IsCompleted());
  EXPECT_FALSE(parse(R"({"upload_completed_at":"0001-01-01T00:00:00Z"})").IsCompleted());
  EXPECT_FALSE(parse(R"({})").IsCompleted());
  EXPECT_TRUE(parse(R"({"upload_failed_at":"2026-03-01T10:00:00Z"})").IsFailed());
  EXPECT_TRUE(parse(R"({"is_session_watermarked":true})").IsWatermarkedFile());
}

// Clean changes the record in place, so each check reads the object after the call. Negative
// counts become 0, in the nested transcode entries as well, and a valid value such as 9 stays.
TEST(AssetTest, CleanMendsNegativeNumbersAndSetsTheUploadTime) {
  Asset a = parse(R"({"filesize":-1,"frames":-3,"transcode_statuses":{"h264_360":{"filesize":-5},"h264_720":{"filesize":9}}})");
  a.Clean();
  EXPECT_EQ(a.Filesize, 0);
  EXPECT_EQ(a.Frames, 0);
  EXPECT_EQ(a.TranscodedStatuses["h264_360"].Filesize, 0);
  EXPECT_EQ(a.TranscodedStatuses["h264_720"].Filesize, 9);
  // Clean gives a record without an upload time the default TimePoint. The member is then present
  // yet still means "not completed", so has_value alone is no test for a finished upload.
  ASSERT_TRUE(a.UploadCompletedAt.has_value());
  EXPECT_EQ(*a.UploadCompletedAt, TimePoint{});
  EXPECT_FALSE(a.IsCompleted());
}

TEST(AssetTest, JsonLeavesOutEmptyValuesButAlwaysWritesChecksums) {
  // Even a record with nothing set writes its checksums object; a reader can count on that one
  // member.
  EXPECT_EQ(nlohmann::ordered_json(Asset{}).dump(), R"({"checksums":{}})");
  // Sets a value for the members so that the writer has something to put out. The nested cover has
  // just an id, and its "checksums":{} shows that the same rules apply one level down.
  const std::string full =
      R"({"checksums":{"xx_hash":"00ff"},"cover_asset":{"checksums":{},"id":"c"},"downloads":{"h264_360":"P"},)"
      R"("filesize":5,"filetype":"video/mp4","frames":2,"id":"a","image_full":"F","includes":["VideoAsset"],)"
      R"("is_session_watermarked":true,"is_forensically_watermarked":true,"name":"a.mp4","original":"O",)"
      R"("parent_id":"p","private":true,"project_id":"pr","status":"uploaded",)"
      R"("transcode_statuses":{"h264_360":{"filesize":3}},"type":"file",)"
      R"("upload_completed_at":"2026-03-01T10:00:00.5Z","upload_failed_at":"2026-03-02T00:00:00Z","upload_urls":["U1","U2"]})";
  // The round trip compares text, so it fixes the order of members too. That needs ordered_json:
  // the plain json type sorts its keys and would put is_forensically_watermarked before
  // is_session_watermarked. The fraction .5 must survive, and the time without a fraction must not
  // gain one.
  EXPECT_EQ(nlohmann::ordered_json(parse(full)).dump(), full);
}

TEST(AssetTest, MembersOfAWrongTypeAreNamedAndNullIsAbsent) {
  // Each row pairs a record with the full message expected, which names the member and the type
  // found. The nesting row has five covers inside one another, which goes over the limit.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"filesize":"12"})", "member \"filesize\" must be a number, not string"},
      {R"({"filesize":1.5})", "member \"filesize\" must be a whole number, not a fraction"},
      {R"({"name":7})", "member \"name\" must be a string, not number"},
      {R"({"downloads":["x"]})", "member \"downloads\" must be an object, not array"},
      {R"({"includes":[1]})", "member \"includes\" must be an array of strings, not an array holding another type"},
      {R"({"upload_completed_at":"yesterday"})", "member \"upload_completed_at\": parsing time \"yesterday\" as RFC 3339: bad format"},
      {R"({"upload_completed_at":"9999-01-01T00:00:00Z"})", "member \"upload_completed_at\": parsing time \"9999-01-01T00:00:00Z\": the year lies too far ahead"},
      {R"({"cover_asset":{"cover_asset":{"cover_asset":{"cover_asset":{"cover_asset":{}}}}}})", "cover assets nest too deep"},
      {R"([])", "an asset must be a JSON object, not array"},
  };
  for (const auto& [text, message] : bad) {
    try {
      (void)parse(text);
      // ADD_FAILURE records the failure without throwing, so the catch below does not see it and
      // the remaining rows still run.
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // A null member leaves the field at its default and raises no type error. Inside the downloads
  // map a null address makes no entry at all, so the map ends up empty rather than holding an
  // empty string.
  const Asset nulls = parse(R"({"name":null,"filesize":null,"checksums":null,"cover_asset":null,"downloads":{"h264_360":null}})");
  EXPECT_EQ(nulls.Name, "");
  EXPECT_EQ(nulls.CoverAsset, nullptr);
  EXPECT_TRUE(nulls.Downloads.empty());
}

}  // namespace
}  // namespace quenta::api
