// Who is asking: the admission of an API request. It paces the caller,
// checks the bearer token and any review-link credentials, and answers the
// refusal in the form of the surface (REST error document or GraphQL
// envelope) when the request may not go on.
#pragma once

#include <optional>
#include <string>

#include "apicommon/pacing.h"
#include "app/service.h"
#include "server/http.h"

namespace sim::apicommon {

enum class Surface { Rest, GraphQL };

struct Caller {
  std::optional<store::User> user;        // a valid bearer token's user
  std::string accountId;                  // that user's account
  std::optional<store::ReviewLink> link;  // review-link credentials that were accepted
};

struct Admission {
  std::optional<Caller> caller;  // set when admitted
  server::Response refusal;      // the answer otherwise
};

// An Authorization header, when present, must hold a valid token even on
// review-link requests (so an expired token is always reported as such).
// Review-link credentials must name a known link and, when it has one, its
// password. A request with neither a user nor a link is refused.
Admission Admit(const server::Request& request, const Service& service, Pacer& pacer, Surface surface);

}  // namespace sim::apicommon
