// The write operations: transfer batches, and the file and folder assets
// an upload adds to one.
#include <algorithm>
#include <cctype>
#include <set>

#include "apicommon/assets.h"
#include "apicommon/json_body.h"
#include "graphql/nodes.h"
#include "graphql/operations.h"

namespace sim::graphql {

using nlohmann::json;

namespace {

// Limits both the files of one request and the entries of one tree. The error messages spell out
// 100, so they have to change with it.
constexpr std::size_t kMaxEntries = 100;
// Matched exactly, unlike the entry types compared with equalFold: "desktop" is refused. The error
// text lists the values by hand and must be kept in step.
const std::set<std::string> kUploadedVia = {"DESKTOP", "WEB", "MOBILE", "API"};
const std::set<std::string> kBatchStatuses = {"CREATED", "PROCESSING", "UPLOADING", "COMPLETED", "FAILED", "CANCELLED"};

// The four-iterator form of std::equal returns false for different lengths, so "files" does not
// match "file". The casts are needed because std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// For example, field "assets[2]" and why "filesize may not be negative" give "input.assets[2]:
// filesize may not be negative".
std::string inputError(const std::string& field, const std::string& why) { return "input." + field + ": " + why; }

// The batch of this id when it belongs to the caller's account.
std::optional<store::TransferBatch> ownBatch(const Call& call, const std::string& id) {
  std::optional<store::Account> account = ApiAccount(call);
  std::optional<store::TransferBatch> batch = call.service.store.FindTransferBatch(id);
  // An unknown batch and one of another account give the same empty result, so callers answer both
  // as not found and do not reveal that the id exists.
  if (!account || !batch || batch->accountId != account->id) return std::nullopt;
  return batch;
}

// The folder new assets go into; a failure when it is not one of the
// caller's folders.
Outcome findParent(const Call& call, const json& input, std::optional<store::Asset>& out) {
  // out may be used only when the outcome is ok: for an asset that is not a folder it is already
  // filled when the failure is returned.
  std::string parentId;
  if (std::string err = apicommon::ReadString(input, "parentId", parentId); !err.empty() || parentId.empty()) {
    return Outcome::BadInput(inputError("parentId", "a folder id is required"));
  }
  // The lookup is limited to the caller's account, so a folder of another account is reported as
  // not found, not as forbidden.
  out = AccountAsset(call, parentId);
  if (!out) return Outcome::NotFound("asset " + parentId);
  if (out->type != "folder") return Outcome::BadInput(inputError("parentId", "asset " + parentId + " is not a folder"));
  // Success carries no data here; the caller looks only at ok() and takes the folder from out.
  return Outcome::Ok(nullptr);
}

// Besides reading the id, this proves that the batch belongs to the caller, so the add operations
// run it before they look at their entries.
Outcome readBatchId(const Call& call, const json& input, std::string& id) {
  if (std::string err = apicommon::ReadString(input, "transferBatchId", id); !err.empty() || id.empty()) {
    return Outcome::BadInput(inputError("transferBatchId", "a transfer batch id is required"));
  }
  if (!ownBatch(call, id)) return Outcome::NotFound("transfer batch " + id);
  return Outcome::Ok(nullptr);
}

// After readFileEntry succeeds, parent is set, and AddAssetsToTransferBatch relies on that when it
// dereferences it unchecked.
struct FileEntry {
  json ref;  // the client's own id for the entry, echoed back
  std::string name, filetype;
  std::int64_t filesize = 0;
  std::optional<store::Asset> parent;
};

Outcome readFileEntry(const Call& call, const json& entry, std::size_t i, FileEntry& out) {
  const std::string at = "assets[" + std::to_string(i) + "]";
  if (!entry.is_object()) return Outcome::BadInput(inputError(at, "an object is expected"));
  std::string type;
  // Each later step runs only while err is empty, so the first problem found is the one reported.
  std::string err = apicommon::ReadString(entry, "name", out.name);
  if (err.empty()) err = apicommon::ReadString(entry, "type", type);
  if (err.empty()) err = apicommon::ReadString(entry, "filetype", out.filetype);
  if (err.empty()) err = apicommon::ReadInt(entry, "filesize", out.filesize);
  if (err.empty()) err = apicommon::CheckAssetName(out.name);
  if (err.empty() && !equalFold(type, "file")) err = "type must be \"file\"";
  if (err.empty() && out.filesize < 0) err = "filesize may not be negative";
  if (!err.empty()) return Outcome::BadInput(inputError(at, err));
  // A string id is kept as it is and any other value becomes its JSON text, so 7 is echoed as "7".
  // Without an id, ref stays null.
  if (auto it = entry.find("id"); it != entry.end()) out.ref = it->is_string() ? *it : json(it->dump());
  // The parentId is read from the entry itself, so the files of one request may go into different
  // folders.
  return findParent(call, entry, out.parent);
}

// The folder named name directly inside parent, made when there is none.
std::optional<store::Asset> folderIn(const Call& call, const store::Asset& parent, const std::string& name) {
  for (store::Asset& child : call.service.store.Children(parent.id)) {
    // Names are compared exactly, case included, and a file of the same name does not count. With
    // several matching folders the first one listed is taken.
    if (child.type == "folder" && child.name == name) return std::move(child);
  }
  // An empty result from the store is passed on and ends the path walk in
  // AddAssetTreeToTransferBatch.
  return call.service.store.CreateChild(parent.id, apicommon::FolderDraft(parent, name));
}

struct TreeEntry {
  std::vector<std::string> path;
  json refId;
};

Outcome readTreeEntry(const json& entry, std::size_t i, TreeEntry& out) {
  const std::string at = "entries[" + std::to_string(i) + "]";
  if (!entry.is_object()) return Outcome::BadInput(inputError(at, "an object is expected"));
  std::string type;
  std::string err = apicommon::ReadStringList(entry, "path", out.path);
  if (err.empty()) err = apicommon::ReadString(entry, "type", type);
  // The tree operation calls back() on the path, which is undefined for an empty vector, so an
  // empty path must be refused here.
  if (err.empty() && out.path.empty()) err = "path must name at least one folder";
  for (const std::string& name : out.path) {
    if (err.empty()) err = apicommon::CheckAssetName(name);
  }
  // Files carry no size in a tree entry; they are added one by one with
  // addAssetsToTransferBatch.
  if (err.empty() && !equalFold(type, "folder")) err = "type must be FOLDER";
  if (!err.empty()) return Outcome::BadInput(inputError(at, err));
  // Unlike the id of a file entry, refId keeps its JSON type: 7 is echoed as 7. It stays null when
  // absent.
  if (auto it = entry.find("refId"); it != entry.end()) out.refId = *it;
  return Outcome::Ok(nullptr);
}

}  // namespace

Outcome CreateTransferBatch(const Call& call) {
  const json* input = nullptr;
  if (std::string err = ReadInputVariable(call.variables, "input", input); !err.empty()) return Outcome::BadInput(err);
  store::TransferBatch batch;
  std::string via;
  // Read as 64-bit values so that a count too large for int can be refused instead of being cut
  // off by the casts below: 3000000000 fails the range check.
  std::int64_t files = 0, folders = 0, total = 0;
  std::string err = apicommon::ReadString(*input, "accountId", batch.accountId);
  if (err.empty()) err = apicommon::ReadString(*input, "name", batch.name);
  if (err.empty()) err = apicommon::ReadString(*input, "uploadedVia", via);
  if (err.empty()) err = apicommon::ReadInt(*input, "topLevelFileCount", files);
  if (err.empty()) err = apicommon::ReadInt(*input, "topLevelFolderCount", folders);
  if (err.empty()) err = apicommon::ReadInt(*input, "totalFileCount", total);
  if (err.empty() && batch.accountId.empty()) err = "accountId is required";
  if (err.empty() && !kUploadedVia.contains(via)) err = "uploadedVia must be DESKTOP, WEB, MOBILE or API";
  if (err.empty() &&
      (files < 0 || folders < 0 || total < 0 || files > INT32_MAX || folders > INT32_MAX || total > INT32_MAX)) {
    err = "file and folder counts must be between 0 and 2147483647";
  }
  if (!err.empty()) return Outcome::BadInput("input: " + err);
  std::optional<store::Account> account = ApiAccount(call);
  // The accountId must be the caller's own account. An account that exists but belongs to someone
  // else gets the same answer as an unknown one.
  if (!account || account->id != batch.accountId) return Outcome::NotFound("account " + batch.accountId);
  batch.status = "CREATED";
  batch.topLevelFileCount = static_cast<int>(files);
  batch.topLevelFolderCount = static_cast<int>(folders);
  batch.totalFileCount = static_cast<int>(total);
  // Copied for the answer because the batch is moved into the store on the next line, after which
  // its name can no longer be relied on.
  const std::string name = batch.name;
  const std::string id = call.service.store.CreateTransferBatch(std::move(batch));
  return Outcome::Ok(
      {{"createTransferBatch", {{"transferBatch", {{"id", id}, {"name", name}, {"status", "CREATED"}}}}}});
}

Outcome UpdateTransferBatch(const Call& call) {
  const json* input = nullptr;
  if (std::string err = ReadInputVariable(call.variables, "input", input); !err.empty()) return Outcome::BadInput(err);
  std::string id, status;
  std::string err = apicommon::ReadString(*input, "id", id);
  if (err.empty()) err = apicommon::ReadString(*input, "status", status);
  if (err.empty() && id.empty()) err = "id is required";
  if (err.empty() && !kBatchStatuses.contains(status)) {
    err = "status must be CREATED, PROCESSING, UPLOADING, COMPLETED, FAILED or CANCELLED";
  }
  if (!err.empty()) return Outcome::BadInput("input: " + err);
  // The order matters: ownership is tested first, and the short circuit keeps the store from
  // changing a batch of another account. A failed update gives the same answer as an unknown
  // batch.
  if (!ownBatch(call, id) || !call.service.store.UpdateTransferBatch(id, status)) {
    return Outcome::NotFound("transfer batch " + id);
  }
  return Outcome::Ok({{"updateTransferBatch", {{"transferBatch", {{"id", id}, {"status", status}}}}}});
}

Outcome AddAssetsToTransferBatch(const Call& call) {
  const json* input = nullptr;
  if (std::string err = ReadInputVariable(call.variables, "input", input); !err.empty()) return Outcome::BadInput(err);
  std::string batchId;
  if (Outcome o = readBatchId(call, *input, batchId); !o.ok()) return o;
  auto assets = input->find("assets");
  if (assets == input->end() || !assets->is_array() || assets->empty() || assets->size() > kMaxEntries) {
    return Outcome::BadInput(inputError("assets", "a list of 1 to 100 files is required"));
  }
  // Every entry is checked before any asset is made, so a bad entry
  // leaves nothing behind.
  std::vector<FileEntry> entries(assets->size());
  // This pass also looks up each parent folder, so an unknown folder in the last entry stops the
  // request before the first file is made.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (Outcome o = readFileEntry(call, (*assets)[i], i, entries[i]); !o.ok()) return o;
  }
  json items = json::array();
  for (FileEntry& e : entries) {
    store::Asset draft = apicommon::FileDraft(call.service, *e.parent, e.name, e.filetype, e.filesize);
    // Ties the file to its batch. It has to be set before CreateChild, which takes the draft by
    // move.
    draft.upload->transferBatchId = batchId;
    std::optional<store::Asset> created = call.service.store.CreateChild(e.parent->id, std::move(draft));
    if (!created) return Outcome::NotFound("asset " + e.parent->id);
    items.push_back({{"id", e.ref}, {"asset", AssetNode(*created, call.service)}});
  }
  return Outcome::Ok({{"addAssetsToTransferBatch", {{"assetItems", std::move(items)}}}});
}

Outcome AddAssetTreeToTransferBatch(const Call& call) {
  const json* input = nullptr;
  if (std::string err = ReadInputVariable(call.variables, "input", input); !err.empty()) return Outcome::BadInput(err);
  std::string batchId;
  if (Outcome o = readBatchId(call, *input, batchId); !o.ok()) return o;
  std::optional<store::Asset> parent;
  // One parent serves the whole tree and every path is relative to it, whereas addAssets reads a
  // parent for each file.
  if (Outcome o = findParent(call, *input, parent); !o.ok()) return o;
  auto list = input->find("entries");
  if (list == input->end() || !list->is_array() || list->empty() || list->size() > kMaxEntries) {
    return Outcome::BadInput(inputError("entries", "a list of 1 to 100 entries is required"));
  }
  std::vector<TreeEntry> entries(list->size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (Outcome o = readTreeEntry((*list)[i], i, entries[i]); !o.ok()) return o;
  }
  // The leading names of a path find (or make) the folders on the way;
  // the last name is always a new folder, as an upload of a local folder
  // never merges into one already there.
  json out = json::array();
  for (const TreeEntry& e : entries) {
    // Each entry starts again from the common parent. For the path ["a", "b", "c"], a and b are
    // found or made and c is created inside b; for ["a"] the loop does not run and a is created
    // directly in the parent.
    std::optional<store::Asset> at = parent;
    // Folders made for one entry are found by the next, so ["a", "b"] followed by ["a", "c"] puts
    // both into the same a. The test of at stops the walk as soon as a step fails.
    for (std::size_t i = 0; at && i + 1 < e.path.size(); ++i) at = folderIn(call, *at, e.path[i]);
    if (at) at = call.service.store.CreateChild(at->id, apicommon::FolderDraft(*at, e.path.back()));
    // Failures of the walk and of the final creation both end here. at is empty by then, so the
    // message names the parent from the request.
    if (!at) return Outcome::NotFound("asset " + parent->id);
    out.push_back({{"asset", AssetNode(*at, call.service)}, {"path", e.path}, {"refId", e.refId}});
  }
  return Outcome::Ok({{"addAssetTreeToTransferBatch", {{"assetWithPaths", std::move(out)}}}});
}

}  // namespace sim::graphql
