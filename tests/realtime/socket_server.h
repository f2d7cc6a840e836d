// A websocket server for realtime client tests, on the simulator's server
// library (real HTTP upgrades, framing and close handshakes on 127.0.0.1):
// it records every connection (with its query) and every message received,
// answers joins and heartbeats as the service does unless told otherwise,
// and lets a test send, drop, close or refuse connections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/server.h"

namespace quenta::test {

class SocketServer {
 public:
  SocketServer();  // listening on both ports (plain and TLS) on 127.0.0.1
  ~SocketServer();

  // ws://127.0.0.1:PORT/socket/websocket?Authorization=<token>&vsn=2.0.0
  std::string URL(const std::string& token, bool tls = false) const;
  const std::string& CAFile() const { return caPath_; }

  struct Connection {
    std::string authorization;           // the query's "Authorization"
    std::vector<nlohmann::json> frames;  // every message received, parsed
    int closeCode = -1;                  // -1 while open
  };
  std::vector<Connection> Connections();
  std::size_t Opened();
  // The frames of connection i whose event is not a heartbeat.
  std::vector<nlohmann::json> Frames(std::size_t i);
  std::vector<nlohmann::json> Heartbeats(std::size_t i);

  // While refusing, upgrades get 403.
  void Refuse(bool refuse);
  // How joins are answered: "ok" (default), "error", or "none" (no answer).
  void AnswerJoins(std::string status);

  void Send(std::size_t connection, const nlohmann::json& frame);
  void Drop(std::size_t connection);                 // no close handshake
  void Close(std::size_t connection, int code);      // close frame

 private:
  class endpoint;
  void received(std::size_t index, const std::string& text);

  std::string dir_, caPath_;
  sim::server::Router router_;
  std::unique_ptr<sim::server::Server> server_;

  std::mutex mu_;
  std::vector<Connection> connections_;                                   // guarded by mu_
  std::vector<std::shared_ptr<sim::server::WebSocketSession>> sessions_;  // guarded by mu_
  bool refusing_ = false;                                                 // guarded by mu_
  std::string joinAnswer_ = "ok";                                         // guarded by mu_
};

}  // namespace quenta::test
