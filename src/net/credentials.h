// The credentials store: the user's access and refresh tokens, and the
// refresh gate that holds every token read while the application is asked
// for fresh credentials.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/wait_group.h"

namespace quenta::net {

// States: empty (both tokens empty) → ready (SetCredentials) → refreshing
// (RefreshCredentials; token reads block) → ready (SetCredentials). One per
// process (Credentials()); tests may make their own.
class CredentialsStore {
 public:
  CredentialsStore() = default;
  CredentialsStore(const CredentialsStore&) = delete;
  CredentialsStore& operator=(const CredentialsStore&) = delete;

  // The complete Authorization value ("Bearer " and the JWT), after any
  // pending refresh has ended.
  std::string AccessToken();
  // The refresh token, after any pending refresh has ended.
  std::string RefreshToken();

  // Stores both tokens and ends a pending refresh, releasing every reader.
  void SetCredentials(std::string_view accessToken, std::string_view refreshToken);
  // Starts a refresh unless one is pending: from now on token reads wait for
  // the next SetCredentials.
  void RefreshCredentials();

  // Returns once no refresh is pending.
  void WaitForFreshCredentials();
  bool IsRefreshing() const { return isRefreshing_.load(); }

 private:
  mutable std::shared_mutex mu_;
  std::string accessToken_;   // guarded by mu_
  std::string refreshToken_;  // guarded by mu_
  // Set and cleared under the write lock of mu_ (so starting and ending a
  // refresh cannot interleave); read without it by the waiting readers.
  std::atomic<bool> isRefreshing_{false};
  // Raised by one while a refresh is pending: readers wait on it.
  core::WaitGroup refreshWg_;
};

// The store of this process. Never destroyed.
CredentialsStore& Credentials();

}  // namespace quenta::net
