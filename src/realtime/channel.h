// A channel of a realtime client: one topic joined over the client's
// transport, its state (joining, joined, closed, error), the join payload
// kept for rejoining, and pushes with or without a reply callback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "realtime/message.h"
#include "realtime/receivers.h"
#include "realtime/routers.h"
#include "realtime/transport.h"

namespace quenta::realtime {

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // A channel in state CLOSED_CHAN; nothing is sent yet.
  static std::shared_ptr<Channel> NewChannel(std::string topic, std::shared_ptr<transport> transport,
                                             std::shared_ptr<atomicRef> refCounter,
                                             std::shared_ptr<messageRouter> router, ChannelReceiverPtr callbacks);

  // Keeps payload as the join payload and sends the join (nothing while a
  // join is already under way).
  void Join(nlohmann::json payload);
  // After a reconnection: unless CLOSED_CHAN, a leave and then a new join
  // with payload, or with the kept join payload when none is given. A
  // channel still joining is joined again too: its first join went out on
  // a connection that is gone.
  void Rejoin(std::optional<nlohmann::json> payload = std::nullopt);
  // A leave with payload (null: none); the state does not change.
  void Leave(nlohmann::json payload = nullptr);
  void Push(std::string event, nlohmann::json payload);
  void PushWithReply(std::string event, nlohmann::json payload, replyRouter::Callback handler);
  void Reply(int64_t ref, std::string topic, std::string event, nlohmann::json payload);
  void Unsubscribe();

  int64_t GetJoinRef();
  channelState State();
  const std::string& Topic() const { return topic_; }

  Channel(std::string topic, std::shared_ptr<transport> transport, std::shared_ptr<atomicRef> refCounter,
          std::shared_ptr<messageRouter> router, ChannelReceiverPtr callbacks);

 private:
  void sendJoinMessage(const nlohmann::json& payload, bool again);
  void handleJoinReply(const Message& message);
  void push(int64_t joinRef, int64_t ref, std::string event, nlohmann::json payload);

  const std::string topic_;
  const std::shared_ptr<transport> transport_;
  const std::shared_ptr<atomicRef> refCounter_;
  const std::shared_ptr<messageRouter> messageRouter_;
  const std::shared_ptr<replyRouter> replyRouter_ = std::make_shared<replyRouter>();
  const ChannelReceiverPtr callbacks_;

  std::mutex mu_;
  channelState channelState_ = channelState::CLOSED_CHAN;  // guarded by mu_
  int64_t joinRef_ = 0;                                    // guarded by mu_
  nlohmann::json joinPayload_;                             // guarded by mu_
};

}  // namespace quenta::realtime
