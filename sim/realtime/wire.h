// One message of the channel protocol: a JSON array of five elements, join
// reference, reference, topic, event and payload. References are integers,
// texts or null, and go back to the client as they came.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim::realtime {

struct Frame {
  nlohmann::json joinRef;  // null, an integer or a text
  nlohmann::json ref;      // null, an integer or a text
  std::string topic;
  std::string event;
  nlohmann::json payload;
};

// Reads one message; nullopt when it is not a five-element array with
// references of those kinds and a text topic and event.
std::optional<Frame> ParseFrame(const std::string& text);

// Writes one message. Texts that are not UTF-8 are repaired, never thrown on.
std::string FormatFrame(const nlohmann::json& joinRef, const nlohmann::json& ref, const std::string& topic,
                        const std::string& event, const nlohmann::json& payload);

// The payloads of replies: {"status": "ok"|"error", "response": ...}.
nlohmann::json OkReply(nlohmann::json response = nlohmann::json::object());
nlohmann::json ErrorReply(const std::string& reason);

}  // namespace sim::realtime
