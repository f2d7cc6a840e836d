// Hands an upgraded connection to the websocket loop: the loop answers the
// upgrade request and runs the endpoint from then on.
#pragma once

#include <memory>

#include "server/detail/beast.h"
#include "server/detail/websocket_loop.h"
#include "server/websocket.h"

namespace sim::server::detail {

// The socket must have been made on loop.Context(). When the loop has
// stopped, the connection is closed.
void Adopt(WebSocketLoop& loop, tcp::socket socket, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint);
void Adopt(WebSocketLoop& loop, TlsStream stream, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint);

}  // namespace sim::server::detail
