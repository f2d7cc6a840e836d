// The realtime channel server at "/socket/websocket": the topic protocol of
// version 2.0.0 (join, leave, reply, error, close, heartbeats) and the
// broadcast of asset events on "projects:" and "projects.private:" topics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/service.h"
#include "server/router.h"

namespace sim::realtime {

struct Counters {
  std::int64_t connections = 0;  // accepted websockets
  std::int64_t joins = 0;
  std::int64_t leaves = 0;
  std::int64_t heartbeats = 0;
  std::map<std::string, std::int64_t> pushes;  // client events by name
};

// Every open connection and its joined topics.
class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Sends an event to every connection joined to the topic.
  void Broadcast(const std::string& topic, const std::string& event, const nlohmann::json& payload);
  // Drops every connection (a fault for reconnection tests).
  void DropAll();
  // Closes every connection with this close code.
  void CloseAll(int code);
  Counters Snapshot() const;
  void ResetCounters();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

void Register(server::Router& router, Service& service);

}  // namespace sim::realtime
