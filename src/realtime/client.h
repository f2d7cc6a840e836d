// The realtime client: one connection (made on the first Connect, in the
// background), the channels joined over it by topic, pushes of the worker's
// events, and a close that leaves every channel first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/http.h"
#include "realtime/channel.h"
#include "realtime/receivers.h"
#include "realtime/routers.h"
#include "realtime/transport.h"

namespace quenta::realtime {

struct ClientOptions {
  // How the connection finds its proxy; null: the process's proxy setting.
  net::FindProxyFunc findProxy;
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake fields
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(ConnectionReceiverPtr receiver, ClientOptions options = {});
  ~Client();  // ends the transport (without leaving channels) when Close was not called

  // The first call makes the transport (rejoining every channel after each
  // reconnection) and starts connecting in the background; the call never
  // waits for the server. Messages pushed meanwhile go out once connected.
  void Connect(SocketURLFunc getSocketServerURL);
  // The channel of topic: the existing one unless it is CLOSED_CHAN, else a
  // new one whose join is sent with payload. Fails without a transport.
  core::Result<std::shared_ptr<Channel>> Join(ChannelReceiverPtr callbacks, const std::string& topic,
                                              nlohmann::json payload);
  // Sends the topic's channel a leave and forgets the channel.
  void Leave(const std::string& topic);
  // Pushes {"type": event, "connection_id": ..., "data": data} on the
  // topic's channel; nothing without one.
  void Push(const std::string& topic, const std::string& event, nlohmann::json data);
  // Leaves every channel that is not CLOSED_CHAN, waits a moment for the
  // leaves to go out, and ends the transport for good.
  void Close();

  bool HasChannel(const std::string& topic);
  socketState State();  // CLOSED without a transport
  std::string ConnectionID();  // empty without a transport

  Client(ConnectionReceiverPtr receiver, ClientOptions options);

 private:
  std::shared_ptr<transport> currentTransport();
  void rejoinAll();

  const ConnectionReceiverPtr connectionReceiver_;
  const ClientOptions options_;
  const std::shared_ptr<messageRouter> messageRouter_ = std::make_shared<messageRouter>();
  const std::shared_ptr<atomicRef> refCounter_ = std::make_shared<atomicRef>();

  std::mutex mu_;
  std::shared_ptr<transport> transport_;                     // guarded by mu_
  std::map<std::string, std::shared_ptr<Channel>> channels_;  // guarded by mu_
};

}  // namespace quenta::realtime
