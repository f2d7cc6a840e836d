// The authenticated client of the service API, the one door to its REST and
// GraphQL interface: identity, credentials and review-link headers on every
// request, pacing, retries behind a circuit breaker, credentials renewal
// through the desktop app, and walks over paged listings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "apiclient/job_log.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/result.h"
#include "ipc/bus.h"
#include "net/credentials.h"
#include "net/http.h"
#include "net/link.h"
#include "net/rate_limiter.h"

namespace quenta::apiclient {

// The credentials of a review link, carried in a request scope under
// kReviewLinkHeadersKey.
struct ReviewLinkHeaders {
  std::string ID;        // JSON "reviewLinkId"
  std::string Password;  // JSON "reviewLinkPassword"
};
void to_json(nlohmann::json& j, const ReviewLinkHeaders& h);
void from_json(const nlohmann::json& j, ReviewLinkHeaders& h);

inline constexpr std::string_view kReviewLinkHeadersKey = "review-link-headers";
// Where planners put the client's Headers() in a job's scope.
inline constexpr std::string_view kHeadersKey = "headers";

// A child of ctx that carries h under kReviewLinkHeadersKey.
core::Context WithReviewLinkHeaders(const core::Context& ctx, ReviewLinkHeaders h);

// Reads a successful response's JSON body into the caller's record. It is
// never called for an empty body (nothing to read: the record stays as it
// was). An empty decoder ignores the body.
using ResultDecoder = std::function<core::Err(std::string_view body)>;

// A decoder into out: the first JSON value of the body, converted with
// nlohmann's get<T>(); text after that value is ignored. A syntax error or a
// failed conversion is the decoder's error.
template <class T>
ResultDecoder DecodeInto(T& out) {
  return [&out](std::string_view body) -> core::Err {
    using Json = std::conditional_t<std::is_same_v<T, nlohmann::ordered_json>, nlohmann::ordered_json, nlohmann::json>;
    try {
      // operator>> reads one value and leaves what follows it alone.
      std::istringstream in{std::string(body)};
      Json j;
      in >> j;
      out = j.template get<T>();
      return nullptr;
    } catch (const std::exception& e) {
      return core::NewErr(e.what());
    }
  };
}

// The response of a call: status and header fields (the body has been read
// and is not kept). Null when the call got no response.
using ApiResponse = std::shared_ptr<const net::Response>;

struct KorvidClientSettings {
  // Extra header fields of every request, stamped last.
  std::map<std::string, std::string> Headers;
  net::RateLimiterSettings RateLimiterSettings;
  // The channel to the desktop app ("refresh-credentials", proxy notices);
  // may be null.
  std::shared_ptr<ipc::IPC> IpcOut;
  // Where the client's job-log lines go; empty: DefaultJobLog().
  JobLogFunc JobLog;
  // The credentials store; null: the process's (net::Credentials()).
  net::CredentialsStore* Credentials = nullptr;
  // The most pages one walk reads; 0: kMaxPages.
  int MaxPages = 0;
};

// A page walk ends with an error page after this many pages, so that a
// service that always names a next page cannot go on for ever.
inline constexpr int kMaxPages = 10000;

class KorvidClient {
 public:
  virtual ~KorvidClient() = default;

  // Every address is ApiHostUrl() followed by endpoint ("/v2/..."). params
  // go out as the JSON body (null when there are none); a 2xx/3xx body is
  // read with result. Errors: see the request rules in korvid_client.cpp.
  virtual core::Result<ApiResponse> Delete(const core::Context& ctx, std::string_view endpoint,
                                           const nlohmann::ordered_json& params, const ResultDecoder& result) = 0;
  virtual core::Result<ApiResponse> Get(const core::Context& ctx, std::string_view endpoint,
                                        const ResultDecoder& result) = 0;
  // The extra headers; never changes.
  virtual const std::map<std::string, std::string>& Headers() const = 0;
  // A walk over a paged listing in a task of its own: one Page per response
  // body, following "Link" rel="next"; a failed request ends it with one
  // Page carrying only the error. The queue is closed at the end. The next
  // request goes out only after the consumer took the page; a consumer that
  // stops early closes the queue, which ends the walk.
  virtual core::ChanPtr<net::Page> PaginatedGet(const core::Context& ctx, std::string_view endpoint) = 0;
  // As PaginatedGet with a POST of params on every page.
  virtual core::ChanPtr<net::Page> PaginatedPost(const core::Context& ctx, std::string_view endpoint,
                                                 const nlohmann::ordered_json& params) = 0;
  virtual core::Result<ApiResponse> Post(const core::Context& ctx, std::string_view endpoint,
                                         const nlohmann::ordered_json& params, const ResultDecoder& result) = 0;
  // Asks the desktop app for fresh credentials and waits for them. Callers
  // that come while a renewal runs return at once.
  virtual void RenewAuthToken(const core::Context& ctx) = 0;
};

// The largest reply the client reads; a larger one fails the call at once
// (no retry).
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// The client on an HTTP client of its own that asks proxy::FindProxyForURL.
std::shared_ptr<KorvidClient> NewKorvidClient(KorvidClientSettings settings);

}  // namespace quenta::apiclient
