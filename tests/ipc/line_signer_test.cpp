// The sending side: lines it signs pass the checker, sequence numbers count
// up, and invalid data is refused before anything is signed.
#include "ipc/line_signer.h"

#include <gtest/gtest.h>

#include "ipc/auth_reader.h"

namespace quenta::ipc {
namespace {

TEST(LineSignerTest, SignedLinesPassTheCheckerInOrder) {
  AuthKey key = GenerateAuthKey();
  LineSigner signer(key);
  LineAuthenticator auth(key);
  for (const char* data : {R"({"a": [1, 2]})", "\"\"", "null"}) {
    auto [line, err] = signer.Sign("download-assets", data);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(auth.transformLine(line).err, nullptr) << line;
  }
  // A type that is not valid UTF-8 is signed as the checker will decode it.
  EXPECT_EQ(auth.transformLine(signer.Sign("bad\xFFtype", "{}").value).value,
            "{\"type\":\"bad\xEF\xBF\xBDtype\",\"data\":{}}\n");
  auto noData = signer.Sign("wakeup", std::nullopt).value;
  EXPECT_EQ(noData.find("\"data\""), std::string::npos);
  EXPECT_EQ(auth.transformLine(noData).value, "{\"type\":\"wakeup\",\"data\":null}\n");
  EXPECT_EQ(auth.lastSeq(), 5u);
  EXPECT_EQ(signer.nextSeq(), 6u);
}

TEST(LineSignerTest, AnotherKeyIsRejected) {
  LineSigner signer(GenerateAuthKey());
  LineAuthenticator auth(GenerateAuthKey());
  EXPECT_EQ(core::ErrText(auth.transformLine(signer.Sign("wakeup", "{}").value).err), "bad mac");
}

TEST(LineSignerTest, InvalidDataIsRefusedAndDoesNotUseASequenceNumber) {
  LineSigner signer(GenerateAuthKey());
  EXPECT_NE(signer.Sign("x", "{oops").err, nullptr);
  EXPECT_NE(signer.Sign("x", "").err, nullptr);
  EXPECT_EQ(signer.nextSeq(), 1u);
}

}  // namespace
}  // namespace quenta::ipc
