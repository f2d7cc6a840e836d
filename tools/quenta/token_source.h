// The user's tokens and their renewal: a refresh token exchanged for a
// fresh access token at the service's token endpoint.
#pragma once

#include <string>

#include "core/result.h"

namespace quenta::driver {

struct Tokens {
  std::string access;   // "Bearer <jwt>" as the worker sends it
  std::string refresh;
};

// POSTs grant_type=refresh_token to tokenURL (trusting caFile when given)
// and returns the renewed tokens; the refresh token stays when the answer
// names none.
core::Result<Tokens> RenewTokens(const std::string& tokenURL, const std::string& caFile, const Tokens& current);

}  // namespace quenta::driver
