// One websocket connection of the realtime channel. libcurl opens it exactly
// as the HTTP clients open theirs (proxy choice, proxy authentication, TLS
// policy); the websocket framing, handshake and close run over that
// connection. Reads and writes block their caller; one reader and one writer
// may work at the same time, each on its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/http.h"

namespace quenta::realtime {

// The error of a read that ended with the peer's close frame.
class CloseError final : public core::ErrorValue {
 public:
  CloseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  // "websocket: close 1000 (normal): token expired"
  std::string Message() const override;

  const int Code;
  const std::string Reason;
};

// The close code of err when it is (or wraps) a CloseError, else 0.
int CloseCodeOf(const core::Err& err);

struct DialOptions {
  net::FindProxyFunc findProxy;                 // null: direct
  std::chrono::milliseconds handshakeTimeout{};  // connection, proxy, TLS and upgrade, each
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake header fields
};

class WebSocket {
 public:
  // Opens a ws:// or wss:// address. Ending ctx abandons the attempt. Errors
  // name the address with its "Authorization" parameter masked.
  static core::Result<std::shared_ptr<WebSocket>> Dial(const core::Context& ctx, const std::string& url,
                                                       const DialOptions& options);

  virtual ~WebSocket() = default;

  // Sends one text message.
  virtual core::Err WriteText(std::string_view text) = 0;
  // The next message (text or binary), or an error: a CloseError when the
  // peer closed the connection.
  virtual core::Result<std::string> Read() = 0;
  // Closes the connection (with a close handshake when no write is under
  // way); pending and later reads and writes fail. Waits until the
  // connection is gone.
  virtual void Close() = 0;
};

}  // namespace quenta::realtime
