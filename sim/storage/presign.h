// Presigned storage addresses: the path, the signing time and the lifetime
// signed with HMAC-SHA-256 under a key made at start. An address is good
// for one method and one path until it expires.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "server/http.h"

namespace sim::storage {

class Presigner {
 public:
  Presigner();

  // A full address (base + path + query with "X-Amz-Algorithm",
  // "X-Amz-Date", "X-Amz-Expires" and "X-Amz-Signature").
  std::string Sign(std::string_view base, std::string_view method, std::string_view path,
                   std::chrono::seconds lifetime) const;

  enum class Check { Valid, Expired, BadSignature };
  Check Verify(const server::Request& request) const;

  // Every address signed so far counts as expired from now on.
  void ExpireAll();

 private:
  std::string key_;
  std::atomic<std::int64_t> expiredBefore_{0};  // unix seconds; addresses signed before are expired
};

}  // namespace sim::storage
