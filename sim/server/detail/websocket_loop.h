// The event loop of every accepted websocket: one thread running one
// io_context. Connection threads make their sockets on this context, so an
// upgraded connection can move to the loop as it is.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace sim::server::detail {

class WebSocketLoop {
 public:
  WebSocketLoop();
  ~WebSocketLoop();  // stops
  WebSocketLoop(const WebSocketLoop&) = delete;
  WebSocketLoop& operator=(const WebSocketLoop&) = delete;

  // Starts the loop thread.
  void Start();
  // Drops every websocket (each endpoint sees OnClose(0)), refuses new
  // ones and joins the loop thread.
  void Stop();

  boost::asio::io_context& Context();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::server::detail
