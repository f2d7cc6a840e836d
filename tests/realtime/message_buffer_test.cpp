// The messages kept while the realtime connection is down: joins and
// leaves in their order, one progress push per topic and asset (the
// latest, after the joins before it), and the bound.
#include "realtime/message_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenta::realtime {
namespace {

using nlohmann::json;

// Sets only topic, event and payload; the references keep their defaults, as the expected texts do
// not show them.
Message message(const std::string& topic, std::string_view event, json payload) {
  Message m;
  m.Topic = topic;
  m.Event = std::string(event);
  m.Payload = std::move(payload);
  return m;
}
Message join(const std::string& topic) { return message(topic, kJoinEvent, json::object()); }
Message leave(const std::string& topic) { return message(topic, kLeaveEvent, json::object()); }
// A progress push as the client wraps it.
Message progress(const std::string& topic, const std::string& asset, int64_t bytes) {
  json data = {{"sent_bytes", bytes}};
  // An empty asset leaves the key out altogether, which gives a push that names no asset.
  if (!asset.empty()) data["asset_id"] = asset;
  return message(topic, kUploadProgressClientEvent,
                 {{"type", kUploadProgressClientEvent}, {"connection_id", "c"}, {"data", data}});
}

// "event topic [asset bytes]" per message, oldest first.
std::vector<std::string> shapes(std::vector<Message> messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    std::string s = m.Event + " " + m.Topic;
    if (m.Event == kUploadProgressClientEvent) {
      const json& data = m.Payload["data"];
      // "-" stands for a missing asset_id, so pushes without an asset stay visible in the expected
      // lists.
      s += " " + data.value("asset_id", std::string("-")) + " " + std::to_string(data["sent_bytes"].get<int64_t>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(MessageBufferTest, KeepsOrderAndTheLatestProgressPerAsset) {
  struct Case {
    const char* name;
    std::vector<Message> added;
    std::vector<std::string> kept;
  };
  // A newer push does not take the place of the older one: the old one is removed and the new one
  // goes to the end. In the first case "a 1" vanishes and "a 2" lands behind the second join; in
  // the second case t2's push, never replaced, moves to the front.
  const std::vector<Case> cases = {
      {"joins and leaves in order, the latest push after the join it needs",
       {join("t1"), progress("t1", "a", 1), leave("t1"), join("t1"), progress("t1", "a", 2)},
       {"phx_join t1", "phx_leave t1", "phx_join t1", "UploadProgressClient t1 a 2"}},
      {"one push per topic and asset",
       {progress("t1", "a", 1), progress("t1", "b", 1), progress("t2", "a", 1), progress("t1", "a", 2),
        progress("t1", "b", 2)},
       {"UploadProgressClient t2 a 1", "UploadProgressClient t1 a 2", "UploadProgressClient t1 b 2"}},
      {"pushes naming no asset are all kept",
       {progress("t1", "", 1), progress("t1", "", 2)},
       {"UploadProgressClient t1 - 1", "UploadProgressClient t1 - 2"}},
  };
  for (const Case& c : cases) {
    // A new buffer per case, so nothing kept by one case can reach the next.
    messageBuffer buffer;
    for (const Message& m : c.added) buffer.add(m);
    EXPECT_EQ(shapes(buffer.take()), c.kept) << c.name;
    // take() must also empty the buffer, otherwise the same messages would go out again after the
    // next reconnect.
    EXPECT_EQ(buffer.size(), 0u) << c.name;
  }
}

TEST(MessageBufferTest, BoundDropsTheOldestPushesFirst) {
  messageBuffer buffer;
  buffer.add(join("t1"));
  const std::size_t pushes = messageBuffer::kMaxMessages + 500;
  // Each push names a different asset, so none replaces another and only the bound can remove
  // them.
  for (std::size_t i = 0; i < pushes; ++i) buffer.add(progress("t1", "asset-" + std::to_string(i), 7));
  buffer.add(leave("t1"));
  const std::vector<std::string> kept = shapes(buffer.take());
  ASSERT_EQ(kept.size(), messageBuffer::kMaxMessages);
  EXPECT_EQ(kept.front(), "phx_join t1");
  // With the join and the leave, kMaxMessages + 502 messages were added, so 502 have to go. All of
  // them are pushes, asset-0 to asset-501, which makes asset-502 the first one left: pushes -
  // kMaxMessages + 2 = 500 + 2.
  EXPECT_EQ(kept[1], "UploadProgressClient t1 asset-" + std::to_string(pushes - messageBuffer::kMaxMessages + 2) + " 7");
  EXPECT_EQ(kept[kept.size() - 2], "UploadProgressClient t1 asset-" + std::to_string(pushes - 1) + " 7");
  // The join and the leave both survive, although the join is the oldest message of all.
  EXPECT_EQ(kept.back(), "phx_leave t1");

  // Nothing but joins and leaves: the oldest go.
  for (std::size_t i = 0; i < messageBuffer::kMaxMessages + 3; ++i) buffer.add(join("t" + std::to_string(i)));
  // Three joins more than fit were added, t0 onwards, to the buffer emptied by the take() above.
  // t0, t1 and t2 are dropped, so t3 comes first.
  const std::vector<std::string> joins = shapes(buffer.take());
  ASSERT_EQ(joins.size(), messageBuffer::kMaxMessages);
  EXPECT_EQ(joins.front(), "phx_join t3");
}

}  // namespace
}  // namespace quenta::realtime
