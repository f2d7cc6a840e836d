// The reader of the access token: the expiry and issue times from the JWT
// payload (the signature is not checked; the service does that), and whether
// the token is close enough to its expiry to be renewed.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace quenta::apiclient {

using Seconds = std::chrono::sys_seconds;

// What the JWT payload says: "exp" and "iat", whole seconds since the Unix
// epoch; the epoch itself when absent or null.
struct Claims {
  Seconds ExpiresAt{};
  Seconds IssuedAt{};
};

// Reads the claims of a token: the second "."-separated piece, unpadded
// URL-safe Base64, is JSON. A "Bearer " prefix does not matter (it sits in
// the first piece). Errors: "invalid JWT. Has only N of 2 parts", "failed
// decoding JWT string\n<cause>", and the JSON reader's own error.
core::Result<Claims> decode(std::string_view token);

// True when the token reads and expires in less than
// timing().tokenRefreshAhead (6 minutes) from now, or has expired.
bool ShouldRefreshAuthToken(std::string_view token);

}  // namespace quenta::apiclient
