// Asset routes: one asset, a folder's children (paged, sorted, trimmed),
// creating a folder or a file for upload, and a folder's tree.
#include <algorithm>
#include <set>

#include "apicommon/assets.h"
#include "rest/api.h"
#include "rest/paging.h"

namespace sim::rest {

using nlohmann::json;

namespace {

// Serves one asset, a paged list of children, a subtree, and the creation of a child, all
// addressed by an asset id in the path. The handlers resolve that id through FindAsset and answer
// with its refusal when the caller does not reach the asset; creation first passes RequireWriter.
// Helpers that check input return an error text, where an empty string means success, and the
// handlers turn such a text into a 400. Reads build their records with RecordFor, which trims them
// for review-link callers. The functions keep no state between requests; assets are read from and
// written to the service's store.
constexpr std::int64_t kChildrenPageSize = 150;
constexpr std::int64_t kDefaultTreeDepth = 1;
// A larger requested depth is lowered to this rather than refused, which also keeps the later cast
// to int within range.
constexpr std::int64_t kMaxTreeDepth = 50;

// One key of a "sort" list: a field, descending when written "-field".
struct SortKey {
  std::string field;
  bool descending = false;
};

// Splits at commas and appends the keys in order of precedence: "-filesize,name" gives filesize
// descending, then name ascending. An empty segment counts as an unknown field, so "" and "name,"
// are both errors. On an error, out may already hold the keys before the bad one, so callers must
// not use it.
std::string parseSort(const std::string& text, std::vector<SortKey>& out) {
  static const std::set<std::string> kFields = {"name", "id", "inserted_at", "filesize", "type"};
  std::size_t start = 0;
  // The bound is inclusive so that the segment after the last comma is checked too, even when
  // empty; the last pass sets start to size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(',', start), text.size());
    SortKey key{text.substr(start, end - start)};
    if (key.field.starts_with('-')) {
      key.descending = true;
      key.field.erase(0, 1);
    }
    if (!kFields.contains(key.field)) return "sort: unknown field \"" + key.field + "\"";
    out.push_back(std::move(key));
    start = end + 1;
  }
  return {};
}

// Returns -1, 0 or 1 using only operator<. A field not tested by name falls through to type, so a
// field added to kFields in parseSort needs its own line here.
int compareBy(const store::Asset& a, const store::Asset& b, const std::string& field) {
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (field == "name") return cmp(a.name, b.name);
  if (field == "id") return cmp(a.id, b.id);
  if (field == "inserted_at") return cmp(a.insertedAt, b.insertedAt);
  if (field == "filesize") return cmp(a.filesize, b.filesize);
  return cmp(a.type, b.type);
}

// The first key on which two assets differ decides. Descending flips the test on c instead of
// negating the whole result, so equal assets still compare as not less, as std::stable_sort
// requires. Assets equal under all keys keep their incoming order.
void sortAssets(std::vector<store::Asset>& assets, const std::vector<SortKey>& keys) {
  std::stable_sort(assets.begin(), assets.end(), [&](const store::Asset& a, const store::Asset& b) {
    for (const SortKey& k : keys) {
      const int c = compareBy(a, b, k.field);
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return false;
  });
}

// Members the client asks to leave out of each record: "a.source" names
// the asset member "source"; names without the "a." prefix name relations
// ("project", "creator") that records carry no further. "id" always stays.
std::set<std::string> droppedMembers(const server::Request& request) {
  // Both parameters feed one set, so a name given twice counts once. For example
  // "a.source,project,a.id" yields "source" and "project": the prefix is cut before the "id" test,
  // so "a.id" is ignored as well.
  std::set<std::string> out;
  for (const char* param : {"excluded_fields", "hard_drop_fields"}) {
    std::optional<std::string> list = request.Query(param);
    if (!list) continue;
    std::size_t start = 0;
    while (start <= list->size()) {
      std::size_t end = std::min(list->find(',', start), list->size());
      std::string name = list->substr(start, end - start);
      if (name.starts_with("a.")) name.erase(0, 2);
      if (!name.empty() && name != "id") out.insert(name);
      start = end + 1;
    }
  }
  return out;
}

// An absent parameter leaves out untouched, so the caller's initial value is the default. The
// match is exact: "1" or "True" gives the error text.
std::string readFlag(const server::Request& request, const char* name, bool& out) {
  std::optional<std::string> v = request.Query(name);
  if (!v) return {};
  if (*v == "true") {
    out = true;
  } else if (*v == "false") {
    out = false;
  } else {
    return std::string(name) + " must be true or false";
  }
  return {};
}

// The members of a container: a folder's children, a stack's versions
// (newest first).
std::vector<store::Asset> membersOf(const Service& service, const store::Asset& container) {
  if (container.type != "version_stack") return service.store.Children(container.id);
  std::vector<store::Asset> out;
  for (const std::string& id : container.versions) {
    // A version id the store no longer finds is skipped, so the list, and the total counted from
    // it, can be shorter than container.versions.
    if (std::optional<store::Asset> v = service.store.FindAsset(id)) out.push_back(std::move(*v));
  }
  return out;
}

server::Response getAsset(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  FoundAsset found = FindAsset(api, caller, request.params["id"]);
  if (!found.asset) return std::move(found.refusal);
  // Only the exact value "cover_asset" has an effect; other values are ignored without an error.
  const std::string include = request.Query("include").value_or("");
  return server::Response::Json(200, RecordFor(api, caller, *found.asset, include == "cover_asset"));
}

server::Response getChildren(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  FoundAsset found = FindAsset(api, caller, request.params["id"]);
  if (!found.asset) return std::move(found.refusal);
  // Only files are turned away; a version stack passes and lists its versions through membersOf.
  if (found.asset->type == "file") {
    return apicommon::RestError(422, "asset " + found.asset->id + " is a file; only folders have children");
  }
  PageSpec spec;
  if (std::string err = ReadPageSpec(request, kChildrenPageSize, spec); !err.empty()) {
    return apicommon::RestError(400, err);
  }
  // Deleted assets are gone from the store's listings, so include_deleted
  // is checked but lists the same assets either way.
  bool includeDeleted = false;
  if (std::string err = readFlag(request, "include_deleted", includeDeleted); !err.empty()) {
    return apicommon::RestError(400, err);
  }
  std::vector<SortKey> sort;
  // The id in the default order breaks ties between equal names, so that successive page requests
  // cut the same sequence.
  if (std::string err = parseSort(request.Query("sort").value_or("name,id"), sort); !err.empty()) {
    return apicommon::RestError(400, err);
  }
  std::vector<store::Asset> children = membersOf(api.service, *found.asset);
  // Sorting covers the whole list before the page is cut, and works on the stored assets rather
  // than the records, so a client may sort by a field it has also excluded.
  sortAssets(children, sort);
  const std::set<std::string> dropped = droppedMembers(request);
  // A page past the end yields an empty range, hence 200 with an empty array, while the headers
  // still carry the full count.
  auto [first, last] = PageBounds(spec, children.size());
  json page = json::array();
  for (std::size_t i = first; i < last; ++i) {
    json record = RecordFor(api, caller, children[i]);
    // Erasing a key the record does not have does nothing, so unknown names in the drop list are
    // harmless.
    for (const std::string& name : dropped) record.erase(name);
    page.push_back(std::move(record));
  }
  server::Response response = server::Response::Json(200, page);
  SetPageHeaders(response, request, api.service, spec, children.size());
  return response;
}

struct PostedAsset {
  std::string name, type, filetype;
  std::int64_t filesize = 0;
};

// The new asset described by a posted record; an error text when the
// record is not one.
std::string readPosted(const json& body, PostedAsset& out) {
  // The first failing check supplies the message. Member types are read before any value is
  // judged, so a wrongly typed filesize is reported ahead of an unacceptable name.
  if (!body.is_object()) return "the body must be a JSON object describing the asset";
  std::string err;
  if (!(err = apicommon::ReadString(body, "name", out.name)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "type", out.type)).empty()) return err;
  if (!(err = apicommon::ReadString(body, "filetype", out.filetype)).empty()) return err;
  if (!(err = apicommon::ReadInt(body, "filesize", out.filesize)).empty()) return err;
  if (!(err = apicommon::CheckAssetName(out.name)).empty()) return "member \"name\": " + err;
  if (out.type != "file" && out.type != "folder") return "member \"type\" must be \"file\" or \"folder\"";
  if (out.filesize < 0) return "member \"filesize\" may not be negative";
  return {};
}

// The checks run in a fixed order that decides which error a client sees: 403 for a caller who may
// not write, 404 for the parent, 400 for the body, then 422 for a parent that is not a folder.
server::Response createChild(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  if (std::optional<server::Response> refusal = RequireWriter(caller)) return std::move(*refusal);
  FoundAsset parent = FindAsset(api, caller, request.params["id"]);
  if (!parent.asset) return std::move(parent.refusal);
  apicommon::ParsedBody body = apicommon::ParseJsonBody(request.body);
  if (!body.error.empty()) return apicommon::RestError(400, body.error);
  PostedAsset posted;
  if (std::string err = readPosted(body.value, posted); !err.empty()) return apicommon::RestError(400, err);
  if (parent.asset->type != "folder") {
    return apicommon::RestError(422, "asset " + parent.asset->id + " is not a folder");
  }
  // For a folder only the name is used; a posted filetype or filesize is checked but then dropped.
  store::Asset draft = posted.type == "folder" ? apicommon::FolderDraft(*parent.asset, posted.name)
                                               : apicommon::FileDraft(api.service, *parent.asset, posted.name,
                                                                      posted.filetype, posted.filesize);
  // parent was looked up earlier, so the store has the last word on whether it can still take a
  // child; an empty result becomes a 422.
  std::optional<store::Asset> created = api.service.store.CreateChild(parent.asset->id, std::move(draft));
  if (!created) return apicommon::RestError(422, "asset " + parent.asset->id + " is no longer a folder");
  // AssetRecord is enough here because RequireWriter has already refused review-link callers, the
  // only ones RecordFor trims.
  return server::Response::Json(201, AssetRecord(*created, api.service));
}

// The subtree as an object: each folder's id names the array of its
// direct children, the requested folder first and always present.
server::Response getTree(const Api& api, server::Request& request, const apicommon::Caller& caller) {
  FoundAsset found = FindAsset(api, caller, request.params["id"]);
  if (!found.asset) return std::move(found.refusal);
  if (found.asset->type == "file") {
    return apicommon::RestError(422, "asset " + found.asset->id + " is a file; only folders have a tree");
  }
  std::int64_t depth = kDefaultTreeDepth;
  if (std::optional<std::string> text = request.Query("depth")) {
    std::optional<std::int64_t> n = apicommon::ParseInteger(*text);
    if (!n || *n < 1) return apicommon::RestError(400, "depth must be an integer of at least 1");
    // depth=200 becomes 50, while depth=0 was refused just above.
    depth = std::min(*n, kMaxTreeDepth);
  }
  json tree = json::object();
  // Seeded up front so that a folder without children still answers with its id and an empty
  // array.
  tree[found.asset->id] = json::array();
  for (const store::Asset& a : api.service.store.Descendants(found.asset->id, static_cast<int>(depth))) {
    // Indexing a parent id not yet in the object creates a null, which push_back turns into an
    // array, so no other key needs preparing.
    tree[a.parentId].push_back(RecordFor(api, caller, a));
  }
  return server::Response::Json(200, tree);
}

}  // namespace

// The {id} in each pattern must match the name the handlers read from request.params. Each Guarded
// call gets its own shared reference to api, which keeps the Api alive as long as the handlers.
void RegisterAssetRoutes(server::Router& router, ApiRef api) {
  router.Add("GET", "/v2/assets/{id}", "rest.asset", Guarded(api, getAsset));
  router.Add("GET", "/v2/assets/{id}/children", "rest.children", Guarded(api, getChildren));
  router.Add("POST", "/v2/assets/{id}/children", "rest.create_child", Guarded(api, createChild));
  router.Add("GET", "/v2/assets/{id}/tree", "rest.tree", Guarded(api, getTree));
}

}  // namespace sim::rest
