// The transport of a realtime client: dials (a fresh address for every
// attempt, failed attempts retried 2, 4, 8, 16, 30, 30 ... seconds apart),
// runs one reader and one writer task per connection, beats every 30
// seconds, keeps the messages that cannot go out yet (message_buffer.h) and
// sends them in order once connected, and reconnects after a read or write
// failure.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "realtime/message.h"
#include "realtime/message_buffer.h"
#include "realtime/receivers.h"
#include "realtime/routers.h"
#include "realtime/websocket.h"

namespace quenta::realtime {

// The address of one connection attempt, given the transport's connection ID.
using SocketURLFunc = std::function<std::string(std::string_view connectionID)>;
// Opens one connection (WebSocket::Dial with the client's options).
using DialFunc = std::function<core::Result<std::shared_ptr<WebSocket>>(const core::Context&, const std::string& url)>;

class writeQueue;

class transport : public std::enable_shared_from_this<transport> {
 public:
  static std::shared_ptr<transport> newTransport(SocketURLFunc getSocketServerURL,
                                                 std::shared_ptr<messageRouter> router,
                                                 ConnectionReceiverPtr receiver, DialFunc dial);

  // Dials until connected, then starts the reader and writer, tells the
  // receiver (in a task of its own) and sends what was kept meanwhile.
  // Returns at once when already connecting or connected; returns without
  // a connection once Shutdown was called.
  void Connect();
  // Ends the current connection: the receiver hears OnDisconnect with the
  // peer's close code (0 unless err is a peer's close) and err. Nothing
  // happens while connecting or when no connection is open.
  void Close(core::Err err);
  // Ends the transport for good: no further connection or reconnection; a
  // connection attempt under way gives up.
  void Shutdown();
  // Sends the message when connected, else keeps it for the next connection.
  void Push(Message message);
  // Run after every reconnection (the client rejoins its channels).
  void SetOnReconnect(std::function<void()> onReconnect);

  const std::string& ConnectionID() const { return connectionID_; }
  socketState State();

  transport(SocketURLFunc getSocketServerURL, std::shared_ptr<messageRouter> router,
            ConnectionReceiverPtr receiver, DialFunc dial);

 private:
  core::Result<std::shared_ptr<WebSocket>> dial(const core::Context& ctx);
  void read(std::shared_ptr<WebSocket> socket, core::Context ctx);
  void write(std::shared_ptr<WebSocket> socket, core::Context ctx, std::shared_ptr<writeQueue> queue);
  // Replaces the connection of the attempt cycle failed (unless it was
  // replaced or closed already).
  void reconnect(core::Err err, const core::Context& failed);
  void bufferMessage(Message message);
  // Ends the open connection's cycle and state; the socket to close. mu_ held.
  std::shared_ptr<WebSocket> endConnectionLocked();
  // Closes the socket and tells the receiver.
  void disconnected(const std::shared_ptr<WebSocket>& socket, const core::Err& err);
  std::chrono::milliseconds waitUntilRetry();
  void resetRetries();

  const SocketURLFunc getSocketServerURL_;
  const std::shared_ptr<messageRouter> router_;
  const ConnectionReceiverPtr connectionCallbacks_;
  const DialFunc dial_;
  const std::string connectionID_;
  // Ends with Shutdown; every attempt cycle's scope is its child. Set once
  // by the constructor.
  core::Context life_;
  core::CancelFunc endLife_;

  std::mutex mu_;
  std::shared_ptr<WebSocket> socket_;          // guarded by mu_
  std::shared_ptr<writeQueue> writeChan_;      // guarded by mu_: the writer's queue of this connection
  socketState connectionState_ = socketState::CLOSED;  // guarded by mu_
  messageBuffer messageBuffer_;                // guarded by mu_
  int retries_ = 0;                            // guarded by mu_
  core::Context ctx_;                          // guarded by mu_: this attempt cycle's scope
  core::CancelFunc cancel_;                    // guarded by mu_
  bool reconnecting_ = false;                  // guarded by mu_: one reconnection at a time
  std::function<void()> onReconnect_;          // guarded by mu_
};

}  // namespace quenta::realtime
