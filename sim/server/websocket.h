// The websocket contract between the connection code and a protocol on top
// of it. A protocol sees text messages and a session it can write to; the
// framing, pings and close handshake stay in the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http.h"

namespace sim::server {

// One open websocket connection. Every operation is safe from any thread.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // Queues one text message; messages go out in the order queued.
  virtual void Send(std::string text) = 0;
  // Starts the close handshake with this code and reason.
  virtual void Close(int code, std::string reason) = 0;
  // Drops the connection at once, without a close handshake.
  virtual void Abort() = 0;
};

// What a protocol does with one connection. Called on the websocket thread,
// one call at a time per connection.
class WebSocketEndpoint {
 public:
  virtual ~WebSocketEndpoint() = default;
  virtual void OnOpen(std::shared_ptr<WebSocketSession> session) = 0;
  virtual void OnMessage(const std::string& text) = 0;
  // The connection ended: a close frame (its code) or a failure (code 0).
  virtual void OnClose(int code) = 0;
};

// The answer to an upgrade request: an endpoint accepts it, a response
// refuses it (sent as a plain HTTP answer).
struct Upgrade {
  std::shared_ptr<WebSocketEndpoint> endpoint;
  std::optional<Response> refusal;
};

using WebSocketAccept = std::function<Upgrade(const Request&)>;

}  // namespace sim::server
