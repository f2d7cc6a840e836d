// Where incoming messages go: the message router hands each message to the
// receiver of its topic (replies to the topic's reply router), and a reply
// router calls the callback registered for the reply's reference. The
// client's reference counter lives here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "realtime/message.h"
#include "realtime/receivers.h"

namespace quenta::realtime {

// References of one client: the first is 1.
class atomicRef {
 public:
  int64_t nextRef() { return ++ref_; }

 private:
  std::atomic<int64_t> ref_{0};
};

class replyRouter {
 public:
  using Callback = std::function<void(const Message&)>;
  void subscribe(int64_t ref, Callback callback);
  // Calls the callback of the message's reference (outside the lock) and
  // forgets it: a reference is answered once. No callback, no action.
  void routeReply(const Message& message);

 private:
  std::shared_mutex mu_;
  std::map<int64_t, Callback> replyCallbacks_;  // guarded by mu_
};

struct topicReceiver {
  ChannelReceiverPtr channelReceiver;
  std::shared_ptr<replyRouter> replies;
  int64_t joinRef = 0;  // the join this subscription belongs to
};

class messageRouter {
 public:
  void subscribe(const std::string& topic, topicReceiver receiver);
  void unsubscribe(const std::string& topic);
  // Hands the message to its topic's receiver by event: joins, closes and
  // errors, replies, everything else as a message. A close or error that
  // names another join than the subscribed one belongs to a channel already
  // left and is ignored. Messages of topics without a receiver are dropped.
  void notifyMessage(const Message& message);

 private:
  // Removes the topic's subscription if it still belongs to that join.
  void unsubscribeJoin(const std::string& topic, int64_t joinRef);

  std::shared_mutex mu_;
  std::map<std::string, topicReceiver> topicReceivers_;  // guarded by mu_
};

}  // namespace quenta::realtime
