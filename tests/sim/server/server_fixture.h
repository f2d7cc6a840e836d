// A running server with a small route table for tests: echo routes, text
// and file bodies, a handler that throws, websocket endpoints that echo or
// refuse, and hooks that record every routed request and hand out scripted
// faults.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/server.h"

namespace sim::server::testing {

// Faults scripted per route, and the routes of every request received.
class ScriptedHooks final : public Hooks {
 public:
  void Script(const std::string& route, Fault fault);
  std::vector<std::string> Routes() const;

  void Received(const Request& request) override;
  std::optional<Fault> TakeFault(const Request& request) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Fault>> faults_;  // guarded by mu_
  std::vector<std::string> received_;                // guarded by mu_
};

// What the websocket endpoints saw, over all their connections.
struct SocketLog {
  std::mutex mu;
  std::vector<std::string> messages;                           // guarded by mu
  std::vector<int> closeCodes;                                 // guarded by mu
  std::vector<std::shared_ptr<WebSocketSession>> sessions;     // guarded by mu

  std::vector<int> CloseCodes();
  std::shared_ptr<WebSocketSession> Session(std::size_t i);
  std::size_t Opened();
};

class ServerTest : public ::testing::Test {
 protected:
  // The body of GET /text: 1000 bytes of digits.
  static std::string TextBody();
  // The bytes of the content file from offset (a fixed pattern).
  static std::string FileBytes(std::uint64_t offset, std::uint64_t length);
  static constexpr std::uint64_t kFileSize = 3 << 20;

  void SetUp() override;
  void TearDown() override;

  std::uint16_t Port(bool tls) const { return tls ? server_->HttpsPort() : server_->HttpPort(); }
  std::string Base(bool tls) const;
  // The CA for clients that speak TLS, null for plain ones.
  const std::string* Ca(bool tls) const { return tls ? &certificates_.caPem : nullptr; }

  Router router_;
  ScriptedHooks hooks_;
  SocketLog sockets_;
  std::atomic<int> handlerRuns_{0};
  Certificates certificates_;
  std::string dir_, filePath_, caPath_;
  std::unique_ptr<Server> server_;

 private:
  void AddRoutes();
};

}  // namespace sim::server::testing
