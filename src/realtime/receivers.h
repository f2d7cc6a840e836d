// What the owners of a realtime client hear: the connection's receiver
// (connected, disconnected with a close code) and a channel's receiver
// (joined, join refused, channel closed, messages).
#pragma once

#include <memory>

#include "core/error.h"
#include "realtime/message.h"

namespace quenta::realtime {

class ConnectionReceiver {
 public:
  virtual ~ConnectionReceiver() = default;
  virtual void OnConnect() = 0;
  // code: the peer's close code when the connection ended with a close
  // frame, else 0.
  virtual void OnDisconnect(int code, core::Err err) = 0;
};

class ChannelReceiver {
 public:
  virtual ~ChannelReceiver() = default;
  virtual void OnChannelClose(const Message& message) = 0;
  virtual void OnJoin(const Message& message) = 0;
  virtual void OnJoinError(const Message& message) = 0;
  virtual void OnMessage(const Message& message) = 0;
};

using ConnectionReceiverPtr = std::shared_ptr<ConnectionReceiver>;
using ChannelReceiverPtr = std::shared_ptr<ChannelReceiver>;

}  // namespace quenta::realtime
