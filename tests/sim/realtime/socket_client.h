// A synchronous websocket client of the channel server for tests, over the
// plain or the TLS port. Keeps Beast out of the test files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim::test {

class SocketClient {
 public:
  // Connects to 127.0.0.1:port, over TLS trusting caPem when it is given.
  // Reads give up after a generous limit instead of hanging the test.
  SocketClient(std::uint16_t port, const std::string* caPem);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // The upgrade request; the status of the answer (101 when accepted, 0
  // when the exchange failed).
  int Handshake(const std::string& target);

  void SendText(const std::string& text);
  void Send(const nlohmann::json& message) { SendText(message.dump()); }

  // The next message as JSON (discarded when it is not JSON); nullopt once
  // the connection has ended.
  std::optional<nlohmann::json> Read();
  // After Read gave nullopt: the code of the server's close frame, 0 when
  // the connection ended without one.
  int CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::test
