// The notice record's JSON form.
#include "ipc/message.h"

#include <gtest/gtest.h>

#include "core/json_util.h"

namespace quenta::ipc {
namespace {

TEST(MessageTest, JSONKeepsOrderAndLeavesOutAZeroCode) {
  // The raw literal keeps its backslashes, so both angle brackets must come out as six-character
  // escapes.
  EXPECT_EQ(core::DumpJSON(ToJSON(New(MessageTypeError, "Upload failed", "disk <full>", CodeUploadFailed))),
            R"({"type":"error","title":"Upload failed","message":"disk \u003cfull\u003e","code":700})");
  // Only the zero code is left out: the empty message still has its key.
  EXPECT_EQ(core::DumpJSON(ToJSON(New(MessageTypeSettingsError, "t", "", 0))),
            R"({"type":"settingsError","title":"t","message":""})");
}

}  // namespace
}  // namespace quenta::ipc
