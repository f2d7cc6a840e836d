// Session lines: the commands they make, the help they ask for, and the
// errors of wrong lines, which say what the line should look like.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "tools/quenta/commands.h"

namespace quenta::driver {
namespace {

using nlohmann::json;

TEST(SessionLineTest, LinesMakeTheWorkersCommands) {
  // Each data value is the whole payload expected. In "throttle 8 0" the 8 turns the download
  // throttle on, while the 0 turns the upload throttle off and is still sent as its bandwidth. Two
  // bare strings, as in the cancel case, make a JSON array, while a list of key and value pairs
  // makes an object.
  const struct {
    const char* line;
    const char* type;
    json data;
  } cases[] = {
      {"pause a upload", "pause-resume-upload-job",
       {{"responseEvent", "pause-reply"}, {"data", {{"jobId", "a"}, {"action", "pause"}}}}},
      {"resume a", "pause-resume-download-job",
       {{"responseEvent", "resume-reply"}, {"data", {{"jobId", "a"}, {"action", "resume"}}}}},
      {"cancel upload a b", "cancel-upload-jobs", {"a", "b"}},
      {"throttle 8 0", "set-transfer-bandwidth",
       {{"throttle-download", true}, {"download-bandwidth", 8}, {"throttle-upload", false}, {"upload-bandwidth", 0}}},
      {"reorder upload a after b", "job-reorder", {{"jobId", "a"}, {"transferType", "upload"}, {"prevJobId", "b"}}},
      {"conflict skip", "update-conflict-setting", "skip"},
      {"send test-add-jobs {\"ids\": [\"a b\"]}", "test-add-jobs", {{"ids", {"a b"}}}},
      {"download --job d1 --resolution h264_360 \"/tmp/My Trip\" a1 a2", "download-assets",
       {{"responseEvent", "download-reply"},
        {"data",
         {{"jobId", "d1"}, {"jobName", "d1"}, {"proxy", "h264_360"}, {"destination", "/tmp/My Trip"},
          {"assetIds", {"a1", "a2"}}}}}},
  };
  for (const auto& c : cases) {
    // Names the session line in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.line);
    auto [command, err] = ParseCommand(c.line);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(command.type, c.type);
    // Objects compare by content, so the order of keys in the table does not matter.
    EXPECT_EQ(command.data, c.data) << command.data.dump();
  }
}

TEST(SessionLineTest, WrongLinesSayWhatTheyShouldLookLike) {
  // Most lines break one rule each. "upload /tmp" names a path that exists, so that the missing
  // --folder is what gets reported, not the path.
  const struct {
    const char* line;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"bogus", "unknown command \"bogus\""},
      {"throttle 8", "usage: throttle DOWNLOAD UPLOAD"},
      {"throttle 8 -2", "throttle"},
      {"reorder a beside b", "usage: reorder [upload] JOB before|after OTHER"},
      {"conflict sometimes", "conflict"},
      {"download /tmp/out", "name an ASSET or a --link"},
      {"download", "DEST is required"},
      {"upload /no/such/path --folder f", "Path does not exist"},
      {"upload /tmp", "--folder is required"},
      {"download /tmp/out a --fast", "--fast"},
      {"send x {not json", "the data is not JSON"},
      {"wait message =x", "usage: wait EVENT [KEY=VALUE]"},
      {"pause \"a", "unclosed \" quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [command, err] = ParseCommand(c.line);
    // Fatal, so that a line which parses after all ends the test before the error's text is
    // examined.
    ASSERT_NE(err, nullptr);
    // Only a part has to match, so the wording around it may change without breaking the case.
    EXPECT_NE(core::ErrText(err).find(c.error), std::string::npos) << core::ErrText(err);
  }
}

TEST(SessionLineTest, HelpAndQuitAndCommentsStartNothing) {
  auto [help, helpErr] = ParseCommand("upload --help");
  // Asking for help is not an error: the text comes back in help, and the empty type shows that
  // there is no command to send.
  ASSERT_EQ(helpErr, nullptr);
  EXPECT_TRUE(help.type.empty());
  EXPECT_NE(help.help.find("--allowed-root"), std::string::npos) << help.help;
  for (const char* line : {"", "   ", "# a note", "quit"}) {
    auto [command, err] = ParseCommand(line);
    ASSERT_EQ(err, nullptr) << line;
    EXPECT_TRUE(command.type.empty()) << line;
    // Quit must be set for "quit" and unset for the blank and comment lines. The std::string makes
    // this a comparison of text, not of pointers.
    EXPECT_EQ(command.quit, std::string(line) == "quit") << line;
  }
}

}  // namespace
}  // namespace quenta::driver
