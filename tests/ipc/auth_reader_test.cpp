// Checking signed lines: known-answer codes, every rejection, sequence rules,
// canonical bodies, and the reading task that forwards accepted lines.
#include "ipc/auth_reader.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/diag_log.h"
#include "ipc/line_signer.h"
#include "support/streams.h"

namespace quenta::ipc {
namespace {

// Key bytes 1..32. The codes below were computed with an independent
// HMAC-SHA-256 implementation over "v1\n" and the body shown beside them.
AuthKey testKey() {
  // Passes signed lines to a LineAuthenticator, first one at a time and then as a stream behind
  // NewAuthenticatedReader. An accepted line comes out rebuilt from its type and data alone and
  // raises the last sequence number; a rejected one gives an error text, no output, and leaves
  // that number as it was. The lines are known answers or come from a LineSigner with the same
  // key, so both sides must build the same canonical body.
  AuthKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i + 1);
  return k;
}

struct KnownAnswer {
  std::string line;       // as sent
  std::string body;       // the canonical body it signs
  std::string forwarded;  // what the reader passes on
};

// The last row's number is 2^64-1, the largest a uint64 holds, which a detour through double would
// change. Its type shows the encoding rules: U+00E9 becomes raw UTF-8, while U+2028 and the line
// feed stay escaped.
const std::vector<KnownAnswer> kKnownAnswers = {
    // White space in data is not signed; the code is over the compact form.
    {R"({"type":"wakeup","data": { "a" : [1, "x y"] },"seq":7,"mac":"FFAt6T1Rw+JfFP4kv2ieM0g6659SI67wK56zLjNyjoQ="})",
     R"({"type":"wakeup","data":{"a":[1,"x y"]},"seq":7})", "{\"type\":\"wakeup\",\"data\":{\"a\":[1,\"x y\"]}}\n"},
    // Absent data is signed as null; < stays as it is.
    {R"({"type":"a<b","seq":1,"mac":"CAmGu59m64cfPBEDydiOXSj5U+lJJo/piFTZNlXZzXs="})",
     R"({"type":"a<b","data":null,"seq":1})", "{\"type\":\"a<b\",\"data\":null}\n"},
    // Escapes in the type are decoded, then re-encoded by the exact rules.
    {R"({"type":"\u00e9\u2028\n","data":"s","seq":18446744073709551615,"mac":"x1l7PhRDf9STuFnckAIx9a0vrMn/tCMGCdmmfNIsIOU="})",
     "{\"type\":\"\xC3\xA9\\u2028\\n\",\"data\":\"s\",\"seq\":18446744073709551615}",
     "{\"type\":\"\xC3\xA9\\u2028\\n\",\"data\":\"s\"}\n"},
};

TEST(TransformLineTest, AcceptsKnownAnswerLines) {
  for (const auto& ka : kKnownAnswers) {
    auto env = parseEnvelope(ka.line);
    ASSERT_EQ(env.err, nullptr) << ka.line;
    EXPECT_EQ(marshalMacBody(env.value.Type, env.value.Data, env.value.Seq), ka.body);
    // Each row needs a new authenticator: the numbers run 7, 1, 2^64-1, and after 7 the 1 would be
    // refused as out of order.
    LineAuthenticator auth(testKey());
    // The CR LF is dropped before parsing, and the forwarded line ends in a single LF.
    auto [out, err] = auth.transformLine(ka.line + "\r\n");
    ASSERT_EQ(err, nullptr) << ka.line;
    EXPECT_EQ(out, ka.forwarded);
    EXPECT_EQ(auth.lastSeq(), env.value.Seq);
  }
}

struct RejectCase {
  std::string line;
  // Empty for a blank line, which is ignored without an error.
  std::string error;
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, DropsWithTheExactText) {
  LineAuthenticator auth(testKey());
  auto [out, err] = auth.transformLine(GetParam().line);
  EXPECT_EQ(core::ErrText(err), GetParam().error) << GetParam().line;
  EXPECT_EQ(out, "");
  EXPECT_EQ(auth.lastSeq(), 0u);
}

// The bytes C2 A0 are a no-break space, so that line counts as blank. Rows with a faulty type or
// number also carry the unusable code "x", yet expect the text about the type or number, so those
// checks come before the code is compared. 18446744073709551616 is 2^64, one more than fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectTest,
    testing::Values(
        RejectCase{"", ""}, RejectCase{" \t\r\n", ""}, RejectCase{"\xC2\xA0\n", ""},
        RejectCase{"not json", "invalid character 'o' in literal null (expecting 'u')"},
        RejectCase{R"({"type":"a","seq":1,"mac":"x"} {})", "invalid character '{' after top-level value"},
        RejectCase{R"(["type"])", "json: cannot unmarshal array into an object"},
        RejectCase{R"({"data":1,"seq":1,"mac":"x"})", "missing type"},
        RejectCase{R"({"type":"","seq":1,"mac":"x"})", "missing type"},
        RejectCase{R"({"type":null,"seq":1,"mac":"x"})", "missing type"},
        RejectCase{R"({"type":5,"seq":1,"mac":"x"})", "json: cannot unmarshal number into field type of type string"},
        RejectCase{R"({"type":"a","mac":"x"})", "missing or zero seq"},
        RejectCase{R"({"type":"a","seq":0,"mac":"x"})", "missing or zero seq"},
        RejectCase{R"({"type":"a","seq":-1,"mac":"x"})", "json: cannot unmarshal number -1 into field seq of type uint64"},
        RejectCase{R"({"type":"a","seq":1.5,"mac":"x"})", "json: cannot unmarshal number 1.5 into field seq of type uint64"},
        RejectCase{R"({"type":"a","seq":18446744073709551616,"mac":"x"})",
                   "json: cannot unmarshal number 18446744073709551616 into field seq of type uint64"},
        RejectCase{R"({"type":"a","seq":"1","mac":"x"})", "json: cannot unmarshal string into field seq of type uint64"},
        RejectCase{R"({"type":"a","seq":1})", "missing mac"},
        RejectCase{R"({"type":"a","seq":1,"mac":""})", "missing mac"},
        RejectCase{R"({"type":"a","seq":1,"mac":"AAAA"})", "bad mac"},
        // The right code without its "=" padding.
        RejectCase{R"({"type":"a<b","seq":1,"mac":"CAmGu59m64cfPBEDydiOXSj5U+lJJo/piFTZNlXZzXs"})", "bad mac"},
        // The right code for another sequence number.
        RejectCase{R"({"type":"a<b","seq":2,"mac":"CAmGu59m64cfPBEDydiOXSj5U+lJJo/piFTZNlXZzXs="})", "bad mac"}));

TEST(TransformLineTest, WithoutAKeyEveryLineFails) {
  LineAuthenticator auth({});
  EXPECT_EQ(core::ErrText(auth.transformLine(kKnownAnswers[0].line).err), "missing ipc mac key");
  EXPECT_EQ(auth.transformLine("  ").err, nullptr);  // blank lines are still ignored
}

TEST(TransformLineTest, SequenceNumbersOnlyMoveForwardOnAcceptance) {
  LineSigner signer(testKey());
  LineAuthenticator auth(testKey());
  // Returns the error text, empty on acceptance. A given mac replaces the signed one: 7 is the
  // length of the text from the quote before mac to the quote that opens its value.
  auto send = [&](uint64_t seq, std::string mac = "") {
    std::string line = signer.SignWithSeq("ping", "{}", seq).value;
    if (!mac.empty()) {
      auto at = line.find("\"mac\":\"") + 7;
      line.replace(at, line.find('"', at) - at, mac);
    }
    return core::ErrText(auth.transformLine(line).err);
  };
  EXPECT_EQ(send(5), "");
  EXPECT_EQ(send(5), "seq replay or out of order");
  EXPECT_EQ(send(9), "");  // gaps are allowed
  EXPECT_EQ(send(3), "seq replay or out of order");
  // The last number must stay 9 here. If it moved to 10 before the code was checked, the valid
  // line with 10 below would be refused as a replay.
  EXPECT_EQ(send(10, "AAAA"), "bad mac");
  EXPECT_EQ(auth.lastSeq(), 9u);
  EXPECT_EQ(send(10), "");  // the failed line did not use up 10
}

TEST(TransformLineTest, MemberNamesIgnoreCaseAndTheLastRepeatWins) {
  LineSigner signer(testKey());
  std::string signed_ = signer.SignWithSeq("wakeup", R"({"v":1})", 3).value;
  std::string mac = signed_.substr(signed_.find("\"mac\""));
  mac.pop_back();  // LF
  mac.pop_back();  // }
  // The code covers type wakeup, data {"v":1} and number 3, the last spelling of each member.
  // Taking an earlier repeat would build another body and end in "bad mac". The extra member is
  // neither signed nor forwarded.
  std::string line = R"({"TYPE":"other","Type":"wakeup","Data":{"v":2},"DATA":{"v":1},"Seq":1,"sEQ":3,"extra":[1],)" + mac + "}";
  LineAuthenticator auth(testKey());
  auto [out, err] = auth.transformLine(line);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(out, "{\"type\":\"wakeup\",\"data\":{\"v\":1}}\n");
}

TEST(TransformLineTest, EveryByteOfDataStringsIsSigned) {
  LineSigner signer(testKey());
  std::string line = signer.SignWithSeq("upload-paths", R"({"paths":["/a b/c.mov"]})", 1).value;
  LineAuthenticator spaced(testKey());
  std::string spacedLine = line;
  spacedLine.replace(spacedLine.find("{\"paths\""), 9, "{ \"paths\" :\t");
  EXPECT_EQ(spaced.transformLine(spacedLine).err, nullptr);
  for (std::size_t at = line.find("/a b"); at < line.find(".mov"); ++at) {
    std::string changed = line;
    // Each byte becomes x, or y where it already is x, so the line really changes while its JSON
    // stays valid and only the code can fail.
    changed[at] = changed[at] == 'x' ? 'y' : 'x';
    LineAuthenticator auth(testKey());
    EXPECT_EQ(core::ErrText(auth.transformLine(changed).err), "bad mac") << changed;
  }
}

// The reading task, fed from a fixed stream.
class AuthReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The reading task may log from another thread while the test looks at the list, hence the
    // lock on both sides.
    old_ = core::SetDiagSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      diag_.emplace_back(l);
    });
  }
  // The sink refers to this fixture, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { core::SetDiagSink(old_); }

  std::vector<std::string> diag() {
    std::lock_guard lock(mu_);
    return diag_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> diag_;  // guarded by mu_
  core::DiagSink old_;
};

TEST_F(AuthReaderTest, ForwardsAcceptedLinesAndLogsEachDropOnce) {
  LineSigner signer(testKey());
  std::string a = signer.Sign("one", "1").value;
  std::string replay = a;
  std::string b = signer.Sign("two", R"({"x":"y"})").value;
  b.pop_back();  // the last line has no LF
  // The first line is split after 10 bytes and must be joined again. It already ends in LF, so the
  // added text makes one empty line and one of spaces, both ignored without a log entry; only the
  // replay and the garbage are logged.
  auto input = std::make_shared<test::ChunkReader>(
      std::vector<std::string>{a.substr(0, 10), a.substr(10) + "\n   \n" + replay, "garbage\n", b}, core::ErrEOF);
  auto reader = NewAuthenticatedReader(input, testKey());
  core::Err end;
  auto lines = test::ReadAllLines(*reader, 7, &end);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"one\",\"data\":1}\n",
                                             "{\"type\":\"two\",\"data\":{\"x\":\"y\"}}\n"}));
  EXPECT_EQ(end, core::ErrEOF);
  auto logged = diag();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(" [ipcstdin] drop line: seq replay or out of order\n"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find(" [ipcstdin] drop line: invalid character 'g' looking for beginning of value\n"),
            std::string::npos)
      << logged[1];
}

TEST_F(AuthReaderTest, AReadFailureReachesTheConsumer) {
  LineSigner signer(testKey());
  core::Err broken = core::NewErr("read stdin: input/output error");
  auto input = std::make_shared<test::ChunkReader>(std::vector<std::string>{signer.Sign("one", "1").value}, broken);
  auto reader = NewAuthenticatedReader(input, testKey());
  core::Err end;
  EXPECT_EQ(test::ReadAllLines(*reader, 7, &end).size(), 1u);
  // The line before the failure is still delivered, and the error that ends the stream is the one
  // the input gave, not a plain end of input.
  EXPECT_EQ(end, broken);
}

}  // namespace
}  // namespace quenta::ipc
