// The wire form of protocol messages: what goes out, what is read back and
// what is refused, the log text of a message, and reply payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realtime/message.h"

namespace quenta::realtime {
namespace {

using nlohmann::json;

// A joinRef that was never set goes out as 0 and a payload that was never set as null, as the
// heartbeat shows; it fills in neither. The array has five elements in every case.
TEST(MessageTest, EncodesTheFiveElements) {
  Message join;
  join.JoinRef = 1;
  join.Ref = 1;
  join.Topic = "projects:p-1";
  join.Event = "phx_join";
  join.Payload = json::object();
  EXPECT_EQ(EncodeMessage(join), R"([1,1,"projects:p-1","phx_join",{}])");

  Message beat;
  beat.Ref = -1;
  beat.Topic = "phoenix";
  beat.Event = "heartbeat";
  EXPECT_EQ(EncodeMessage(beat), R"([0,-1,"phoenix","heartbeat",null])");
}

TEST(MessageTest, DecodesReferencesAndKeepsThePayloadRaw) {
  struct Case {
    std::string text;
    int64_t joinRef, ref;
    std::string topic, event, raw;
  };
  const std::vector<Case> cases = {
      {R"([null,null,"projects:a","AssetUpdated",{"data": {"id": "x"}}])", 0, 0, "projects:a", "AssetUpdated",
       R"({"data": {"id": "x"}})"},
      {R"( [ 3 , 12 , "t" , "phx_reply" , {"status":"ok","response":{}} ] )", 3, 12, "t", "phx_reply",
       R"({"status":"ok","response":{}})"},
      {R"([0,-1,"phoenix","phx_reply",null])", 0, -1, "phoenix", "phx_reply", "null"},
      {R"([9223372036854775807,1,"t\u00e9","e\n",[1,2]])", INT64_MAX, 1, "t\xc3\xa9", "e\n", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [m, err] = DecodeMessage(c.text);
    // Stops the whole test, not just this case, because the fields mean nothing after an error.
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(m.JoinRef, c.joinRef);
    EXPECT_EQ(m.Ref, c.ref);
    EXPECT_EQ(m.Topic, c.topic);
    EXPECT_EQ(m.Event, c.event);
    EXPECT_EQ(m.RawPayload, c.raw);
  }
}

TEST(MessageTest, RefusesWhatIsNotAMessage) {
  // Each entry breaks one rule of the form: exactly five elements, integer or null references
  // within int64_t, text for topic and event, a complete payload and nothing after the array.
  // 9223372036854775808 is one more than INT64_MAX.
  const std::vector<std::string> bad = {
      "",
      "{}",
      R"("text")",
      "[]",
      R"([1,1,"t","e"])",                // four elements
      R"([1,1,"t","e",{},6])",           // six
      R"(["1",1,"t","e",{}])",           // reference as text
      R"([1,1.5,"t","e",{}])",           // not an integer
      R"([1,9223372036854775808,"t","e",{}])",  // too large
      R"([1,1,2,"e",{}])",               // topic not a string
      R"([1,1,"t",null,{}])",            // event not a string
      R"([1,1,"t","e",{])",              // broken payload
      R"([1,1,"t","e",{}] x)",           // trailing data
      std::string(20000, '[') + std::string(20000, ']'),  // nested too deep to scan
  };
  for (const std::string& text : bad) {
    // The nested entry is 40000 characters long, so the trace shows only the first 60.
    SCOPED_TRACE(text.substr(0, 60));
    auto [m, err] = DecodeMessage(text);
    EXPECT_NE(err, nullptr);
  }
}

TEST(MessageTest, LogTextNamesEveryPart) {
  auto [m, err] = DecodeMessage(R"([2,5,"projects:a","phx_reply",{"status":"ok"}])");
  ASSERT_EQ(err, nullptr);
  // The text gives ref before joinRef, the reverse of the wire, where [2,5,...] means joinRef 2
  // and ref 5.
  EXPECT_EQ(m.String(), R"({phx_reply | ref: 5 | joinRef: 2 | topic: projects:a | raw: {"status":"ok"}})");
}

TEST(MessageTest, ReplyPayloads) {
  struct Case {
    std::string raw;
    bool ok;
    std::string status;
    json response;
  };
  // The status is required and must be text. The response may be missing and then reads as an
  // empty object. In the refused rows the last two columns are only fillers.
  const std::vector<Case> cases = {
      {R"({"status":"ok","response":{}})", true, "ok", json::object()},
      {R"({"status":"error","response":{"reason":"unauthorized"}})", true, "error", {{"reason", "unauthorized"}}},
      {R"({"status":"ok"})", true, "ok", json::object()},
      {R"({"response":{}})", false, "", nullptr},
      {R"({"status":1})", false, "", nullptr},
      {"null", false, "", nullptr},
      {"{", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The reply is read from RawPayload alone; the other fields stay at their defaults.
    Message m;
    m.RawPayload = c.raw;
    auto [reply, err] = DecodeReply(m);
    EXPECT_EQ(err == nullptr, c.ok) << core::ErrText(err);
    // A refused payload has no reply to compare.
    if (!c.ok) continue;
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Response, c.response);
  }
}

}  // namespace
}  // namespace quenta::realtime
