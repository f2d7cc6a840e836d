// The messages of the realtime channel protocol (version 2.0.0): the message
// record, its wire form (a JSON array of join reference, reference, topic,
// event and payload), reply payloads, the reserved topic and events, and the
// connection and channel states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenta::realtime {

inline constexpr std::string_view kPhoenixTopic = "phoenix";
inline constexpr std::string_view kHeartbeatEvent = "heartbeat";
inline constexpr std::string_view kJoinEvent = "phx_join";
inline constexpr std::string_view kLeaveEvent = "phx_leave";
inline constexpr std::string_view kReplyEvent = "phx_reply";
inline constexpr std::string_view kErrorEvent = "phx_error";
inline constexpr std::string_view kCloseEvent = "phx_close";
// The worker's own progress events; the server sends them back to every
// member of the topic, the sender included.
inline constexpr std::string_view kUploadProgressClientEvent = "UploadProgressClient";

enum class socketState { CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
enum class channelState { JOINING = 1, JOINED = 2, CLOSED_CHAN = 3, ERROR = 4 };

struct Message {
  int64_t Ref = 0;      // unique per client; -1 for heartbeats
  int64_t JoinRef = 0;  // set on joins only (0 otherwise)
  std::string Topic;
  std::string Event;
  nlohmann::json Payload;  // outgoing; null when absent
  std::string RawPayload;  // incoming, undecoded JSON text

  // "{event | ref: 1 | joinRef: 1 | topic: t | raw: {...}}", for logs.
  std::string String() const;
};

// [joinRef, ref, "topic", "event", payload] with Payload encoded.
std::string EncodeMessage(const Message& message);

// Reads an incoming message: exactly five elements, integer or null
// references (null reads as 0), string topic and event; the payload is kept
// raw. Anything else is an error naming what is wrong.
core::Result<Message> DecodeMessage(std::string_view text);

// A reply's payload: {"status": "ok" | "error", "response": {...}}.
struct Reply {
  std::string Status;
  nlohmann::json Response;
};
core::Result<Reply> DecodeReply(const Message& message);

}  // namespace quenta::realtime
