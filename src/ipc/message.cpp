// Building notices and their JSON form.
#include "ipc/message.h"

namespace quenta::ipc {

// Fills a notice from moved-in strings and renders it as JSON; ordered_json keeps keys in
// insertion order, so the sequence of assignments in ToJSON fixes the output.
struct Message New(MessageType type, std::string title, std::string message, int code) {
  struct Message m;
  m.Type = std::move(type);
  m.Title = std::move(title);
  m.Message = std::move(message);
  m.Code = code;
  return m;
}

nlohmann::ordered_json ToJSON(const struct Message& m) {
  nlohmann::ordered_json j;
  j["type"] = m.Type;
  j["title"] = m.Title;
  j["message"] = m.Message;
  if (m.Code != 0) j["code"] = m.Code;
  return j;
}

}  // namespace quenta::ipc
