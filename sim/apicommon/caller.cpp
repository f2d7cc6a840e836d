// Admission of API requests: pacing, bearer tokens, review-link credentials.
#include "apicommon/caller.h"

#include "apicommon/credentials.h"
#include "apicommon/errors.h"

namespace sim::apicommon {

namespace {

// Decides whether an API request may go on, and as whom. Admit checks the request budget, then the
// bearer token, then the link credentials, and the first check that fails ends it with a response
// in the surface's form. admitLink writes into the Caller that Admit is building and returns a
// response only to refuse.
Admission refuse(server::Response r) { return Admission{std::nullopt, std::move(r)}; }

Admission unauthenticated(Surface surface, const std::string& why) {
  if (surface == Surface::Rest) return refuse(RestError(401, why));
  return refuse(GraphQLError("unauthenticated: " + why, "UNAUTHENTICATED"));
}

// Fills caller.link from the request's review-link credentials; a refusal
// when they name no link or the wrong password.
std::optional<server::Response> admitLink(const server::Request& request, const Service& service, Surface surface,
                                          Caller& caller) {
  std::optional<LinkCredentials> creds;
  if (surface == Surface::Rest) {
    creds = RestLinkCredentials(request);
  } else {
    ShareHeader share = GraphQLLinkCredentials(request);
    if (share.malformed) {
      return GraphQLError("bad request: x-korvid-share-authentication is not Base64 of \"id:password\"",
                          "BAD_USER_INPUT");
    }
    creds = std::move(share.credentials);
  }
  // Missing credentials are no refusal here, since a token may be enough; Admit checks at the end
  // that there is a user or a link.
  if (!creds) return std::nullopt;
  std::optional<store::ReviewLink> link = service.store.FindReviewLink(creds->id);
  if (!link) {
    if (surface == Surface::Rest) return RestError(404, "review link " + creds->id + " not found");
    return GraphQLError("not found: share " + creds->id, "NOT_FOUND");
  }
  // A link without a password accepts the request whatever password was sent.
  if (!link->password.empty() && creds->password != link->password) {
    const std::string why =
        creds->password.empty() ? "this review link requires a password" : "wrong password for this review link";
    if (surface == Surface::Rest) return RestError(403, why);
    return GraphQLError("forbidden: " + why, "FORBIDDEN");
  }
  caller.link = std::move(link);
  return std::nullopt;
}

}  // namespace

Admission Admit(const server::Request& request, const Service& service, Pacer& pacer, Surface surface) {
  // A value is the number of seconds to wait. Pacing comes before the token and store lookups, so
  // a request over budget costs neither.
  if (std::optional<int> wait =
          pacer.Take(Pacer::KeyOf(request), service.settings.rateLimit, service.settings.rateBurst)) {
    return refuse(surface == Surface::Rest ? RestTooManyRequests(*wait) : GraphQLTooManyRequests(*wait));
  }
  Caller caller;
  if (std::string auth = request.Header("authorization"); !auth.empty()) {
    std::optional<auth::TokenClaims> claims = service.tokens.Verify(auth);
    if (!claims) return unauthenticated(surface, "the access token is invalid or has expired");
    caller.user = service.store.FindUser(claims->subject);
    // A verified token still needs its user in the store; without one it is refused with the same
    // status as an invalid token.
    if (!caller.user) return unauthenticated(surface, "the access token names no known user");
    caller.accountId = caller.user->accountId;
  }
  if (std::optional<server::Response> refusal = admitLink(request, service, surface, caller)) {
    return refuse(std::move(*refusal));
  }
  if (!caller.user && !caller.link) {
    return unauthenticated(surface, "an access token (\"Authorization: Bearer <token>\") is required");
  }
  return Admission{std::move(caller), {}};
}

}  // namespace sim::apicommon
