// messageBuffer: replacing a progress push by its successor and keeping the
// buffer within its bound.
#include "realtime/message_buffer.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "core/diag_log.h"

namespace quenta::realtime {

namespace {

bool isProgress(const Message& m) { return m.Event == kUploadProgressClientEvent; }

// The asset a progress push reports on ({"data": {"asset_id": ...}} as the
// client wraps it); empty when it names none.
std::string assetOf(const Message& m) {
  if (!m.Payload.is_object()) return "";
  auto data = m.Payload.find("data");
  if (data == m.Payload.end() || !data->is_object()) return "";
  auto it = data->find("asset_id");
  return it != data->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void messageBuffer::add(Message message) {
  if (isProgress(message)) {
    // The newer push goes to the end: after every join it may depend on.
    const std::string asset = assetOf(message);
    if (!asset.empty()) {
      std::erase_if(messages_, [&](const Message& m) {
        return isProgress(m) && m.Topic == message.Topic && assetOf(m) == asset;
      });
    }
  }
  messages_.push_back(std::move(message));
  if (messages_.size() <= kMaxMessages) return;
  auto oldest = std::find_if(messages_.begin(), messages_.end(), isProgress);
  if (oldest == messages_.end()) {
    oldest = messages_.begin();
    core::Logf("[socket] %d messages kept for the next connection; dropping %s", messages_.size(), oldest->String());
  }
  messages_.erase(oldest);
}

std::vector<Message> messageBuffer::take() {
  std::vector<Message> out(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
  messages_.clear();
  return out;
}

}  // namespace quenta::realtime
