// Bearer tokens: short-lived HS256 JWTs with "exp" and "iat" that the
// simulated service issues at its token endpoint and checks on every API
// request. The signing key is made at start and never leaves the process.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace sim::auth {

struct TokenClaims {
  std::string subject;  // user id
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
};

class TokenIssuer {
 public:
  explicit TokenIssuer(std::chrono::seconds lifetime);

  // A new access token (the bare JWT) for a user.
  std::string Issue(const std::string& userId);
  // The claims of a valid, unexpired token; accepts "Bearer <JWT>" too.
  // Tokens issued before the last ExpireAll() are refused.
  std::optional<TokenClaims> Verify(std::string_view token) const;
  // True when authorization names its scheme: "Bearer <JWT>" (the scheme's
  // letter case aside), as the service requires of the realtime address.
  static bool HasBearerScheme(std::string_view authorization);
  // Every token issued so far counts as expired from now on.
  void ExpireAll();
  void SetLifetime(std::chrono::seconds lifetime);
  std::chrono::seconds Lifetime() const;

 private:
  std::string key_;
  std::atomic<std::int64_t> lifetimeSeconds_;
  std::atomic<std::int64_t> generation_{0};  // raised by ExpireAll; carried in "gen"
};

}  // namespace sim::auth
