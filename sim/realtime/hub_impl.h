// The hub's registry: every open connection, the topics it joined and the
// counters. Shared by the connections, the channel server and Hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "realtime/realtime.h"
#include "server/websocket.h"

namespace sim::realtime {

struct Hub::Impl {
  using Clock = std::chrono::steady_clock;
  using SessionPtr = std::shared_ptr<server::WebSocketSession>;

  struct Entry {
    SessionPtr session;
    std::string token;         // the access token the connection was opened with
    Clock::time_point lastSeen;  // when the client last sent a message
    std::map<std::string, nlohmann::json> topics;  // joined topic -> its join reference
  };

  // A connection the channel server should end, and why.
  struct Ending {
    SessionPtr session;
    std::string token;
    bool idle = false;
  };

  // Registers an open connection; returns its id.
  std::uint64_t Open(SessionPtr session, std::string token);
  // Forgets a connection (closed by the client, the server or a fault).
  void Forget(std::uint64_t id);
  void Touch(std::uint64_t id);

  // Joins a topic; the join reference it replaces when it was joined
  // already. False in `open` when the connection is gone.
  std::optional<nlohmann::json> Join(std::uint64_t id, const std::string& topic, nlohmann::json joinRef,
                                     bool& open);
  // Leaves a topic; its join reference, none when it was not joined.
  std::optional<nlohmann::json> Leave(std::uint64_t id, const std::string& topic);
  std::optional<nlohmann::json> JoinRefOf(std::uint64_t id, const std::string& topic) const;
  bool HasMembers(const std::string& topic) const;

  void CountHeartbeat();
  void CountPush(const std::string& event);

  // Sends one formatted message to every member of a topic.
  void SendToTopic(const std::string& topic, const std::string& text);
  // Removes every connection and returns their sessions.
  std::vector<SessionPtr> TakeAll();
  // Every connection, for the channel server's checks: idle ones are
  // removed and returned marked idle; the rest are returned with their
  // tokens (to be checked outside the lock) but kept.
  std::vector<std::pair<std::uint64_t, Ending>> Review(Clock::duration idleLimit);

  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> connections;  // guarded by mu
  Counters counters;                           // guarded by mu
  std::uint64_t nextId = 1;                    // guarded by mu
};

}  // namespace sim::realtime
