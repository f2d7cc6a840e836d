// A review link's items, paged: readable with the link's credentials, or
// by users of the account that owns the link's project.
#include "rest/api.h"
#include "rest/paging.h"

namespace sim::rest {

using nlohmann::json;

namespace {

constexpr std::int64_t kItemsPageSize = 200;

bool mayRead(const Api& api, const apicommon::Caller& caller, const store::ReviewLink& link) {
  if (caller.link) return caller.link->id == link.id;
  std::optional<store::Account> owner = api.service.store.AccountOfProject(link.projectId);
  return caller.user && owner && owner->id == caller.accountId;
}

server::Response getItems(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  const std::string& id = request.params["id"];
  std::optional<store::ReviewLink> link = api.service.store.FindReviewLink(id);
  if (!link || !mayRead(api, caller, *link)) return apicommon::RestError(404, "review link " + id + " not found");
  PageSpec spec;
  if (std::string err = ReadPageSpec(request, kItemsPageSize, spec); !err.empty()) {
    return apicommon::RestError(400, err);
  }
  std::vector<store::Asset> items;
  for (const std::string& itemId : link->itemIds) {
    if (std::optional<store::Asset> a = api.service.store.FindAsset(itemId)) items.push_back(std::move(*a));
  }
  // Viewers see the link's items through its eyes (its download setting),
  // whoever asks.
  apicommon::Caller viewer = caller;
  viewer.link = link;
  auto [first, last] = PageBounds(spec, items.size());
  json page = json::array();
  for (std::size_t i = first; i < last; ++i) page.push_back({{"asset", RecordFor(api, viewer, items[i], true)}});
  server::Response response = server::Response::Json(200, page);
  SetPageHeaders(response, request, api.service, spec, items.size());
  return response;
}

}  // namespace

void RegisterReviewLinkRoutes(server::Router& router, ApiRef api) {
  router.Add("GET", "/v2/review_links/{id}/items/shared", "rest.review_link_items", Guarded(api, getItems));
}

}  // namespace sim::rest
