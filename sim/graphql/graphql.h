// The GraphQL endpoint "/graphql": operations dispatched by operationName
// after checking the document defines that operation, cursor paging and the
// error envelope.
#pragma once

#include <string>

#include "app/service.h"
#include "server/router.h"

namespace sim::graphql {

void Register(server::Router& router, Service& service);

// The operation a GraphQL request names ("operationName"), or the empty
// text when the body is not a readable envelope. Used to count and script
// requests per operation; never throws.
std::string OperationName(const server::Request& request);

}  // namespace sim::graphql
