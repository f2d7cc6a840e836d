// The "upload-paths" request read in process: its members and the job name
// the handler chooses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/upload.h"
#include "core/error.h"

namespace quenta::commands {
namespace {

// The four rows cover the order of choice: a given JobName wins even with a path present, one path
// gives its last element, and two paths give the fixed batch name.
TEST(UploadRequestTest, TheJobIsNamedByItsNameItsOnlyPathOrAsABatch) {
  struct Case {
    std::string jobName;
    std::vector<std::string> paths;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"Dailies", {"/media/Trip"}, "Dailies"},
           {"", {"/media/Trip"}, "Trip"},
           {"", {"/media/Trip/"}, "Trip"},  // a trailing separator names the same folder
           {"", {"/media/a.mov", "/media/b.mov"}, "Upload Batch"},
       }) {
    UploadPaths request;
    request.JobName = c.jobName;
    request.Paths = c.paths;
    // The failure message uses the first path, so each row needs at least one.
    EXPECT_EQ(CreateUploadJobName(request), c.want) << c.paths[0];
  }
}

TEST(UploadRequestTest, MembersAreReadAndAWrongTypeIsNamed) {
  UploadPaths request;
  // A null error means success. The assertion ends the test on failure, before half-read members
  // are compared.
  ASSERT_EQ(ReadUploadPaths(nlohmann::json::parse(R"({"jobId":"j","folderAssetId":"f","accountVersion":4,
      "paths":["/a","/b"],"allowedRoots":["/"]})"), request), nullptr);
  EXPECT_EQ(request.JobID, "j");
  EXPECT_EQ(request.FolderID, "f");
  EXPECT_EQ(request.AccountVersion, 4);
  EXPECT_EQ(request.Paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(request.AllowedRoots, (std::vector<std::string>{"/"}));

  UploadPaths bad;
  // A lone string stands where a list of strings is expected.
  const core::Err err = ReadUploadPaths(nlohmann::json::parse(R"({"paths":"/a"})"), bad);
  ASSERT_NE(err, nullptr);
  // Only the quoted member name is looked for, so the rest of the message may change freely.
  EXPECT_NE(core::ErrText(err).find("\"paths\""), std::string::npos) << core::ErrText(err);
}

}  // namespace
}  // namespace quenta::commands
