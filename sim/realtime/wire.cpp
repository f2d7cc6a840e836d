// Reading and writing channel protocol messages.
#include "realtime/wire.h"

namespace sim::realtime {

using nlohmann::json;

namespace {

// Fractions and booleans are refused: 1 and "1" pass, 1.5 does not.
bool isRef(const json& v) { return v.is_null() || v.is_number_integer() || v.is_string(); }

}  // namespace

std::optional<Frame> ParseFrame(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests first.
  json doc = json::parse(text, nullptr, false);
  // The payload's own kind is not checked.
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 5) return std::nullopt;
  if (!isRef(doc[0]) || !isRef(doc[1]) || !doc[2].is_string() || !doc[3].is_string()) return std::nullopt;
  return Frame{std::move(doc[0]), std::move(doc[1]), doc[2].get<std::string>(), doc[3].get<std::string>(),
               std::move(doc[4])};
}

std::string FormatFrame(const json& joinRef, const json& ref, const std::string& topic, const std::string& event,
                        const json& payload) {
  const json frame = json::array({joinRef, ref, topic, event, payload});
  // An indent of -1 writes one compact line. The default error handling would throw on invalid
  // UTF-8, whereas replace puts in the replacement character.
  return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

json OkReply(json response) { return json{{"status", "ok"}, {"response", std::move(response)}}; }

// "unauthorized" gives {"status": "error", "response": {"reason": "unauthorized"}}.
json ErrorReply(const std::string& reason) {
  return json{{"status", "error"}, {"response", {{"reason", reason}}}};
}

}  // namespace sim::realtime
