// Library search: files of the caller's account whose names contain the
// query, optionally within one project, one page of results per request.
#include <algorithm>

#include "rest/api.h"
#include "rest/paging.h"

namespace sim::rest {

using nlohmann::json;

namespace {

// Answers one page of library search results from a JSON body of options. readOptions fills
// SearchOptions or returns an error text, which search sends as a 400. search then checks the
// caller, account and project, and asks the store for the hits up to the end of the wanted page.
// It drops those of earlier pages itself and turns the rest into records. The options live only
// for the one request.
constexpr std::int64_t kSearchPageSize = 25;
constexpr std::int64_t kMaxSearchPageSize = 100;
// Bounds the hits one request can ask of the store: 1000 pages of 100 make 100000.
constexpr std::int64_t kMaxSearchPage = 1000;

struct SearchOptions {
  std::string query, accountId, projectId, type;
  bool shared = false;
  std::int64_t page = 1, pageSize = kSearchPageSize;
};

std::string readOptions(const json& body, SearchOptions& o) {
  if (!body.is_object()) return "the body must be a JSON object of search options";
  std::string err;
  // Sinks for members that are only type-checked; later reads may overwrite them and nobody looks
  // at the result.
  bool ignoredFlag = false;
  std::string ignoredText;
  std::vector<std::string> ignoredList;
  // Members the search reads, then members it accepts but has no use for:
  // each must still have its documented type.
  if (!(err = apicommon::ReadString(body, "q", o.query)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "account_id", o.accountId)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "project_id", o.projectId)).empty()) return err;
  if (!(err = apicommon::ReadBool(body, "shared_projects", o.shared)).empty()) return err;
  if (!(err = apicommon::ReadInt(body, "page", o.page)).empty()) return err;
  if (!(err = apicommon::ReadInt(body, "page_size", o.pageSize)).empty()) return err;
  if (!(err = apicommon::ReadBool(body, "include_deleted", ignoredFlag)).empty()) return err;
  if (!(err = apicommon::ReadBool(body, "persist", ignoredFlag)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "include", ignoredText)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "sort", ignoredText)).empty()) return err;
  if (!(err = apicommon::ReadStringList(body, "team_id", ignoredList)).empty()) return err;
  // A null filter counts as absent. Keys other than "type" must hold strings too, but are then
  // dropped.
  if (auto it = body.find("filter"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return "member \"filter\" must be an object of strings";
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return "member \"filter\" must be an object of strings";
      if (key == "type") o.type = value.get<std::string>();
    }
  }
  if (!o.type.empty() && o.type != "file" && o.type != "folder" && o.type != "version_stack") {
    return "filter type must be \"file\", \"folder\" or \"version_stack\"";
  }
  // Page 0 would make the offset in search negative before its cast to an unsigned type. The text
  // repeats kMaxSearchPage, so the two must change together.
  if (o.page < 1 || o.page > kMaxSearchPage) return "page must be between 1 and 1000";
  // A page size out of range is adjusted, not refused: 0 becomes 1 and 500 becomes 100.
  o.pageSize = std::clamp<std::int64_t>(o.pageSize, 1, kMaxSearchPageSize);
  return {};
}

server::Response search(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  if (caller.link || !caller.user) return apicommon::RestError(403, "library search needs an access token");
  apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
  if (!body.error.empty()) return apicommon::RestError(400, body.error);
  SearchOptions o;
  if (std::string err = readOptions(body.value, o); !err.empty()) return apicommon::RestError(400, err);
  if (o.accountId.empty()) o.accountId = caller.accountId;
  // The same 404 goes out whether or not the other account exists, as no lookup is made.
  if (o.accountId != caller.accountId) return apicommon::RestError(404, "account " + o.accountId + " not found");
  if (!o.projectId.empty() && !apicommon::ReachesProject(api.service, caller, o.projectId)) {
    return apicommon::RestError(404, "project " + o.projectId + " not found");
  }
  // Page 3 of 25 gives offset 50 and a limit of 75, so the loop below returns hits 50 to 74.
  const auto offset = static_cast<std::size_t>((o.page - 1) * o.pageSize);
  const std::vector<store::Asset> hits = api.service.store.Search(o.accountId, o.projectId, o.query, o.type, o.shared,
                                                                  offset + static_cast<std::size_t>(o.pageSize));
  json page = json::array();
  // With no more hits than the offset the loop never runs, and a page past the end is an empty
  // array with status 200.
  for (std::size_t i = offset; i < hits.size(); ++i) page.push_back(RecordFor(api, caller, hits[i]));
  server::Response response = server::Response::Json(200, page);
  response.Set("page", std::to_string(o.page));
  // States the size after clamping, which may differ from the one asked for.
  response.Set("per-page", std::to_string(o.pageSize));
  return response;
}

}  // namespace

void RegisterSearchRoutes(server::Router& router, ApiRef api) {
  router.Add("POST", "/v2/search/library", "rest.search", Guarded(api, search));
}

}  // namespace sim::rest
