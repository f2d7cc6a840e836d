// The listening server: one plain HTTP port and one TLS port on 127.0.0.1,
// HTTP/1.1 with keep-alive, websocket upgrades on both. Each connection is
// served by a thread of its own with blocking I/O (simple, and fast enough:
// storage reads go out with sendfile on the plain port); accepted websockets
// move to one event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/fault.h"
#include "server/router.h"
#include "server/tls.h"

namespace sim::server {

struct ServerOptions {
  std::uint16_t httpPort = 0;   // 0: chosen by the system
  std::uint16_t httpsPort = 0;  // 0: chosen by the system
  Certificates certificates;    // the TLS port's certificate chain and key
  Hooks* hooks = nullptr;       // may be null: no faults, no taps
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both ports. Returns an error text on failure (empty on success).
  // The ports are known from here on; nothing is accepted yet.
  std::string Bind();
  // Starts accepting on both ports.
  void Serve();
  // Closes the listeners and every open connection, and joins all threads.
  void Stop();

  std::uint16_t HttpPort() const;
  std::uint16_t HttpsPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::server
