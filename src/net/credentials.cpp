// The credentials store: tokens under a readers-writer lock, and the refresh
// gate (a flag and a counting latch) that token reads wait on.
#include "net/credentials.h"

#include <mutex>

namespace quenta::net {

void CredentialsStore::WaitForFreshCredentials() {
  // The latch is raised before the flag is set, so a reader that sees the
  // flag also sees the raised latch. A refresh that starts again after the
  // latch opened is waited for as well.
  while (isRefreshing_.load()) refreshWg_.Wait();
}

std::string CredentialsStore::AccessToken() {
  WaitForFreshCredentials();
  std::shared_lock g(mu_);
  return accessToken_;
}

std::string CredentialsStore::RefreshToken() {
  WaitForFreshCredentials();
  std::shared_lock g(mu_);
  return refreshToken_;
}

void CredentialsStore::SetCredentials(std::string_view accessToken, std::string_view refreshToken) {
  std::unique_lock g(mu_);
  accessToken_ = std::string(accessToken);
  refreshToken_ = std::string(refreshToken);
  if (isRefreshing_.exchange(false)) refreshWg_.Done();
}

void CredentialsStore::RefreshCredentials() {
  std::unique_lock g(mu_);
  if (isRefreshing_.load()) return;
  refreshWg_.Add(1);
  isRefreshing_.store(true);
}

CredentialsStore& Credentials() {
  static CredentialsStore* const store = new CredentialsStore;
  return *store;
}

}  // namespace quenta::net
