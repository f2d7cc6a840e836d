// Encoding and decoding of protocol messages.
#include "realtime/message.h"

#include <array>
#include <limits>
#include <utility>

#include "core/format.h"
#include "core/json_scan.h"

namespace quenta::realtime {

namespace {

namespace js = core::json;

// Converts between the Message record and its JSON array text, in both directions. Decoding first
// cuts the text into five raw slices, then reads the references and strings from theirs and copies
// the fifth out unparsed, to be read later and on demand by DecodeReply. The slices are views into
// the input, so that text must stay alive until decoding ends. The first decoding failure is
// passed up unchanged, and the caller then gets an error instead of a half-filled Message.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// The five raw elements of the array that text holds.
core::Result<std::array<std::string_view, 5>> splitArray(std::string_view text) {
  std::array<std::string_view, 5> out;
  std::size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '[') return core::Errorf("message is not a JSON array");
  ++pos;
  std::size_t count = 0;
  pos = skipSpace(text, pos);
  // An empty array skips the loop, which expects a value first, and fails at the count check with
  // 0 elements.
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      auto [end, err] = js::ScanValue(text, pos);
      if (err) return err;
      // After a comma pos may stand on white space, which the slice leaves out: in "[1, 7" the
      // second element has pos 3 and start 4.
      const std::size_t start = skipSpace(text, pos);
      // Elements past the fifth are scanned and counted but not stored, so the error can give the
      // real number without writing beyond out.
      if (count < out.size()) out[count] = text.substr(start, end - start);
      ++count;
      pos = skipSpace(text, end);
      if (pos >= text.size()) return core::Errorf("unexpected end of JSON input");
      if (text[pos] == ']') {
        ++pos;
        break;
      }
      if (text[pos] != ',') return core::Errorf("invalid character %q after array element", std::string(1, text[pos]));
      ++pos;
    }
  }
  if (skipSpace(text, pos) != text.size()) return core::Errorf("invalid data after the message array");
  if (count != out.size()) return core::Errorf("message array has %d elements, want 5", count);
  return out;
}

core::Result<int64_t> readRef(std::string_view raw, std::string_view what) {
  if (js::KindOf(raw) == js::Kind::Null) return int64_t{0};
  if (js::KindOf(raw) == js::Kind::Number) {
    const bool negative = raw.starts_with('-');
    auto [magnitude, err] = js::ParseUint64(negative ? raw.substr(1) : raw);
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Limiting the magnitude to the int64_t maximum keeps the cast and the negation from
    // overflowing. "-1" has magnitude 1 and gives -1, while -9223372036854775808 is refused, its
    // magnitude being one too large. A failed parse falls through to the same error.
    if (!err && magnitude <= kMax) return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  return core::Errorf("%s %s is not an integer", what, std::string(raw));
}

core::Result<std::string> readText(std::string_view raw, std::string_view what) {
  if (js::KindOf(raw) != js::Kind::String) return core::Errorf("%s is not a string", what);
  return js::DecodeString(raw);
}

}  // namespace

std::string Message::String() const {
  return core::Sprintf("{%s | ref: %d | joinRef: %d | topic: %s | raw: %s}", Event, Ref, JoinRef, Topic, RawPayload);
}

std::string EncodeMessage(const Message& message) {
  nlohmann::json array = {message.JoinRef, message.Ref, message.Topic, message.Event, message.Payload};
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw. The
  // -1 keeps the text on one line.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<Message> DecodeMessage(std::string_view text) {
  auto [parts, err] = splitArray(text);
  if (err) return err;
  auto joinRef = readRef(parts[0], "join reference");
  if (joinRef.err) return joinRef.err;
  auto ref = readRef(parts[1], "reference");
  if (ref.err) return ref.err;
  auto topic = readText(parts[2], "topic");
  if (topic.err) return topic.err;
  auto event = readText(parts[3], "event");
  if (event.err) return event.err;
  Message m;
  m.JoinRef = joinRef.value;
  m.Ref = ref.value;
  m.Topic = std::move(topic.value);
  m.Event = std::move(event.value);
  m.RawPayload = std::string(parts[4]);
  return m;
}

core::Result<Reply> DecodeReply(const Message& message) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // takes the error return below.
  const nlohmann::json payload = nlohmann::json::parse(message.RawPayload, nullptr, false);
  if (!payload.is_object()) return core::Errorf("reply payload is not a JSON object: %s", message.RawPayload);
  const auto status = payload.find("status");
  if (status == payload.end() || !status->is_string()) return core::Errorf("reply has no status: %s", message.RawPayload);
  // A reply without "response" keeps this empty object, whereas an explicit null replaces it.
  Reply reply{status->get<std::string>(), nlohmann::json::object()};
  if (const auto response = payload.find("response"); response != payload.end()) reply.Response = *response;
  return reply;
}

}  // namespace quenta::realtime
