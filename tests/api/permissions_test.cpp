// Download and upload permissions: which download failures are watermark
// refusals, and the upload checks of project and account against korvid-sim
// (archived projects, unpaid and locked accounts, file and storage limits,
// enterprise plans, accounts of version 4 not checked at all).
#include "api/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "api_sim.h"

namespace quenta::api {
namespace {

using apitest::ApiSim;
using nlohmann::json;

// Pins the exact wording of permission errors, since callers show or compare the text. CanDownload
// is called directly on assets parsed from JSON and needs no service. CanUpload runs against an
// ApiSim built by accountsFixture, where a folder leads to its project, then its team, then its
// account. Each upload case names a user by index and a folder by id, and the two must belong to
// the same situation. The last test uses its own single-account service and counts requests.
TEST(PermissionsTest, CanDownloadTellsWatermarkRefusalsFromMissingAddresses) {
  struct Case {
    std::string name, asset, resolution;
    int code;  // 0: allowed; 400 watermark refusal; 500 address unavailable
    std::string cause;
  };
  // Neither marked asset has an "original" address, so the requested resolution decides the
  // outcome. The video is refused with 400 for "original", while the image is refused with 400 for
  // the empty resolution and gets 500 for "original".
  const std::string markedVideo = R"({"id":"v","name":"v.mov","filetype":"video/mp4","is_session_watermarked":true})";
  const std::string markedImage = R"({"id":"i","name":"i.png","filetype":"image/png","is_forensically_watermarked":true})";
  const std::vector<Case> cases = {
      {"an original that exists", R"({"id":"o","name":"o.mov","original":"O"})", "original", 0, ""},
      {"a watermarked video's original", markedVideo, "original", 400,
       "The project is watermarked. Missing permissions to download 'v.mov' (ID: v)"},
      {"a watermarked video's missing proxy", markedVideo, "h264_720", 500,
       "The proxy download url for 'h264_720' is not available for 'v.mov' (ID: v)"},
      {"a watermarked image with the empty resolution", markedImage, "", 400,
       "The project is watermarked. Missing permissions to download 'i.png' (ID: i)"},
      {"a watermarked image asked for its original", markedImage, "original", 500,
       "[400] This asset is watermarked\nThis asset is watermarked. Missing permissions to download 'i.png' (ID: i)"},
      {"an unmarked video without original", R"({"id":"u","name":"u.mov","filetype":"video/mp4"})", "original", 500,
       "Download url for the original file is not available for 'u.mov' (ID: u)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asset asset = json::parse(c.asset).get<Asset>();
    const core::Err err = CanDownload(asset, c.resolution);
    // An allowed download returns a null error, which has no record to look into, so the case ends
    // here.
    if (c.code == 0) {
      EXPECT_EQ(err, nullptr) << core::ErrText(err);
      continue;
    }
    // The code and the cause are checked separately: the text compared below is that of the inner
    // Err, without the record's own code.
    const auto* record = core::As<core::Error>(err);
    ASSERT_NE(record, nullptr) << core::ErrText(err);
    EXPECT_EQ(record->Code, c.code);
    EXPECT_EQ(core::ErrText(record->Err), c.cause);
  }
  // The shared records are copied, never filled in.
  EXPECT_EQ(core::AssetWatermarked.Err, nullptr);
  EXPECT_EQ(core::DownloadURLError.Err, nullptr);
}

// One service with an account per situation; each has a team, a project
// with a folder "<id>-folder", and a user (index in the fixture's order).
json accountsFixture() {
  struct Situation {
    std::string id;
    json account;  // members beyond id, version and display_name
    bool archived = false;
  };
  const std::vector<Situation> situations = {
      {"limits", {{"plan", {{"lifetime_file_limit", 100}}}, {"lifetime_file_count", 95},
                  {"subscription", {{"total_storage_limit", 1000}}}, {"storage", 400}}},
      {"unpaid", {{"unpaid_at", "2026-01-01T00:00:00Z"}, {"locked_at", "2026-01-02T00:00:00Z"}}},
      {"locked", {{"locked_at", "2026-01-02T00:00:00Z"}}},
      {"enterprise", {{"plan", {{"enterprise", true}, {"lifetime_file_limit", 1}}}, {"lifetime_file_count", 50},
                      {"subscription", {{"total_storage_limit", 10}}}, {"storage", 10}}},
      {"archived", json::object(), true},
  };
  json fixture = {{"accounts", json::array()}, {"teams", json::array()}, {"projects", json::array()},
                  {"users", json::array()}};
  for (const Situation& s : situations) {
    json account = s.account;
    account["id"] = s.id;
    // Version 2 makes the upload checks run; an account of version 4 would skip them and every
    // refusal below would vanish.
    account["version"] = 2;
    account["display_name"] = "Acct " + s.id;
    fixture["accounts"].push_back(account);
    fixture["teams"].push_back({{"id", s.id + "-team"}, {"account", s.id}, {"name", s.id}});
    json folder = {{"id", s.id + "-folder"}, {"name", "F"}, {"children", json::array()}};
    // json::array keeps the single folder inside a list; plain braces around one value can be
    // taken for the value itself.
    json tree = {{"id", s.id + "-root"}, {"children", json::array({folder})}};
    json project = {{"id", s.id + "-proj"}, {"team", s.id + "-team"}, {"name", s.id}, {"tree", tree}};
    if (s.archived) project["archived"] = true;
    fixture["projects"].push_back(project);
    // Users are appended in the order of the situations, so "limits" is user 0 and "archived" is
    // user 4. Reordering the table above shifts the indices used by the upload cases.
    fixture["users"].push_back({{"id", s.id + "-user"}, {"email", s.id + "@example.test"}, {"account", s.id}});
  }
  return fixture;
}

TEST(PermissionsTest, CanUploadChecksProjectAndAccount) {
  ApiSim api(accountsFixture());
  const std::string reachOut = "Can not upload to a locked account. Please reach out to " + std::string(SupportEmail());
  struct Case {
    size_t user;
    std::string folder;
    int64_t files, bytes;
    std::string error;  // "" when allowed
  };
  // The two limits treat their boundary differently. With 95 of 100 files used, 5 more reach
  // exactly 100 and pass, but with 400 of 1000 bytes used, 600 more reach exactly 1000 and are
  // refused, so 599 is the most allowed. When both are exceeded the file count is reported. The
  // unpaid account is also locked and gets the unpaid text, and the enterprise plan passes
  // although its counts are already at or over its limits.
  const std::vector<Case> cases = {
      {0, "limits-folder", 5, 599, ""},
      {0, "limits-folder", 6, 1, "The file count exceeds the account's total file limit"},
      {0, "limits-folder", 1, 600, "The total size of the upload exceeds the account's total storage limit"},
      {0, "limits-folder", 6, 600, "The file count exceeds the account's total file limit"},
      {1, "unpaid-folder", 1, 1, "Unpaid account 'Acct unpaid'. " + reachOut},
      {2, "locked-folder", 1, 1, "'Acct locked' account is locked. " + reachOut},
      {3, "enterprise-folder", 1000, 1 << 30, ""},
      {4, "archived-folder", 1, 1, "Can not upload assets to an archived project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.files) + " files " + std::to_string(c.bytes) + " bytes");
    api.UseUser(c.user);
    EXPECT_EQ(core::ErrText(CanUpload(ApiSim::Rest(), c.folder, c.files, c.bytes, api.Client())), c.error);
  }

  // A folder the service does not know: the project cannot be fetched.
  api.UseUser(0);
  // Only the start is compared, because the client's description of the 404 reply goes on after
  // the path.
  const std::string missing = core::ErrText(CanUpload(ApiSim::Rest(), "nope", 1, 1, api.Client()));
  EXPECT_TRUE(missing.starts_with("Can not check upload permissions. Failed to fetch project data. Please try "
                                  "again.\n[404] /v2/assets/nope"))
      << missing;
  // An account that cannot be read.
  api.Fault("rest.account", {{{"status", 200}, {"body", "not json"}}});
  // User 0 is still selected and its project is found, so the failure moves one step on and the
  // text names account data instead of project data.
  EXPECT_EQ(core::ErrText(CanUpload(ApiSim::Rest(), "limits-folder", 1, 1, api.Client())),
            "Can not check upload permissions. Failed to fetch account data. Please try again.\n"
            "reading an account: the reply is not JSON");
}

TEST(PermissionsTest, AccountsOfVersion4AreNotChecked) {
  ApiSim api(apitest::OneAccount(4, json::array()));
  EXPECT_EQ(CanUpload(ApiSim::GraphQl(), "root", 1'000'000, int64_t{1} << 50, api.Client()), nullptr);
  // A null error alone could also mean that the checks ran and passed. Zero requests on these five
  // routes shows that they never started.
  EXPECT_EQ(api.Count("rest.asset") + api.Count("rest.project") + api.Count("rest.team") + api.Count("rest.account") +
                api.Count("graphql"),
            0);
}

}  // namespace
}  // namespace quenta::api
