// Batch routes: deleting up to kMaxBatchDelete assets per request, and the
// upload status of many assets at once, paged by "Link" with the same body
// posted to every page.
#include <set>

#include "rest/api.h"
#include "rest/paging.h"

namespace sim::rest {

using nlohmann::json;

namespace {

// Handles two requests that name many assets in a JSON body: deleting them, and reporting their
// records page by page. Both require a writer, parse and check the whole body, and only then touch
// assets one id at a time through FindReachableAsset. Ids the caller does not reach never fail the
// request: deletion lists them as not found, the status route leaves them out. Body errors become
// a 400 before any asset is deleted or looked up.
constexpr std::size_t kMaxBatchDelete = 100;
constexpr std::size_t kMaxStatusIds = 10000;
constexpr std::int64_t kStatusPageSize = 500;

// The ids of {"batch":[{"id":...},...]}; an error text when malformed.
std::string readBatch(const json& body, std::vector<std::string>& ids) {
  // The order matters: indexing a const JSON object with a missing key is undefined, so contains
  // has to come before the subscript. The entries below are tested in the same way, with the
  // string test ahead of get_ref, which throws on another type.
  if (!body.is_object() || !body.contains("batch") || !body["batch"].is_array()) {
    return "the body must be {\"batch\":[{\"id\":...},...]}";
  }
  const json& batch = body["batch"];
  if (batch.empty()) return "the batch is empty";
  // Entries are counted as sent, repeats included: 100 pass, 101 are refused.
  if (batch.size() > kMaxBatchDelete) {
    return "a batch holds at most " + std::to_string(kMaxBatchDelete) + " assets; this one holds " +
           std::to_string(batch.size());
  }
  for (const json& item : batch) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
        item["id"].get_ref<const std::string&>().empty()) {
      return "every batch entry must be an object with a string \"id\"";
    }
    ids.push_back(item["id"].get<std::string>());
  }
  return {};
}

// Deletes what the caller reaches; unknown, already deleted and foreign
// assets are listed as not found and do not fail the batch.
server::Response deleteBatch(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  if (std::optional<server::Response> refusal = RequireWriter(caller)) return std::move(*refusal);
  apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
  if (!body.error.empty()) return apicommon::RestError(400, body.error);
  std::vector<std::string> ids;
  // All entries are checked before the loop starts, so one malformed entry means nothing is
  // deleted.
  if (std::string err = readBatch(body.value, ids); !err.empty()) return apicommon::RestError(400, err);
  json deleted = json::array(), missing = json::array();
  for (const std::string& id : ids) {
    const bool reached = apicommon::FindReachableAsset(api.service, caller, id).has_value();
    // Reach is tested first, so Delete is never called on an asset outside the caller's reach.
    // Each id is looked up at its turn, after the deletions before it have taken effect; there is
    // no rollback.
    if (reached && api.service.store.Delete(id)) {
      deleted.push_back(id);
    } else {
      missing.push_back(id);
    }
  }
  return server::Response::Json(200, json{{"deleted", deleted}, {"not_found", missing}});
}

server::Response uploadStatus(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  if (std::optional<server::Response> refusal = RequireWriter(caller)) return std::move(*refusal);
  apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
  if (!body.error.empty()) return apicommon::RestError(400, body.error);
  if (!body.value.is_object()) return apicommon::RestError(400, "the body must be a JSON object");
  std::vector<std::string> ids;
  std::int64_t size = kStatusPageSize;
  std::string err = apicommon::ReadStringList(body.value, "asset_ids", ids);
  if (err.empty()) err = apicommon::ReadInt(body.value, "page_size", size);
  // Tests for the key itself, since an empty ids would not tell a missing list from an empty one.
  if (err.empty() && !body.value.contains("asset_ids")) err = "member \"asset_ids\" is required";
  if (err.empty() && ids.size() > kMaxStatusIds) {
    err = "at most " + std::to_string(kMaxStatusIds) + " asset ids per request";
  }
  if (!err.empty()) return apicommon::RestError(400, err);

  PageSpec spec;
  // The body's page_size is passed as the default, so one in the query wins: 200 in the body and
  // 50 in the query gives pages of 50. With neither, pages hold 500.
  if (std::string e = ReadPageSpec(request, size, spec); !e.empty()) return apicommon::RestError(400, e);
  if (!request.Query("page_size")) spec.size = ClampPageSize(size);
  std::vector<store::Asset> found;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // Repeats are dropped and the first occurrence keeps its place: "a", "b", "a" counts as two
    // assets. Following the posted order is what makes pages line up when the same body is sent
    // again.
    if (!seen.insert(id).second) continue;
    if (std::optional<store::Asset> a = apicommon::FindReachableAsset(api.service, caller, id)) {
      found.push_back(std::move(*a));
    }
  }
  auto [first, last] = PageBounds(spec, found.size());
  json page = json::array();
  // Records are built only for the requested page, though reach was tested for all ids because the
  // total needs it. Review links were refused above, so RecordFor's trimming is not needed.
  for (std::size_t i = first; i < last; ++i) page.push_back(AssetRecord(found[i], api.service));
  server::Response response = server::Response::Json(200, page);
  SetPageHeaders(response, request, api.service, spec, found.size());
  return response;
}

}  // namespace

void RegisterBatchRoutes(server::Router& router, ApiRef api) {
  router.Add("DELETE", "/v2/batch/assets", "rest.batch_delete", Guarded(api, deleteBatch));
  router.Add("POST", "/v2/batch/assets/upload_status", "rest.upload_status", Guarded(api, uploadStatus));
}

}  // namespace sim::rest
