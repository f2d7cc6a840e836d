// Joining, rejoining, leaving and pushing on one topic.
#include "realtime/channel.h"

#include <utility>

#include "core/diag_log.h"

namespace quenta::realtime {

// Carries one topic's joins, leaves and pushes to the shared transport and tracks how the join
// went. Join and Rejoin both go through sendJoinMessage, which draws a ref, subscribes to the
// reply and the topic, then sends; handleJoinReply later sets the state and tells the callbacks.
// mu_ is released before the transport, the routers or the callbacks are called.
Channel::Channel(std::string topic, std::shared_ptr<transport> transport, std::shared_ptr<atomicRef> refCounter,
                 std::shared_ptr<messageRouter> router, ChannelReceiverPtr callbacks)
    : topic_(std::move(topic)),
      transport_(std::move(transport)),
      refCounter_(std::move(refCounter)),
      messageRouter_(std::move(router)),
      callbacks_(std::move(callbacks)) {}

std::shared_ptr<Channel> Channel::NewChannel(std::string topic, std::shared_ptr<transport> transport,
                                             std::shared_ptr<atomicRef> refCounter,
                                             std::shared_ptr<messageRouter> router, ChannelReceiverPtr callbacks) {
  return std::make_shared<Channel>(std::move(topic), std::move(transport), std::move(refCounter), std::move(router),
                                   std::move(callbacks));
}

int64_t Channel::GetJoinRef() {
  std::lock_guard lock(mu_);
  return joinRef_;
}

channelState Channel::State() {
  std::lock_guard lock(mu_);
  return channelState_;
}

void Channel::push(int64_t joinRef, int64_t ref, std::string event, nlohmann::json payload) {
  Message m;
  m.JoinRef = joinRef;
  m.Ref = ref;
  m.Topic = topic_;
  m.Event = std::move(event);
  m.Payload = std::move(payload);
  transport_->Push(std::move(m));
}

void Channel::Join(nlohmann::json payload) {
  {
    std::lock_guard lock(mu_);
    // Kept even when sendJoinMessage then sends nothing, so a Join made while another is under way
    // still decides what a later Rejoin sends.
    joinPayload_ = payload;
  }
  sendJoinMessage(payload, false);
}

void Channel::sendJoinMessage(const nlohmann::json& payload, bool again) {
  int64_t ref = 0;
  {
    std::lock_guard lock(mu_);
    if (channelState_ == channelState::JOINING && !again) return;
    channelState_ = channelState::JOINING;
    ref = refCounter_->nextRef();
    joinRef_ = ref;
  }
  // The channel owns replyRouter_, so a shared pointer in its callback would form a cycle; with a
  // weak one, a reply that comes after the channel is gone is ignored.
  std::weak_ptr<Channel> self = weak_from_this();
  // Both subscriptions precede the push, so that a quick reply finds its handler. With ref 7, the
  // message carries 7 as join ref and as ref, and the reply is awaited under 7.
  replyRouter_->subscribe(ref, [self](const Message& reply) {
    if (auto channel = self.lock()) channel->handleJoinReply(reply);
  });
  messageRouter_->subscribe(topic_, topicReceiver{callbacks_, replyRouter_, ref});
  push(ref, ref, std::string(kJoinEvent), payload);
}

void Channel::handleJoinReply(const Message& message) {
  auto [reply, err] = DecodeReply(message);
  if (err) {
    core::Logf("Error decoding join reply on %s: %v", topic_, err);
    return;
  }
  if (reply.Status == "ok") {
    {
      // Set before OnJoin, which therefore finds the new state, and in a scope of its own: a
      // callback that calls State would deadlock if mu_ were still held.
      std::lock_guard lock(mu_);
      channelState_ = channelState::JOINED;
    }
    callbacks_->OnJoin(message);
  } else if (reply.Status == "error") {
    {
      std::lock_guard lock(mu_);
      channelState_ = channelState::ERROR;
    }
    callbacks_->OnJoinError(message);
  } else {
    core::Logf("unexpected join reply on %s: %s", topic_, message.String());
  }
}

void Channel::Rejoin(std::optional<nlohmann::json> payload) {
  nlohmann::json joinWith;
  {
    std::lock_guard lock(mu_);
    if (channelState_ == channelState::CLOSED_CHAN) return;
    // A payload given here is not kept; the next Rejoin without one goes back to the payload of
    // Join.
    joinWith = payload ? *payload : joinPayload_;
  }
  Leave();
  sendJoinMessage(joinWith, true);
}

void Channel::Leave(nlohmann::json payload) { push(0, refCounter_->nextRef(), std::string(kLeaveEvent), std::move(payload)); }

void Channel::Push(std::string event, nlohmann::json payload) {
  push(0, refCounter_->nextRef(), std::move(event), std::move(payload));
}

void Channel::PushWithReply(std::string event, nlohmann::json payload, replyRouter::Callback handler) {
  const int64_t ref = refCounter_->nextRef();
  replyRouter_->subscribe(ref, std::move(handler));
  push(0, ref, std::move(event), std::move(payload));
}

// Takes the caller's ref and topic, where the other pushes draw a new ref and use topic_.
void Channel::Reply(int64_t ref, std::string topic, std::string event, nlohmann::json payload) {
  Message m;
  m.Ref = ref;
  m.Topic = std::move(topic);
  m.Event = std::move(event);
  m.Payload = std::move(payload);
  transport_->Push(std::move(m));
}

void Channel::Unsubscribe() { messageRouter_->unsubscribe(topic_); }

}  // namespace quenta::realtime
