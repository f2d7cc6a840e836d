// The implementation of KorvidClient: its state (session, breaker, limiter,
// renewal flag), the request loop with its status rules, header stamping
// and credentials renewal. Tests build it on an HTTP client of their choice.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apiclient/circuit_breaker.h"
#include "apiclient/korvid_client.h"

namespace quenta::apiclient {

class korvidClient final : public KorvidClient, public std::enable_shared_from_this<korvidClient> {
 public:
  korvidClient(std::shared_ptr<net::HTTPClient> client, KorvidClientSettings settings);

  core::Result<ApiResponse> Delete(const core::Context& ctx, std::string_view endpoint,
                                   const nlohmann::ordered_json& params, const ResultDecoder& result) override;
  core::Result<ApiResponse> Get(const core::Context& ctx, std::string_view endpoint,
                                const ResultDecoder& result) override;
  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  core::ChanPtr<net::Page> PaginatedGet(const core::Context& ctx, std::string_view endpoint) override;
  core::ChanPtr<net::Page> PaginatedPost(const core::Context& ctx, std::string_view endpoint,
                                         const nlohmann::ordered_json& params) override;
  core::Result<ApiResponse> Post(const core::Context& ctx, std::string_view endpoint,
                                 const nlohmann::ordered_json& params, const ResultDecoder& result) override;
  void RenewAuthToken(const core::Context& ctx) override;

  // Used on 401: starts a renewal unless one runs, then waits (polling every
  // timing().tokenRenewPoll) until none runs or ctx ends.
  void renewAuthTokenAndWait(const core::Context& ctx);
  bool isRenewingAuthToken() const;

  const std::string& Session() const { return session_; }
  const CircuitBreaker& Breaker() const { return cb_; }
  net::RateLimiter& Limiter() const { return *limiter_; }

 private:
  // One call: the loop of attempts until a result. The response keeps its
  // body (page walks need it).
  core::Result<net::Response> request(const core::Context& ctx, std::string_view method, const std::string& address,
                                      const std::optional<std::string>& body, const ResultDecoder& result);
  // Stamps the header fields of one attempt; tokenSent receives the access
  // token it carries. An error when the request cannot be stamped.
  core::Err setHeader(net::Request& req, const core::Context& ctx, std::string& tokenSent);
  core::ChanPtr<net::Page> paginatedRequest(const core::Context& ctx, std::string method, std::string address,
                                            std::optional<std::string> body);
  core::Result<ApiResponse> call(const core::Context& ctx, std::string_view method, std::string_view endpoint,
                                 const std::optional<std::string>& body, const ResultDecoder& result);
  void jobLog(const core::Context& ctx, std::string_view text) const { jobLog_(ctx, text); }

  mutable std::shared_mutex mu_;
  bool isRefreshingToken_ = false;  // guarded by mu_

  const std::shared_ptr<net::HTTPClient> client_;
  const std::string session_;
  const std::map<std::string, std::string> headers_;
  CircuitBreaker cb_;  // guards itself
  const std::shared_ptr<net::RateLimiter> limiter_;  // guards itself
  const std::shared_ptr<ipc::IPC> ipcOut_;
  const JobLogFunc jobLog_;
  net::CredentialsStore& creds_;  // guards itself
  const int maxPages_;
};

// A client on the given HTTP client: a new session UUID, a breaker with
// threshold 2, a rate limiter from the settings.
std::shared_ptr<korvidClient> createKorvidClientWithClient(std::shared_ptr<net::HTTPClient> client,
                                                           KorvidClientSettings settings);

// The wait before repeating attempt n (0, 1, ...): timing().apiRetryUnit
// times 2^n, at most timing().apiRetryCap.
core::Duration exponentialBackoffDelay(int attempt);

// The JSON text of params (null for none); nothing when it cannot be encoded.
std::optional<std::string> createRequestBody(const nlohmann::ordered_json& params);

// Texts of the client that tests compare.
inline constexpr std::string_view kMissingClientID =
    "Missing 'config.KorvidClientID' value. Please set the value before initializing with "
    "`http.NewKorvidClient()`";
inline constexpr std::string_view kCredentialsExpired =
    "[401] User credentials expired. Failed to renew. Please login and try again";

}  // namespace quenta::apiclient
