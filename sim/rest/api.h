// What the REST route files share: the service with its pacer, handlers
// that run only for admitted callers, and small answer helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "apicommon/caller.h"
#include "apicommon/errors.h"
#include "apicommon/json_body.h"
#include "apicommon/pacing.h"
#include "apicommon/reach.h"
#include "app/service.h"
#include "rest/records.h"
#include "server/router.h"

namespace sim::rest {

struct Api {
  Service& service;
  std::shared_ptr<apicommon::Pacer> pacer;
};
using ApiRef = std::shared_ptr<Api>;

using CallerHandler = std::function<server::Response(const Api&, server::Request&, const apicommon::Caller&)>;

// Admits the request (pacing, token, review-link credentials), then runs
// fn. Anything fn throws becomes a 500 error document, never a crash.
server::Handler Guarded(ApiRef api, CallerHandler fn);

// Changes are for users acting on their own account; review-link callers
// only read. A refusal (403) when the caller may not change anything.
std::optional<server::Response> RequireWriter(const apicommon::Caller& caller);

// The asset the caller reaches, or the 404 answer.
struct FoundAsset {
  std::optional<store::Asset> asset;
  server::Response refusal;
};
FoundAsset FindAsset(const Api& api, const apicommon::Caller& caller, const std::string& id);

// AssetRecord as this caller may see it: through a review link that does
// not allow downloads, without any download address.
nlohmann::json RecordFor(const Api& api, const apicommon::Caller& caller, const store::Asset& asset,
                         bool withCover = false);

void RegisterAssetRoutes(server::Router& router, ApiRef api);
void RegisterBatchRoutes(server::Router& router, ApiRef api);
void RegisterDirectoryRoutes(server::Router& router, ApiRef api);
void RegisterReviewLinkRoutes(server::Router& router, ApiRef api);
void RegisterSearchRoutes(server::Router& router, ApiRef api);

}  // namespace sim::rest
