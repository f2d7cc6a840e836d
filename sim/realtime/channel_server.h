// The realtime channel server of one service: accepts connections at
// "/socket/websocket", ends idle ones and ones whose token no longer
// holds, and announces asset changes on project topics.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/service.h"
#include "server/websocket.h"
#include "store/store.h"

namespace sim::realtime {

class ChannelServer : public std::enable_shared_from_this<ChannelServer> {
 public:
  explicit ChannelServer(Service& service);
  ~ChannelServer();  // stops the checks
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Starts the periodic checks and the asset announcements.
  void Start();

  // The answer to an upgrade request at the socket address.
  server::Upgrade Accept(const server::Request& request);

 private:
  void checkLoop();
  void checkConnections();
  void announce(const store::Asset& asset, store::AssetEvent event);

  Service& service_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread checker_;
};

// The event name announced on a project topic for a change of an asset.
const char* AssetEventName(store::AssetEvent event);

}  // namespace sim::realtime
