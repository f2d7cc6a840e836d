// The API client: construction, header stamping, the request loop with its
// status rules, credentials renewal and page walks.
#include "apiclient/korvid_client_impl.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "apiclient/redact.h"
#include "apiclient/response_text.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "core/json_util.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/timing.h"
#include "ipc/hmac.h"
#include "ipc/message.h"
#include "net/environment.h"
#include "net/http_client.h"
#include "net/ids.h"
#include "net/server_context.h"
#include "net/url.h"
#include "proxy/manager.h"

namespace quenta::apiclient {

namespace {

core::Context orBackground(const core::Context& ctx) { return ctx ? ctx : core::Background(); }

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "stopped after N redirects" at the very end of the text.
bool endsWithRedirectLimit(std::string_view text) {
  static constexpr std::string_view kTail = " redirects";
  static constexpr std::string_view kHead = "stopped after ";
  if (!text.ends_with(kTail)) return false;
  text.remove_suffix(kTail.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  text.remove_suffix(digits);
  return text.ends_with(kHead);
}

// Transport failures that no repetition can cure.
bool isFinalTransportFailure(const core::Err& err, std::string_view text) {
  return endsWithRedirectLimit(text) || contains(text, "unsupported protocol scheme") ||
         core::Is(err, net::ErrUnknownAuthority) || core::Is(err, net::ErrBodyTooLarge);
}

bool isProxyAuthFailure(std::string_view text) {
  return contains(text, "Proxy Authentication Required") ||
         contains(text, "Incorrect or unsupported Mechanism detected") ||
         contains(text, "Failed to retreive Proxy Authorization");
}

// err with its text redacted. The replaced layer's causes stay reachable for
// Is and As; the layer itself (whose text shows the secret) does not.
core::Err redactErr(const core::Err& err, std::string_view accessToken) {
  const std::string text = core::ErrText(err);
  std::string masked = Redact(text, accessToken);
  if (masked == text) return err;
  if (core::Err cause = err->Unwrap()) return core::WrapErr(std::move(masked), std::move(cause));
  return core::NewErr(std::move(masked));
}

// The third part of the "other status" error: the body re-indented when it
// is JSON, else a dump of the whole response.
std::string describeBody(const net::Response& resp) {
  if (auto indented = IndentJSON(resp.body)) return *indented;
  return DumpResponse(resp);
}

std::string base64URL(std::string_view text) {
  std::string out = ipc::Base64(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool headerValueOK(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Scheme, host and port alike (a port left out is the scheme's own).
bool sameOrigin(std::string_view a, std::string_view b) {
  auto [ua, errA] = net::ParseURL(a);
  auto [ub, errB] = net::ParseURL(b);
  return !errA && !errB && ua.Origin() == ub.Origin();
}

}  // namespace

// ---- construction ----

void to_json(nlohmann::json& j, const ReviewLinkHeaders& h) {
  j = nlohmann::json{{"reviewLinkId", h.ID}, {"reviewLinkPassword", h.Password}};
}

void from_json(const nlohmann::json& j, ReviewLinkHeaders& h) {
  h.ID = j.value("reviewLinkId", std::string());
  h.Password = j.value("reviewLinkPassword", std::string());
}

core::Context WithReviewLinkHeaders(const core::Context& ctx, ReviewLinkHeaders h) {
  return core::WithValue(orBackground(ctx), std::string(kReviewLinkHeadersKey), std::move(h));
}

korvidClient::korvidClient(std::shared_ptr<net::HTTPClient> client, KorvidClientSettings settings)
    : client_(std::move(client)),
      session_(net::NewUUID()),
      headers_(std::move(settings.Headers)),
      cb_(CircuitBreaker::Options{.threshold = 2,
                                  .window = core::timing().breakerWindow,
                                  .pause = core::timing().breakerBackoff,
                                  .maxPause = core::timing().breakerWindow}),
      limiter_(net::NewRateLimiter(settings.RateLimiterSettings)),
      ipcOut_(std::move(settings.IpcOut)),
      jobLog_(settings.JobLog ? std::move(settings.JobLog) : DefaultJobLog()),
      creds_(settings.Credentials != nullptr ? *settings.Credentials : net::Credentials()),
      maxPages_(settings.MaxPages > 0 ? settings.MaxPages : kMaxPages) {}

std::shared_ptr<korvidClient> createKorvidClientWithClient(std::shared_ptr<net::HTTPClient> client,
                                                           KorvidClientSettings settings) {
  return std::make_shared<korvidClient>(std::move(client), std::move(settings));
}

std::shared_ptr<KorvidClient> NewKorvidClient(KorvidClientSettings settings) {
  net::HTTPClientOptions options;
  options.maxBodyBytes = kMaxReplyBytes;
  return createKorvidClientWithClient(net::CreateHTTPClient(proxy::FindProxyForURL, options), std::move(settings));
}

core::Duration exponentialBackoffDelay(int attempt) {
  const core::Duration unit = core::timing().apiRetryUnit;
  const core::Duration cap = core::timing().apiRetryCap;
  core::Duration d = unit;
  for (int i = 0; i < attempt && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

std::optional<std::string> createRequestBody(const nlohmann::ordered_json& params) {
  try {
    return core::DumpJSON(params);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- requests ----

core::Err korvidClient::setHeader(net::Request& req, const core::Context& ctx, std::string& tokenSent) {
  const std::string clientID = net::KorvidClientID();
  if (clientID.empty()) {
    // A programming error of the start-up path; the call fails, the worker
    // goes on.
    core::Logf("%s", kMissingClientID);
    return core::NewErr(std::string(kMissingClientID));
  }
  net::Headers& h = req.header;
  const bool graphQL = net::IsGraphQlServer(ctx);
  if (const auto* link = core::ValueAs<ReviewLinkHeaders>(ctx, std::string(kReviewLinkHeadersKey));
      link != nullptr && !link->ID.empty()) {
    if (graphQL) {
      h.Set("x-korvid-share-authentication", base64URL(core::Sprintf("%s:%s", link->ID, link->Password)));
    } else {
      h.Set("x-password", link->Password);
      h.Set("x-review-link-id", link->ID);
    }
  }
  tokenSent = creds_.AccessToken();
  if (!tokenSent.empty()) h.Set("Authorization", tokenSent);
  if (graphQL) {
    h.Set("apollographql-client-name", "korvid-quenta");
    h.Set("apollographql-client-version", clientID);
  }
  h.Set("Accept", "application/json");
  h.Set("Content-Type", "application/json;charset=UTF-8");
  h.Set("user-agent", "korvid-" + clientID);
  h.Set("x-connection-id", session_);
  h.Set("x-korvid-client", clientID);
  for (const auto& [name, value] : headers_) h.Set(name, value);

  // A line break in a value (a review-link password from the app, say)
  // would make every attempt fail in the same way: refuse the call at once.
  for (const auto& [name, value] : h.Fields()) {
    if (!headerValueOK(value)) return core::Errorf("invalid value for header field %q", name);
  }
  return nullptr;
}

// The rules of one call, attempt after attempt (the counter starts at 0):
//  - wait for the breaker; build; stamp; wait for the rate limiter; send.
//  - No response: give up at once after too many redirects, an unsupported
//    scheme, an unknown certificate authority, or when ctx has ended; a
//    proxy-authentication failure also shows the user notice 910; otherwise
//    log "[Response Error]", back off, and repeat.
//  - 200-399: read the body into result (an empty body leaves it alone).
//  - 500 and above but 501: a breaker failure; back off and repeat.
//  - 401: repeat at once when the attempt went out without credentials and
//    some have arrived since; "[401] User credentials expired..." without a
//    refresh token; otherwise renew the credentials (unless they changed
//    since this attempt was stamped), pause timing().tokenRenewPause, repeat.
//  - 403: "[403] Forbidden | PATH".
//  - 429: the rate limiter takes the headers; repeat at once.
//  - anything else: "[STATUS] PATH\nBODY", BODY indented JSON or a dump.
// Every text that reaches a log or an error is redacted (redact.h).
core::Result<net::Response> korvidClient::request(const core::Context& ctx, std::string_view method,
                                                  const std::string& address, const std::optional<std::string>& body,
                                                  const ResultDecoder& result) {
  for (int attempt = 0;; ++attempt) {
    auto [admission, admitErr] = cb_.Admit(ctx);
    if (admitErr) return admitErr;

    auto [url, parseErr] = net::ParseURL(address);
    if (parseErr) {
      admission.Success();
      return redactErr(parseErr, "");
    }
    net::Request req;
    req.method = std::string(method);
    req.url = std::move(url);
    req.ctx = ctx;
    if (body) req.SetBody(*body);
    const std::string path = req.url.path;

    std::string token;
    if (core::Err err = setHeader(req, ctx, token)) return err;
    if (core::Err err = limiter_->Wait(ctx)) return err;
    auto [resp, err] = client_->Do(req);

    if (err) {
      const std::string text = core::ErrText(err);
      if (isFinalTransportFailure(err, text)) return redactErr(err, token);
      if (isProxyAuthFailure(text) && ipcOut_) {
        ipcOut_->Send("message", ipc::ToJSON(ipc::New(ipc::MessageTypeSettingsError, "Proxy authentication required",
                                                      "Configure your proxy authentication and try again.",
                                                      ipc::CodeInvalidProxySettings)));
      }
      if (ctx->Done()) return redactErr(err, token);
      jobLog(ctx, core::Sprintf("[Response Error] Retries: %d | %s | %v\n%v", attempt, path, cb_.Tripped(),
                                Redact(text, token)));
      if (!core::SleepFor(ctx, exponentialBackoffDelay(attempt))) return ctx->Error();
      admission.Success();
      continue;
    }

    const int status = resp.status;
    if (status >= 200 && status <= 399) {
      admission.Success();
      if (!result || isBlank(resp.body)) return std::move(resp);
      core::Err decodeErr = result(resp.body);
      return {std::move(resp), std::move(decodeErr)};
    }
    if (status >= 500 && status != 501) {
      jobLog(ctx, core::Sprintf("[%d] Retries: %d | %s", status, attempt, path));
      admission.Failure();
      if (!core::SleepFor(ctx, exponentialBackoffDelay(attempt))) return ctx->Error();
      continue;
    }
    switch (status) {
      case 401: {
        // Sent before the app's first credentials were stored (they arrive
        // on a lane of their own, beside the command that made this call):
        // repeated at once with them, which is neither an expiry nor a
        // renewal.
        if (token.empty() && !creds_.AccessToken().empty()) {
          admission.Success();
          continue;
        }
        if (creds_.RefreshToken().empty()) return {std::move(resp), core::NewErr(std::string(kCredentialsExpired))};
        // Credentials that changed since this attempt was stamped were
        // renewed by another call: repeat with them instead of asking again.
        if (creds_.AccessToken() == token) renewAuthTokenAndWait(ctx);
        admission.Success();
        if (!core::SleepFor(ctx, core::timing().tokenRenewPause)) return ctx->Error();
        continue;
      }
      case 403:
        admission.Success();
        return {std::move(resp), core::NewErr(Redact(core::Sprintf("[403] Forbidden | %s", path), token))};
      case 429:
        limiter_->SetLimitFromHeaders(resp.header);
        jobLog(ctx, core::Sprintf("[429] Retries: %d | %s ", attempt, path));
        continue;  // the limiter's Wait is the pause; the breaker hears nothing
      default:
        break;
    }
    admission.Success();
    std::string text = Redact(core::Sprintf("[%d] %s\n%s", status, path, describeBody(resp)), token);
    return {std::move(resp), core::NewErr(std::move(text))};
  }
}

core::Result<ApiResponse> korvidClient::call(const core::Context& ctx, std::string_view method,
                                             std::string_view endpoint, const std::optional<std::string>& body,
                                             const ResultDecoder& result) {
  auto [resp, err] = request(orBackground(ctx), method, net::ApiHostUrl() + std::string(endpoint), body, result);
  if (resp.status == 0) return err;
  resp.body.clear();
  resp.body.shrink_to_fit();
  return {std::make_shared<const net::Response>(std::move(resp)), std::move(err)};
}

core::Result<ApiResponse> korvidClient::Get(const core::Context& ctx, std::string_view endpoint,
                                            const ResultDecoder& result) {
  return call(ctx, "GET", endpoint, createRequestBody(nullptr), result);
}

core::Result<ApiResponse> korvidClient::Post(const core::Context& ctx, std::string_view endpoint,
                                             const nlohmann::ordered_json& params, const ResultDecoder& result) {
  return call(ctx, "POST", endpoint, createRequestBody(params), result);
}

core::Result<ApiResponse> korvidClient::Delete(const core::Context& ctx, std::string_view endpoint,
                                               const nlohmann::ordered_json& params, const ResultDecoder& result) {
  return call(ctx, "DELETE", endpoint, createRequestBody(params), result);
}

// ---- page walks ----

core::ChanPtr<net::Page> korvidClient::paginatedRequest(const core::Context& ctx, std::string method,
                                                        std::string address, std::optional<std::string> body) {
  auto pages = core::MakeChan<net::Page>();
  core::Go([self = shared_from_this(), ctx = orBackground(ctx), pages, method = std::move(method),
            address = std::move(address), body = std::move(body)]() mutable {
    const std::string first = address;
    for (int read = 0;; ++read) {
      if (read == self->maxPages_) {
        pages->Send(net::Page{.Err = core::Errorf("the listing ended after %d pages", read), .Body = {}});
        break;
      }
      auto [resp, err] = self->request(ctx, method, address, body, nullptr);
      if (err) {
        pages->Send(net::Page{.Err = std::move(err), .Body = {}});
        break;
      }
      // Blocks until the consumer takes the page; false once it closed the queue.
      if (!pages->Send(net::Page{.Err = nullptr, .Body = std::move(resp.body)})) break;
      const auto link = net::NewLink(resp.header.Get("Link"));
      if (!link || link->Next.empty()) break;
      // The request carries the access token: it goes to the service alone.
      if (!sameOrigin(first, link->Next)) {
        pages->Send(net::Page{
            .Err = core::NewErr(Redact(core::Sprintf("next page %q is not on the service's own site", link->Next),
                                       self->creds_.AccessToken())),
            .Body = {}});
        break;
      }
      address = link->Next;
    }
    pages->Close();
  });
  return pages;
}

core::ChanPtr<net::Page> korvidClient::PaginatedGet(const core::Context& ctx, std::string_view endpoint) {
  return paginatedRequest(ctx, "GET", net::ApiHostUrl() + std::string(endpoint), createRequestBody(nullptr));
}

core::ChanPtr<net::Page> korvidClient::PaginatedPost(const core::Context& ctx, std::string_view endpoint,
                                                     const nlohmann::ordered_json& params) {
  return paginatedRequest(ctx, "POST", net::ApiHostUrl() + std::string(endpoint), createRequestBody(params));
}

// ---- credentials renewal ----

bool korvidClient::isRenewingAuthToken() const {
  std::shared_lock g(mu_);
  return isRefreshingToken_;
}

void korvidClient::RenewAuthToken(const core::Context& /*ctx*/) {
  {
    std::unique_lock g(mu_);
    if (isRefreshingToken_) return;
    isRefreshingToken_ = true;
  }
  creds_.RefreshCredentials();
  if (ipcOut_) ipcOut_->Send("refresh-credentials", "");
  if (creds_.IsRefreshing()) creds_.WaitForFreshCredentials();
  std::unique_lock g(mu_);
  isRefreshingToken_ = false;
}

void korvidClient::renewAuthTokenAndWait(const core::Context& ctx) {
  const core::Context c = orBackground(ctx);
  if (!isRenewingAuthToken()) {
    jobLog(c, "[401] Renewing expired user credentials");
    RenewAuthToken(c);
  }
  while (isRenewingAuthToken()) {
    if (!core::SleepFor(c, core::timing().tokenRenewPoll)) return;
  }
}

}  // namespace quenta::apiclient
