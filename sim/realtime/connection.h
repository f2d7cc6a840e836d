// One accepted realtime connection: the channel protocol as the server
// speaks it (heartbeats, joins of project topics, leaves, client events).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/service.h"
#include "realtime/topics.h"
#include "realtime/wire.h"
#include "server/websocket.h"

namespace sim::realtime {

// Who opened the connection, from its address.
struct Identity {
  std::string userId;
  std::string accountId;
  std::string token;         // as given, "Bearer <jwt>"
  std::string connectionId;  // the client's own id for the connection
};

// Close codes the server uses.
inline constexpr int kCloseNormal = 1000;       // idle, expired token
inline constexpr int kCloseUnsupported = 1003;  // a message that is not a protocol message

class Connection final : public server::WebSocketEndpoint {
 public:
  Connection(Service& service, Identity identity);

  void OnOpen(std::shared_ptr<server::WebSocketSession> session) override;
  void OnMessage(const std::string& text) override;
  void OnClose(int code) override;

 private:
  void heartbeat(const Frame& frame);
  void join(const Frame& frame);
  void leave(const Frame& frame, const nlohmann::json& joinRef);
  void push(const Frame& frame);
  bool mayJoin(const ProjectTopic& topic) const;
  void send(const nlohmann::json& joinRef, const nlohmann::json& ref, const std::string& topic,
            const std::string& event, const nlohmann::json& payload);

  // Calls come one at a time per connection (the endpoint contract), so
  // nothing here needs a lock.
  Service& service_;
  Identity identity_;
  std::shared_ptr<server::WebSocketSession> session_;
  std::uint64_t id_ = 0;  // in the hub's registry
};

}  // namespace sim::realtime
