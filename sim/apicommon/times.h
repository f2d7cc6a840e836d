// Points in time on the wire: RFC 3339 in UTC with up to nine fractional
// digits, trailing zeros dropped ("2024-05-01T10:20:30.25Z").
#pragma once

#include <optional>
#include <string>

#include "store/model.h"

namespace sim::apicommon {

std::string Rfc3339(store::Time t);
// Empty for an absent time and for the zero time (the epoch), which the
// records treat as "not set".
bool IsSet(const std::optional<store::Time>& t);
bool IsSet(store::Time t);

}  // namespace sim::apicommon
