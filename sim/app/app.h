// The whole simulated service in one object: state from a fixture or the
// demo, the routes of every module, and the server on its two ports. The
// program wraps it; tests may run it in their own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/service.h"

namespace sim {

struct AppOptions {
  std::string dataDir;       // content, uploads, the CA and the credentials file
  std::string fixturePath;   // empty: the built-in demo
  bool control = false;      // serve the control interface under "/_sim/"
  std::uint16_t httpPort = 0;
  std::uint16_t httpsPort = 0;
  std::chrono::seconds tokenLifetime{3600};
  std::chrono::seconds urlLifetime{3600};
  std::int64_t hashDelayMs = 2000;
  bool plainStorage = false;  // presigned addresses use the plain port
  double rateLimit = 0;       // API requests per second per token; 0: unpaced
  int rateBurst = 0;
  std::uint64_t uploadPartSize = 16ull << 20;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the state, makes the certificates, binds and serves. An error
  // text on failure (empty on success).
  std::string Start();
  void Stop();

  // One line of JSON that tells clients where everything is.
  std::string ReadyLine() const;
  std::uint16_t HttpPort() const;
  std::uint16_t HttpsPort() const;
  const std::string& CaFile() const;
  const std::string& CredentialsFile() const;
  const std::string& ControlKey() const;  // empty without the control interface
  Service& service();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
