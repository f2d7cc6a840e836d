// What every route module of the simulated service shares: the state, the
// token issuer, the storage signer, the realtime hub and the settings.
// Built once by the App before any request arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "auth/tokens.h"
#include "store/store.h"

namespace sim::storage {
class Presigner;
}
namespace sim::realtime {
class Hub;
}

namespace sim {

struct Settings {
  // Addresses clients are given (set once the ports are bound).
  std::string apiBase;      // "https://127.0.0.1:PORT": REST, GraphQL, token endpoint
  std::string storageBase;  // where presigned addresses point (https by default)
  std::string socketBase;   // "wss://127.0.0.1:PORT"
  // Upload part size the service prefers (parts are never below 5 MiB).
  std::uint64_t uploadPartSize = 16ull << 20;
  // Lifetime of presigned storage addresses.
  std::chrono::seconds urlLifetime{3600};
  // Pause between an upload's last part and its checksum being known.
  std::atomic<std::int64_t> hashDelayMs{2000};
  // A realtime connection that sends nothing for this long is closed.
  std::atomic<std::int64_t> socketIdleMs{60000};
  // API requests per second and burst per token before 429 (0: no pacing).
  double rateLimit = 0;
  int rateBurst = 0;
};

struct Service {
  store::Store& store;
  auth::TokenIssuer& tokens;
  storage::Presigner& presigner;
  realtime::Hub& hub;
  Settings& settings;
};

}  // namespace sim
