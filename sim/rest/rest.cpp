// REST v2: admission of every request, the health check, and the routes of
// the other files of this folder.
#include "rest/rest.h"

#include "rest/api.h"

namespace sim::rest {

using nlohmann::json;

// Wraps route handlers so that they run only for admitted callers, and wires up the whole REST
// surface. A wrapped request goes through Admit; without a caller its refusal is the answer,
// otherwise fn runs, and a std::exception thrown on the way becomes a 500. Handlers then use
// RequireWriter, FindAsset and RecordFor for the checks and trimming they share.
server::Handler Guarded(ApiRef api, CallerHandler fn) {
  return [api = std::move(api), fn = std::move(fn)](server::Request& request) -> server::Response {
    try {
      apicommon::Admission admission = apicommon::Admit(request, api->service, *api->pacer, apicommon::Surface::Rest);
      if (!admission.caller) return std::move(admission.refusal);
      return fn(*api, request, *admission.caller);
    } catch (const std::exception& e) {
      return apicommon::RestError(500, std::string("internal error: ") + e.what());
    }
  };
}

// An empty result means the caller may go on. The link is tested first, so link callers get the
// read-only message.
std::optional<server::Response> RequireWriter(const apicommon::Caller& caller) {
  if (caller.link) return apicommon::RestError(403, "review links give read-only access");
  if (!caller.user) return apicommon::RestError(403, "an access token is required to change assets");
  return std::nullopt;
}

FoundAsset FindAsset(const Api& api, const apicommon::Caller& caller, const std::string& id) {
  FoundAsset out;
  out.asset = apicommon::FindReachableAsset(api.service, caller, id);
  // Unknown and unreachable ids get the same 404.
  if (!out.asset) out.refusal = apicommon::RestError(404, "asset " + id + " not found");
  return out;
}

json RecordFor(const Api& api, const apicommon::Caller& caller, const store::Asset& asset, bool withCover) {
  json record = AssetRecord(asset, api.service, withCover);
  if (caller.link && !caller.link->downloadingEnabled) {
    // The cover asset is a full record nested in this one, so its addresses must be removed too;
    // the pointer is null when there is none.
    for (json* r : {&record, record.contains("cover_asset") ? &record["cover_asset"] : nullptr}) {
      if (r == nullptr) continue;
      for (const char* key : {"original", "downloads", "image_full"}) r->erase(key);
    }
  }
  return record;
}

void Register(server::Router& router, Service& service) {
  // One Api, and so one pacer, is shared by all guarded routes. It holds service by reference, so
  // the service must outlive the router's handlers.
  auto api = std::make_shared<Api>(Api{service, apicommon::SharedPacer(service)});
  // Registered without Guarded, so health checks need no token and are not paced here.
  router.Add("GET", "/v2/health", "rest.health", [](server::Request&) {
    return server::Response::Json(200, json{{"ok", true}});
  });
  RegisterAssetRoutes(router, api);
  RegisterBatchRoutes(router, api);
  RegisterDirectoryRoutes(router, api);
  RegisterReviewLinkRoutes(router, api);
  RegisterSearchRoutes(router, api);
}

}  // namespace sim::rest
