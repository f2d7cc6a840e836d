// Error answers of the API: the REST error document and the GraphQL error
// envelope, so both surfaces report failures the same way everywhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http.h"

namespace sim::apicommon {

// The reason phrase of a status ("Not Found").
std::string_view StatusTitle(int status);

// {"errors":[{"code":status,"title":...,"detail":detail}]} with that status.
server::Response RestError(int status, std::string_view detail);

// One entry of a GraphQL "errors" list; code goes to "extensions".
nlohmann::json GraphQLErrorEntry(std::string_view message, std::string_view code);
// {"errors":[entry],"data":null}, answered with the given HTTP status
// (200 for errors of an operation, 400 for a malformed request).
server::Response GraphQLError(std::string_view message, std::string_view code, int status = 200);

// The "retry-after" answer of an exhausted request budget.
server::Response RestTooManyRequests(int retryAfterSeconds);
server::Response GraphQLTooManyRequests(int retryAfterSeconds);

}  // namespace sim::apicommon
