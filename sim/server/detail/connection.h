// One accepted HTTP connection, served on the calling thread with blocking
// I/O until it closes or moves to the websocket loop.
#pragma once

#include <memory>
#include <string>

#include "server/detail/connections.h"
#include "server/fault.h"
#include "server/router.h"
#include "server/tls.h"

namespace sim::server::detail {

class WebSocketLoop;

// The TLS settings of the secure port (an OpenSSL context), opaque here.
class TlsContext;
// Null, with an error text, when the certificate or key is unusable.
std::shared_ptr<TlsContext> MakeTlsContext(const Certificates& certificates, std::string* error);

struct ConnectionEnv {
  const Router& router;
  Hooks* hooks;  // may be null
  ConnectionSet& connections;
  WebSocketLoop& websockets;
  TlsContext* tls;  // null on the plain port
};

// Serves the connection on fd, registered in env.connections as id. Takes
// the descriptor over: it is closed (or handed on) when this returns.
void ServeConnection(int fd, ConnectionSet::Id id, const ConnectionEnv& env);

}  // namespace sim::server::detail
