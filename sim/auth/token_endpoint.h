// The token endpoint "/oauth/token" (route "auth.token"): a refresh token is
// exchanged for a fresh access token. The refresh token stays valid, so a
// client may renew as often as it likes.
#pragma once

#include "app/service.h"
#include "server/router.h"

namespace sim::auth {

void RegisterTokenEndpoint(server::Router& router, Service& service);

}  // namespace sim::auth
