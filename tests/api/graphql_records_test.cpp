// The GraphQL records without a server: conversion of the GraphQL asset
// shape into api::Asset (version stacks, transcodes, image and document
// addresses, watermarks), the response envelope and its errors, and
// decoding that names the member of a wrong type.
#include "api/graphql_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quenta::api::graphql {
namespace {

using nlohmann::json;

// Decodes the service's own shape of an asset, which is a different type from api::Asset. Decoding
// throws on a member of a wrong type, and the decoding tests below depend on that.
graphql::Asset record(const std::string& text) { return json::parse(text).get<graphql::Asset>(); }

// Runs both steps, decoding and conversion, for tests that care only about the resulting
// api::Asset.
AssetPtr convert(const std::string& text) { return ToAsset(record(text)); }

// Gives one record a value for nearly every member, each different from the others, so that two
// fields swapped in the conversion can't go unnoticed.
TEST(GraphQlToAssetTest, FillsEveryFieldFromTheRecord) {
  const AssetPtr a = convert(R"({
    "__typename": "VideoAsset", "id": "a1", "name": "A001.mov", "isWatermarked": true,
    "forensicallyWatermarked": true, "filetype": "video/quicktime", "parent": {"id": "folder"},
    "project": {"id": "proj", "workspace": {"accountId": "acct"}}, "status": "TRANSCODED", "assetType": "FILE",
    "uploadUrls": ["u1", "u2"],
    "media": {"checksums": {"xxHash": "00112233aabbccdd"}, "filesize": 3000,
              "uploadCompletedAt": "2024-05-01T10:00:00.5Z", "original": {"downloadUrl": "ORIG"},
              "videoTranscodes": [{"downloadUrl": "P360", "key": "h264_360", "filesizeInBytes": 100}]}})");
  EXPECT_EQ(a->ID, "a1");
  EXPECT_EQ(a->Name, "A001.mov");
  EXPECT_EQ(a->Filesize, 3000);
  EXPECT_TRUE(a->IsSessionWatermarked);
  EXPECT_TRUE(a->IsForensicallyWatermarked);
  EXPECT_EQ(a->Filetype, "video/quicktime");
  // The service sends "FILE" and "TRANSCODED"; the conversion lowers the case of both. Without
  // that, IsIncompleteUpload would take a finished asset for an unfinished one, as its comparison
  // is case-sensitive.
  EXPECT_EQ(a->Type, "file");
  EXPECT_EQ(a->ParentID, "folder");
  EXPECT_EQ(a->Status, "transcoded");
  EXPECT_FALSE(a->IsIncompleteUpload());
  EXPECT_EQ(a->Original, "ORIG");
  EXPECT_EQ(a->ProjectID, "proj");
  ASSERT_TRUE(a->UploadCompletedAt.has_value());
  EXPECT_EQ(*a->UploadCompletedAt, ParseTime("2024-05-01T10:00:00.5Z").value);
  EXPECT_TRUE(a->IsCompleted());
  EXPECT_EQ(a->Checksums.XXHash, "00112233aabbccdd");
  EXPECT_EQ(a->UploadURLs, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(a->Downloads, (std::map<ProxyResolution, std::string>{{"h264_360", "P360"}}));
  EXPECT_EQ(a->TranscodedStatuses.at("h264_360").Filesize, 100);
  // The type name becomes the sole entry of Includes, the list that the kind tests such as IsVideo
  // look at beside the filetype.
  EXPECT_EQ(a->Includes, std::vector<std::string>{"VideoAsset"});
  EXPECT_TRUE(a->IsVideo());
  // The record is session-watermarked and has a proxy, yet the full image stays empty, because
  // that substitution is for images and not for videos.
  EXPECT_EQ(a->ImageFull, "");
}

// An absent time is turned into a present default value, the same state that Clean leaves behind,
// so completion has to be asked through IsCompleted.
TEST(GraphQlToAssetTest, UploadTimeIsPresentAndZeroWhenNotSent) {
  const AssetPtr a = convert(R"({"id": "a1", "status": "UPLOADING", "media": {"uploadCompletedAt": null}})");
  ASSERT_TRUE(a->UploadCompletedAt.has_value());
  EXPECT_EQ(*a->UploadCompletedAt, TimePoint{});
  EXPECT_FALSE(a->IsCompleted());
  EXPECT_EQ(a->Status, "uploading");
  EXPECT_TRUE(a->IsIncompleteUpload());
}

// A stack is replaced as a whole by the version listed first, here v2. The stack gives v2
// different values for id, name, type, status and parent, so any field left over from the stack
// would show.
TEST(GraphQlToAssetTest, VersionStackBecomesItsFirstVersion) {
  const AssetPtr a = convert(R"({
    "__typename": "VersionStackAsset", "id": "stack", "name": "Cut", "assetType": "VERSION_STACK",
    "status": "TRANSCODED", "parent": {"id": "root"},
    "versions": [
      {"__typename": "VideoAsset", "id": "v2", "name": "Cut_v2.mp4", "assetType": "FILE", "status": "UPLOADED",
       "parent": {"id": "stack"}, "filetype": "video/mp4",
       "media": {"filesize": 20, "original": {"downloadUrl": "O2"},
                 "videoTranscodes": [{"downloadUrl": "P2", "key": "h264_720", "filesizeInBytes": 7}]}},
      {"__typename": "VideoAsset", "id": "v1", "name": "Cut_v1.mp4", "assetType": "FILE",
       "media": {"filesize": 10, "original": {"downloadUrl": "O1"}}}]})");
  EXPECT_EQ(a->ID, "v2");
  EXPECT_EQ(a->Name, "Cut_v2.mp4");
  EXPECT_EQ(a->Type, "file");
  // The stack says TRANSCODED and the version UPLOADED; the version's status counts.
  EXPECT_EQ(a->Status, "uploaded");
  // The parent is the one the version itself names, the stack, and not the folder "root" that
  // holds the stack.
  EXPECT_EQ(a->ParentID, "stack");
  EXPECT_EQ(a->Filesize, 20);
  EXPECT_EQ(a->Original, "O2");
  EXPECT_EQ(a->Downloads.at("h264_720"), "P2");
  EXPECT_EQ(a->Includes, std::vector<std::string>{"VideoAsset"});
}

// With no version to take its place, the stack is converted from its own members and keeps the
// type "version_stack". An empty list and a null must behave alike.
TEST(GraphQlToAssetTest, VersionStackWithoutVersionsIsConvertedAsItIs) {
  for (const char* versions : {R"("versions": [])", R"("versions": null)"}) {
    SCOPED_TRACE(versions);
    const AssetPtr a = convert(std::string(R"({"__typename": "VersionStackAsset", "id": "stack", "name": "Cut",
      "assetType": "VERSION_STACK", "media": {"filesize": 5}, )") +
                               versions + "}");
    EXPECT_EQ(a->ID, "stack");
    EXPECT_EQ(a->Name, "Cut");
    EXPECT_EQ(a->Type, "version_stack");
    EXPECT_EQ(a->Filesize, 5);
    EXPECT_EQ(a->Includes, std::vector<std::string>{"VersionStackAsset"});
  }
}

// The check for a stack looks at the text as it was sent, before its case is lowered.
// "version_stack" in lower case is therefore not replaced although it has a version, and the
// resulting type reads the same as that of a real stack.
TEST(GraphQlToAssetTest, OnlyAnExactVersionStackTypeIsReplaced) {
  const AssetPtr a = convert(R"({"id": "stack", "assetType": "version_stack",
    "versions": [{"id": "v1", "assetType": "FILE"}]})");
  EXPECT_EQ(a->ID, "stack");
  EXPECT_EQ(a->Type, "version_stack");
}

// The lists are flattened into one sequence and then written into maps by key, so the sequence
// decides which entry survives when a key occurs twice.
TEST(GraphQlToAssetTest, TranscodesKeepTheirOrderAndLaterEntriesOverwrite) {
  // The key "shared" stands in four lists with sizes 4, 3, 2 and 1, and the JSON names the lists
  // in another order than the expected one. The result thus depends on the code's order and not on
  // that of the reply.
  const graphql::Asset r = record(R"({"media": {
    "modelTranscodes": [{"downloadUrl": "M", "key": "shared", "filesizeInBytes": 4},
                        {"downloadUrl": "Z", "key": "usdz_conversion", "filesizeInBytes": 9}],
    "videoTranscodes": [{"downloadUrl": "V", "key": "shared", "filesizeInBytes": 3},
                        {"downloadUrl": "V2", "key": "h264_360", "filesizeInBytes": 1},
                        {"downloadUrl": "V3", "key": "h264_360", "filesizeInBytes": 2}],
    "imageTranscodes": [{"downloadUrl": "I", "key": "shared", "filesizeInBytes": 2}],
    "audioTranscodes": [{"downloadUrl": "A", "key": "shared", "filesizeInBytes": 1}],
    "pdfDownload": {"url": "PDF", "filesizeInBytes": 8}}})");

  std::vector<std::string> order;
  for (const Transcode& t : Transcodes(r)) order.push_back(t.DownloadURL);
  // Audio, image, video, model and then the PDF. Within a list the entries keep their order,
  // duplicates included: V2 and V3 share a key and both are still here.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "I", "V", "V2", "V3", "M", "Z", "PDF"}));

  const AssetPtr a = ToAsset(r);
  EXPECT_EQ(a->Downloads.at("shared"), "M");  // model comes last of the four lists
  EXPECT_EQ(a->TranscodedStatuses.at("shared").Filesize, 4);
  // V2 and V3 both use h264_360. The later one wins in both maps, so address V3 goes with size 2
  // and never with the size of V2.
  EXPECT_EQ(a->Downloads.at("h264_360"), "V3");
  EXPECT_EQ(a->TranscodedStatuses.at("h264_360").Filesize, 2);
  EXPECT_EQ(a->Downloads.at("usdz_conversion"), "Z");
  EXPECT_EQ(a->Downloads.at("pdf_proxy"), "PDF");
  // Eight entries leave four keys: A, I, V and M fall together under "shared", V2 and V3 under
  // "h264_360", and Z and the PDF have one each.
  EXPECT_EQ(a->Downloads.size(), 4U);
}

TEST(GraphQlToAssetTest, PdfDownloadBecomesTheProxyAndTheFullImage) {
  // One form of the pdfDownload member with the proxy entry and full image it should lead to.
  struct Case {
    std::string name;
    std::string pdf;  // the "pdfDownload" member
    bool entry;       // a "pdf_proxy" entry is made
    std::string url;
    int64_t size;
  };
  // An entry is made as soon as either the address or the size is given. A size without an address
  // still gives an entry with an empty address, so finding the key does not mean there is
  // something to download.
  const std::vector<Case> cases = {
      {"address and size", R"({"url": "U", "filesizeInBytes": 10})", true, "U", 10},
      {"size only", R"({"url": null, "filesizeInBytes": 10})", true, "", 10},
      {"address only", R"({"url": "U"})", true, "U", 0},
      {"neither", R"({"url": "", "filesizeInBytes": 0})", false, "", 0},
      {"absent", "null", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetPtr a = convert(R"({"__typename": "DocumentAsset", "filetype": "application/pdf",
      "media": {"pdfDownload": )" +
                               c.pdf + "}}");
    // An assertion rather than an expectation, because at() below throws when the key is missing.
    ASSERT_EQ(a->Downloads.contains("pdf_proxy"), c.entry);
    EXPECT_EQ(a->TranscodedStatuses.contains("pdf_proxy"), c.entry);
    if (c.entry) {
      EXPECT_EQ(a->Downloads.at("pdf_proxy"), c.url);
      EXPECT_EQ(a->TranscodedStatuses.at("pdf_proxy").Filesize, c.size);
    }
    // Holds in each row, also where no entry exists: the full image follows the PDF's address and
    // is empty when there is none.
    EXPECT_EQ(a->ImageFull, c.url);
  }
}

// Tries image_full, then image_small, then the PDF. The choice goes by key, not by place in the
// list, which is why the first row puts image_small in front.
TEST(GraphQlToAssetTest, FullImageTakesTheFirstKeyPresent) {
  struct Case {
    std::string transcodes;  // image transcodes
    std::string pdf;         // pdfDownload url
    std::string imageFull;
  };
  // Row by row the better source is taken away: F, then S, then P. The fourth row shows that
  // presence decides, since an empty image_full still hides the usable image_small. The last shows
  // that a video key is no image source.
  const std::vector<Case> cases = {
      {R"([{"key": "image_small", "downloadUrl": "S"}, {"key": "image_full", "downloadUrl": "F"}])", "P", "F"},
      {R"([{"key": "image_small", "downloadUrl": "S"}])", "P", "S"},
      {"[]", "P", "P"},
      // A present key with an empty address is still taken.
      {R"([{"key": "image_full", "downloadUrl": ""}, {"key": "image_small", "downloadUrl": "S"}])", "", ""},
      {R"([{"key": "h264_720", "downloadUrl": "V"}])", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcodes + " pdf " + c.pdf);
    const AssetPtr a = convert(R"({"__typename": "ImageAsset", "media": {"imageTranscodes": )" + c.transcodes +
                               R"(, "pdfDownload": {"url": ")" + c.pdf + R"("}}})");
    // No row is watermarked, so a video proxy can't step in for the missing image here; the next
    // test covers that case.
    EXPECT_EQ(a->ImageFull, c.imageFull);
  }
}

// A session-watermarked image without a full image, or audio without an original, gets the highest
// video proxy instead. The proxy only fills a gap and never replaces an address that was sent.
TEST(GraphQlToAssetTest, SessionWatermarkedImagesAndAudioTakeTheHighestProxy) {
  // Two proxies are offered so that P720 proves the highest was chosen and not just the first in
  // the list.
  const std::string proxies =
      R"("videoTranscodes": [{"key": "h264_360", "downloadUrl": "P360"}, {"key": "h264_720", "downloadUrl": "P720"}])";
  struct Case {
    std::string name;
    std::string typeName;
    std::string flags;  // watermark members
    // Text placed directly before the proxies in the media object, so a value that isn't empty
    // must end with a comma.
    std::string media;  // media members beside the proxies
    std::string imageFull, original;
  };
  // The rows vary one condition at a time: the address already there, the kind of mark, and the
  // type. A forensic mark alone changes nothing, and a watermarked video gets neither field.
  const std::vector<Case> cases = {
      {"watermarked image", "ImageAsset", R"("isWatermarked": true)", "", "P720", ""},
      {"watermarked image with a full image", "ImageAsset", R"("isWatermarked": true)",
       R"("imageTranscodes": [{"key": "image_full", "downloadUrl": "F"}],)", "F", ""},
      {"forensic mark only", "ImageAsset", R"("isWatermarked": false, "forensicallyWatermarked": true)", "", "", ""},
      {"unmarked image", "ImageAsset", R"("isWatermarked": false)", "", "", ""},
      {"watermarked audio", "AudioAsset", R"("isWatermarked": true)", "", "", "P720"},
      {"watermarked audio with an original", "AudioAsset", R"("isWatermarked": true)",
       R"("original": {"downloadUrl": "O"},)", "", "O"},
      {"watermarked video", "VideoAsset", R"("isWatermarked": true)", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetPtr a =
        convert(R"({"__typename": ")" + c.typeName + R"(", )" + c.flags + R"(, "media": {)" + c.media + proxies + "}}");
    EXPECT_EQ(a->ImageFull, c.imageFull);
    EXPECT_EQ(a->Original, c.original);
  }

  // Without any video proxy "highest" fails and nothing is filled in.
  const AssetPtr bare = convert(R"({"__typename": "AudioAsset", "isWatermarked": true, "media": {}})");
  EXPECT_EQ(bare->Original, "");
}

// A missing type name must not become an empty string in Includes, where it would look like an
// entry.
TEST(GraphQlToAssetTest, TypeNameIsLeftOutOfIncludesWhenNotSent) {
  EXPECT_TRUE(convert(R"({"id": "a", "assetType": "FILE"})")->Includes.empty());
}

// ---- envelope ----

TEST(GraphQlResponseTest, ErrorJoinsTheMessagesInOrder) {
  struct Case {
    std::vector<std::string> messages;
    std::string text;  // "" when no error is expected
  };
  // Messages are joined with a line break and none is dropped. In the last row the empty second
  // message leaves an empty line, giving "second", two breaks and then "c".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a\nb"},
      {{"first line\nsecond", "", "c"}, "first line\nsecond\n\nc"},
  };
  for (const Case& c : cases) {
    Response r;
    for (const std::string& m : c.messages) r.Errors.push_back(graphql::Error{m});
    // An empty text in the table stands for no error at all, which is checked as a null error and
    // not as one with an empty message.
    if (c.text.empty()) {
      EXPECT_EQ(r.Error(), nullptr);
    } else {
      EXPECT_EQ(core::ErrText(r.Error()), c.text);
    }
  }
  // Errors without any message still make an error with a text.
  Response silent;
  // Adds two errors with empty messages. Joining them would give a text that says nothing, so the
  // count is reported instead, and the error must not turn into null.
  silent.Errors.resize(2);
  ASSERT_NE(silent.Error(), nullptr);
  EXPECT_EQ(core::ErrText(silent.Error()), "the service answered with 2 error(s) without a message");
}

// The check searches the message texts, as in "unauthenticated: token expired", and does not need
// the whole message to match.
TEST(GraphQlResponseTest, UnauthenticatedIsFoundInAnyMessage) {
  Response r;
  EXPECT_FALSE(isUnauthenticated(r));
  r.Errors = {{"not found: asset x"}};
  EXPECT_FALSE(isUnauthenticated(r));
  // Appended behind an unrelated error, so the search has to go on past the first message.
  r.Errors.push_back({"unauthenticated: token expired"});
  EXPECT_TRUE(isUnauthenticated(r));
  r.Errors = {{"Unauthenticated"}};  // the test is for the lower-case text
  EXPECT_FALSE(isUnauthenticated(r));
}

TEST(GraphQlResponseTest, ParseResponseAcceptsEnvelopesAndRejectsOtherBodies) {
  struct Case {
    std::string body;
    std::string error;  // a part of the error text; "" for success
  };
  // Success means a well-formed envelope and nothing more. The second row carries an error from
  // the service and still parses, so callers must ask Response::Error as well. Cut-off JSON, HTML,
  // a top-level array and misshapen errors are refused.
  const std::vector<Case> cases = {
      {R"({"data": {"x": 1}})", ""},
      {R"({"errors": [{"message": "a", "extensions": {"code": "X"}}], "data": null})", ""},
      {R"({"errors": null, "data": {}})", ""},
      {"<html>bad gateway</html>", "the reply is not JSON"},
      {R"({"data": {})", "the reply is not JSON"},
      {"[1, 2]", "not a JSON object but array"},
      {R"({"errors": "boom"})", R"(member "errors" must be an array, not string)"},
      {R"({"errors": [7]})", R"(in "errors"[0]: expected an object, got number)"},
      {R"({"errors": [{"message": 7}]})", R"(in "errors"[0]: member "message" must be a string, not number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r;
    // Failures come back as an error value here, whereas decoding a record directly throws.
    const core::Err err = ParseResponse(c.body, r);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << core::ErrText(err);
    } else {
      ASSERT_NE(err, nullptr);
      // Looks for a part of the text, which leaves room for words around it.
      EXPECT_NE(core::ErrText(err).find(c.error), std::string::npos) << core::ErrText(err);
    }
  }

  Response r;
  // Errors and data can arrive together, and parsing has to keep both.
  ASSERT_EQ(ParseResponse(R"({"errors": [{"message": "a"}, {"message": "b"}], "data": {"k": [1]}})", r), nullptr);
  ASSERT_EQ(r.Errors.size(), 2U);
  EXPECT_EQ(r.Errors[1].Message, "b");
  EXPECT_EQ(r.Data, json::parse(R"({"k": [1]})"));
}

// ---- decoding ----

TEST(GraphQlDecodeTest, WrongTypesNameTheMemberAndWhereItSits) {
  struct Case {
    std::string asset;
    std::string error;
  };
  // Each level of nesting puts its own "in ..." before the message, and list positions count from
  // 0. A number as the key of the second video transcode therefore reads: in "media", in
  // "videoTranscodes"[1], member "key".
  const std::vector<Case> cases = {
      {R"({"name": 5})", R"(member "name" must be a string, not number)"},
      {R"({"isWatermarked": "yes"})", R"(member "isWatermarked" must be true or false, not string)"},
      {R"({"parent": "root"})", R"(member "parent" must be an object, not string)"},
      {R"({"project": {"workspace": {"accountId": 1}}})",
       R"(in "project": in "workspace": member "accountId" must be a string)"},
      {R"({"media": {"filesize": "big"}})", R"(in "media": member "filesize" must be a number, not string)"},
      {R"({"media": {"filesize": 1.5}})", R"(in "media": member "filesize" must be a whole number)"},
      {R"({"media": {"videoTranscodes": [{"key": "h264_360"}, {"key": 7}]}})",
       R"(in "media": in "videoTranscodes"[1]: member "key" must be a string, not number)"},
      {R"({"media": {"uploadCompletedAt": "yesterday"}})", R"(in "media": member "uploadCompletedAt")"},
      {R"({"media": {"pdfDownload": []}})", R"(in "media": member "pdfDownload" must be an object, not array)"},
      {R"({"versions": {}})", R"(member "versions" must be an array, not object)"},
      {R"({"versions": [{"id": "v1"}, "v2"]})", R"(in "versions"[1]: expected an object, got string)"},
      {R"({"uploadUrls": ["u", 1]})", R"(member "uploadUrls" must be an array of strings)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset);
    try {
      // The result is not needed; the call is made for its exception. If it returns, the next line
      // records the failure.
      record(c.asset);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The nulls sit at the top and inside project, so nested records have to skip them too. Strings
// stay empty and the version list stays without entries.
TEST(GraphQlDecodeTest, NullMembersLeaveTheFieldsAlone) {
  const graphql::Asset r = record(R"({"id": "a", "name": null, "parent": null, "media": null, "versions": null,
    "uploadUrls": null, "project": {"id": null, "workspace": null}})");
  EXPECT_EQ(r.ID, "a");
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Parent.ID, "");
  EXPECT_TRUE(r.Versions.empty());
}

// A result record lies at a fixed path under data, and each step of it must exist. Otherwise an
// asset with empty fields would pass for an answer.
TEST(GraphQlDecodeTest, ResultRecordsNeedTheirPathFromData) {
  struct Case {
    std::string data;
    std::string error;  // "" for success
  };
  // A missing member and a null one give the same message, with the path written with dots. A
  // member that is there but of the wrong type gets a different message, naming the type found.
  const std::vector<Case> cases = {
      {R"({"account": {"asset": {"id": "a"}}})", ""},
      {R"({})", R"(the reply has no "account")"},
      {R"({"account": null})", R"(the reply has no "account")"},
      {R"({"account": {}})", R"(the reply has no "account.asset")"},
      {R"({"account": []})", R"(in "account": expected a JSON object, got array)"},
      {R"({"account": {"asset": "a"}})", R"(in "account.asset": expected an object, got string)"},
      {R"([])", R"(in "data": expected a JSON object, got array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    try {
      const auto r = json::parse(c.data).get<GetAssetResponse>();
      // Reached when decoding did not throw, which is right just for the row without an expected
      // error.
      EXPECT_EQ(c.error, "") << "no error";
      EXPECT_EQ(r.Asset.ID, "a");
    } catch (const std::exception& e) {
      // Needed beside the next check: searching for an empty text always succeeds, so an
      // unexpected exception in the success row would otherwise pass.
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(GraphQlDecodeTest, DeeplyNestedRepliesAreReadWithoutDeepRecursion) {
  // Versions of versions are never asked for; the decoder stops one level
  // down, however deep the reply goes.
  constexpr int kDepth = 100000;
  // Builds 100000 versions inside one another: first all the openings, then an empty object as the
  // core, then the matching closings.
  std::string nested;
  for (int i = 0; i < kDepth; ++i) nested += R"({"id": "v", "versions": [)";
  nested += "{}";
  for (int i = 0; i < kDepth; ++i) nested += "]}";
  const std::string body = R"({"data": {"account": {"asset": {"id": "top", "assetType": "VERSION_STACK",
    "versions": [)" + nested +
                           "]}}}}";

  // The parser has to accept the full depth as well; the limit applies later, when the JSON is
  // turned into records.
  Response r;
  ASSERT_EQ(ParseResponse(body, r), nullptr);
  const auto out = r.Data.get<GetAssetResponse>();
  ASSERT_EQ(out.Asset.Versions.size(), 1U);
  // The stack's version is read, but that version's own list is left empty although the reply
  // fills it.
  EXPECT_TRUE(out.Asset.Versions[0].Versions.empty());
  // One replacement takes place, from "top" to its version "v", and it ends there because "v" has
  // no versions left.
  EXPECT_EQ(ToAsset(out.Asset)->ID, "v");
}

// The folder query lists descendants at every depth, so a page has to be narrowed to nodes whose
// parent is the folder itself.
TEST(GraphQlPagingTest, FolderPagesKeepOnlyTheFolderChildren) {
  const auto r = json::parse(R"({"account": {"asset": {"id": "f", "descendants": {
    "nodes": [{"id": "c1", "parent": {"id": "f"}}, {"id": "sub", "parent": {"id": "f"}, "assetType": "FOLDER"},
              {"id": "g1", "parent": {"id": "sub"}}, {"id": "c2", "parent": {"id": "f"}}, {"id": "orphan"}],
    "pageInfo": {"hasNextPage": true, "endCursor": "next"}}}}})")
                     .get<PaginatedFolderResponse>();
  std::vector<std::string> ids;
  for (const AssetPtr& a : r.Asset.Assets()) ids.push_back(a->ID);
  // Of five nodes three remain. The subfolder "sub" is a child and stays, "g1" lies inside it and
  // goes, and "orphan" names no parent and goes as well. A page can thus hold fewer assets than
  // the service sent.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "sub", "c2"}));
  // Whether to go on depends on pageInfo and not on how many assets were left after the filter, so
  // a page that ends up short or empty does not stop the listing.
  EXPECT_TRUE(r.Asset.HasMorePages());
  EXPECT_EQ(r.Asset.NextPage(), "next");

  // A share has no single folder its assets belong to, so nothing is filtered: "a" with a foreign
  // parent and "b" without one are both kept.
  const auto share = json::parse(R"({"share": {"id": "s", "assets": {
    "nodes": [{"id": "a", "parent": {"id": "x"}}, {"id": "b"}], "pageInfo": {"hasNextPage": false}}}})")
                         .get<PaginatedShareResponse>();
  ASSERT_EQ(share.Assets().size(), 2U);
  EXPECT_FALSE(share.HasMorePages());
}

}  // namespace
}  // namespace quenta::api::graphql
