// Routing of incoming messages and replies.
#include "realtime/routers.h"

#include <mutex>
#include <optional>
#include <utility>

namespace quenta::realtime {

// Delivers incoming messages in two stages: messageRouter picks the topic's receiver and acts by
// event, and replies go on to that topic's replyRouter, which finds the callback by reference.
// Both hold their lock only for the map work and call outward after releasing it, so a receiver or
// callback may subscribe or unsubscribe without deadlock. A callback must be registered before its
// reply arrives, or the reply is dropped.
void replyRouter::subscribe(int64_t ref, Callback callback) {
  std::unique_lock lock(mu_);
  replyCallbacks_[ref] = std::move(callback);
}

void replyRouter::routeReply(const Message& message) {
  Callback callback;
  {
    std::unique_lock lock(mu_);
    auto it = replyCallbacks_.find(message.Ref);
    if (it == replyCallbacks_.end()) return;
    callback = std::move(it->second);
    replyCallbacks_.erase(it);
  }
  callback(message);
}

void messageRouter::subscribe(const std::string& topic, topicReceiver receiver) {
  std::unique_lock lock(mu_);
  topicReceivers_[topic] = std::move(receiver);
}

void messageRouter::unsubscribe(const std::string& topic) {
  std::unique_lock lock(mu_);
  topicReceivers_.erase(topic);
}

void messageRouter::unsubscribeJoin(const std::string& topic, int64_t joinRef) {
  std::unique_lock lock(mu_);
  auto it = topicReceivers_.find(topic);
  if (it != topicReceivers_.end() && it->second.joinRef == joinRef) topicReceivers_.erase(it);
}

void messageRouter::notifyMessage(const Message& message) {
  std::optional<topicReceiver> receiver;
  {
    std::shared_lock lock(mu_);
    auto it = topicReceivers_.find(message.Topic);
    if (it == topicReceivers_.end()) return;
    // The copy shares ownership, so the receiver survives an unsubscribe from another thread
    // during the call.
    receiver = it->second;
  }
  const bool ending = message.Event == kCloseEvent || message.Event == kErrorEvent;
  // With joinRef 7 subscribed, a close naming 5 is ignored; one naming 7, or 0 for no join, is
  // handled.
  if (ending && message.JoinRef != 0 && message.JoinRef != receiver->joinRef) return;

  if (message.Event == kJoinEvent) {
    receiver->channelReceiver->OnJoin(message);
  } else if (message.Event == kCloseEvent) {
    receiver->channelReceiver->OnChannelClose(message);
    // If OnChannelClose subscribed the topic anew under another joinRef, that subscription stays.
    unsubscribeJoin(message.Topic, receiver->joinRef);
  } else if (message.Event == kErrorEvent) {
    receiver->channelReceiver->OnJoinError(message);
    unsubscribeJoin(message.Topic, receiver->joinRef);
  } else if (message.Event == kReplyEvent) {
    receiver->replies->routeReply(message);
  } else {
    receiver->channelReceiver->OnMessage(message);
  }
}

}  // namespace quenta::realtime
