// The GraphQL records: decoding with member-naming errors, the response
// envelope, and the conversion of the GraphQL asset shape into api::Asset.
#include "api/graphql_records.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "api/json_read.h"
#include "core/format.h"

namespace quenta::api::graphql {

using nlohmann::json;

namespace {

// Turns GraphQL replies into records and these into api::Asset. ParseResponse splits a body into
// its errors and its still undecoded data; Error and isUnauthenticated judge the errors. The
// from_json overloads of the result types then walk to the part their document asked for and fill
// the records through the json_read helpers, and ToAsset flattens a record for the rest of the
// program. Decoding reports problems by throwing, with within adding the place, whereas
// ParseResponse returns them as errors. The lower helper changes ASCII letters alone, whatever the
// locale.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

// Runs read and puts where in front of the text of what it throws, so that
// an error deep in a record says where it sits.
template <class F>
void within(const std::string& where, F&& read) {
  // Nested calls stack their places from the outside in, as in: in "nodes"[3]: in "media": and
  // then the cause. The exception is rethrown as std::runtime_error, so its original type is lost
  // and only the text survives.
  try {
    read();
  } catch (const std::exception& e) {
    throw std::runtime_error("in " + where + ": " + e.what());
  }
}

std::string quoteKey(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The object member key of j read with read; absent or null: nothing.
template <class F>
void readObject(const json& j, std::string_view key, F&& read) {
  // The record behind read keeps its present values when the member is missing, which is how one
  // reader serves documents that select different fields.
  if (const json* v = json_read::member(j, key)) {
    if (!v->is_object()) json_read::wrongType(key, "an object", v->type_name());
    within(quoteKey(key), [&] { read(*v); });
  }
}

// The list member key of j, each element an object read with read.
template <class T, class F>
void readList(const json& j, std::string_view key, std::vector<T>& out, F&& read) {
  if (const json* v = json_read::member(j, key)) {
    if (!v->is_array()) json_read::wrongType(key, "an array", v->type_name());
    // Elements are decoded into a separate vector that replaces out only at the end, so a failing
    // element leaves out as it was. An absent or null list also leaves it alone, while an empty
    // array empties it.
    std::vector<T> items(v->size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json& e = (*v)[i];
      within(quoteKey(key) + "[" + std::to_string(i) + "]", [&] {
        // Thrown inside within so that the message carries the index. A null element is refused
        // too: one such entry fails the whole list instead of being skipped.
        if (!e.is_object()) throw std::runtime_error(std::string("expected an object, got ") + e.type_name());
        read(e, items[i]);
      });
    }
    out = std::move(items);
  }
}

// For element types with a from_json of their own. The overload is found through the argument
// types when the template is instantiated, so it may be defined further down.
template <class T>
void readList(const json& j, std::string_view key, std::vector<T>& out) {
  readList(j, key, out, [](const json& e, T& item) { from_json(e, item); });
}

// The object at path below j; throws when one on the way is missing.
const json& at(const json& j, std::initializer_list<std::string_view> path) {
  // Walks by pointer and copies nothing; the reference returned points into j and is valid no
  // longer than j is. For the path account, asset, a reply without the account fails with
  // "account", one without the asset with "account.asset".
  const json* cur = &j;
  std::string where;
  for (std::string_view key : path) {
    const json* next = nullptr;
    // At this point where names the object being searched, not the key sought, so an error from
    // member blames the holder; the key is appended afterwards.
    within(where.empty() ? "\"data\"" : quoteKey(where), [&] { next = json_read::member(*cur, key); });
    where += (where.empty() ? "" : ".") + std::string(key);
    if (next == nullptr) throw std::runtime_error("the reply has no \"" + where + "\"");
    cur = next;
  }
  return *cur;
}

// depth 0 is a node; versions are read one level down only (the documents
// never ask for versions of a version), which also bounds the recursion.
void readAsset(const json& j, Asset& a, int depth) {
  // Fields that a document does not select are simply absent and keep their initial values, so
  // this reader serves nodes, versions and newly created assets alike.
  json_read::Read(j, "id", a.ID);
  json_read::Read(j, "isWatermarked", a.IsSessionWatermarked);
  json_read::Read(j, "forensicallyWatermarked", a.IsForensicallyWatermarked);
  json_read::Read(j, "filetype", a.FileType);
  json_read::Read(j, "__typename", a.TypeName);
  readObject(j, "parent", [&](const json& p) { json_read::Read(p, "id", a.Parent.ID); });
  readObject(j, "project", [&](const json& p) {
    json_read::Read(p, "id", a.Project.ID);
    readObject(p, "workspace", [&](const json& w) { json_read::Read(w, "accountId", a.Project.Workspace.AccountID); });
  });
  json_read::Read(j, "status", a.Status);
  json_read::Read(j, "assetType", a.AssetType);
  json_read::Read(j, "name", a.Name);
  readObject(j, "media", [&](const json& m) { from_json(m, a.Media); });
  // A version gets every other field, media included, but its own Versions list stays empty.
  if (depth == 0) {
    readList(j, "versions", a.Versions, [](const json& e, Asset& v) { readAsset(e, v, 1); });
  }
  json_read::Read(j, "uploadUrls", a.UploadURLs);
}

// Keeps the order and gives one asset per record.
std::vector<AssetPtr> convert(const std::vector<Asset>& records) {
  std::vector<AssetPtr> out;
  out.reserve(records.size());
  for (const Asset& r : records) out.push_back(ToAsset(r));
  return out;
}

}  // namespace

// ---- response envelope ----

core::Err Response::Error() const {
  // Any entry in the error list makes the answer a failure, even when data came along with it.
  if (Errors.empty()) return nullptr;
  std::string text;
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += Errors[i].Message;
  }
  // Covers messages that are empty or hold nothing but line feeds. Two empty messages, for
  // example, join to a single line feed, which would make a blank error, so their number is
  // reported instead.
  if (text.find_first_not_of('\n') == std::string::npos) {
    return core::Errorf("the service answered with %d error(s) without a message", Errors.size());
  }
  return core::NewErr(std::move(text));
}

// One matching message among several is enough. The search is case-sensitive and finds the word
// anywhere in the text.
bool isUnauthenticated(const Response& response) {
  return std::any_of(response.Errors.begin(), response.Errors.end(),
                     [](const graphql::Error& e) { return e.Message.find("unauthenticated") != std::string::npos; });
}

core::Err ParseResponse(std::string_view body, Response& out) {
  // With exceptions turned off, parse marks bad input as discarded instead of throwing, so this
  // check has to come before any other use of j.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return core::NewErr("the reply is not JSON");
  if (!j.is_object()) return core::Errorf("the reply is not a JSON object but %s", j.type_name());
  // Filled aside and moved to out at the end, so out is untouched on every error return.
  Response r;
  try {
    readList(j, "errors", r.Errors,
             [](const json& e, graphql::Error& err) { json_read::Read(e, "message", err.Message); });
  } catch (const std::exception& e) {
    return core::Errorf("the reply's errors cannot be read: %s", e.what());
  }
  // Taken out of j by move, which is fine because the errors have been read and j is local. A null
  // "data" is passed on as it is; it fails later, when a result type looks for its path.
  if (auto it = j.find("data"); it != j.end()) r.Data = std::move(*it);
  out = std::move(r);
  return nullptr;
}

// ---- asset records ----

void from_json(const json& j, Transcode& t) {
  json_read::Read(j, "downloadUrl", t.DownloadURL);
  json_read::Read(j, "key", t.Key);
  json_read::Read(j, "filesizeInBytes", t.FileSizeInBytes);
}

// The PDF download differs from the other transcodes: its address is called "url" and it has no
// key.
void from_json(const json& j, DocumentTranscode& t) {
  json_read::Read(j, "url", t.Url);
  json_read::Read(j, "filesizeInBytes", t.FileSizeInBytes);
}

// A reply carries the transcode lists of its own asset type, so the other lists stay empty.
void from_json(const json& j, Media& m) {
  readObject(j, "checksums", [&](const json& c) { json_read::Read(c, "xxHash", m.Checksums.XXHash); });
  json_read::Read(j, "uploadCompletedAt", m.UploadedAt);
  json_read::Read(j, "filesize", m.FileSize);
  readList(j, "videoTranscodes", m.VideoTranscodes);
  readList(j, "audioTranscodes", m.AudioTranscodes);
  readList(j, "imageTranscodes", m.ImageTranscodes);
  readList(j, "modelTranscodes", m.ModelTranscodes);
  readObject(j, "pdfDownload", [&](const json& p) { from_json(p, m.PdfDownloadTranscodes); });
  // Only the address of the original is kept, though some documents also select its size and key.
  readObject(j, "original", [&](const json& o) { json_read::Read(o, "downloadUrl", m.Original.DownloadURL); });
}

void from_json(const json& j, Asset& a) { readAsset(j, a, 0); }

// Joins the lists in a fixed order: audio, image, video, model, then the PDF. The order matters to
// ToAsset, where a later entry replaces an earlier one of the same key.
std::vector<Transcode> Transcodes(const Asset& record) {
  const Media& m = record.Media;
  std::vector<Transcode> out;
  for (const auto* list : {&m.AudioTranscodes, &m.ImageTranscodes, &m.VideoTranscodes, &m.ModelTranscodes}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  const DocumentTranscode& pdf = m.PdfDownloadTranscodes;
  // The PDF record is always present as a member, so an address or a non-zero size is what shows
  // that the reply had one.
  if (!pdf.Url.empty() || pdf.FileSizeInBytes != 0) {
    // The reply gives the PDF no key; this one lets ToAsset store it beside the others and find it
    // when choosing ImageFull.
    out.push_back(Transcode{.DownloadURL = pdf.Url, .Key = "pdf_proxy", .FileSizeInBytes = pdf.FileSizeInBytes});
  }
  return out;
}

// For a stack, every field comes from the version that the reply lists first, identifier, name and
// parent included, so the result no longer carries the stack's own identifier. A stack without
// versions is converted from its own record.
AssetPtr ToAsset(const Asset& record) {
  // A stack is represented by its first version alone.
  const Asset& r = record.AssetType == "VERSION_STACK" && !record.Versions.empty() ? record.Versions.front() : record;

  auto a = std::make_shared<api::Asset>();
  a->ID = r.ID;
  a->Name = r.Name;
  a->Filesize = r.Media.FileSize;
  a->IsSessionWatermarked = r.IsSessionWatermarked;
  a->IsForensicallyWatermarked = r.IsForensicallyWatermarked;
  a->Filetype = r.FileType;
  // The service's upper-case values become lower case here, so VERSION_STACK turns into
  // version_stack. Comparisons on the record, like the one above, still need the upper-case form.
  a->Type = lower(r.AssetType);
  a->ParentID = r.Parent.ID;
  a->Status = lower(r.Status);
  a->Original = r.Media.Original.DownloadURL;
  a->ProjectID = r.Project.ID;
  a->UploadCompletedAt = r.Media.UploadedAt;
  a->Checksums.XXHash = r.Media.Checksums.XXHash;
  a->UploadURLs = r.UploadURLs;

  for (const Transcode& t : Transcodes(r)) {
    // On a repeated key the last transcode wins in both maps, so address and size stay a matching
    // pair.
    a->Downloads[t.Key] = t.DownloadURL;
    a->TranscodedStatuses[t.Key] = TranscodedStatus{.Filesize = t.FileSizeInBytes};
  }
  if (!r.TypeName.empty()) a->Includes.push_back(r.TypeName);

  // Tried in order of preference, and the first key present ends the search: with image_small and
  // pdf_proxy, image_small is taken. Presence counts, not content, so an entry with an empty
  // address also stops it.
  for (const char* key : {"image_full", "image_small", "pdf_proxy"}) {
    if (auto it = a->Downloads.find(key); it != a->Downloads.end()) {
      a->ImageFull = it->second;
      break;
    }
  }
  // A session watermark withholds the original; the largest proxy stands in.
  auto highest = [&a] {
    // Asks the new asset itself, so this must run after the loop that fills Downloads and
    // TranscodedStatuses. A failure gives the empty text, which leaves the field empty without
    // failing the conversion.
    auto [url, err] = a->DownloadURL(kHighest);
    return err ? std::string() : url.url;
  };
  if (r.IsSessionWatermarked && r.TypeName == "ImageAsset" && a->ImageFull.empty()) a->ImageFull = highest();
  if (r.IsSessionWatermarked && r.TypeName == "AudioAsset" && a->Original.empty()) a->Original = highest();
  return a;
}

// ---- paging ----

void from_json(const json& j, PageInfo& p) {
  // Paging needs just these two; the other page fields that some documents ask for are ignored.
  json_read::Read(j, "hasNextPage", p.HasNextPage);
  json_read::Read(j, "endCursor", p.EndCursor);
}

// Folder descendants and share assets have this same shape, so both are read here.
void from_json(const json& j, Descendants& d) {
  readList(j, "nodes", d.Assets);
  readObject(j, "pageInfo", [&](const json& p) { from_json(p, d.PageInfo); });
}

void from_json(const json& j, PaginatedFolderAsset& f) {
  json_read::Read(j, "id", f.ID);
  json_read::Read(j, "isWatermarked", f.IsSessionWatermarked);
  json_read::Read(j, "forensicallyWatermarked", f.IsForensicallyWatermarked);
  json_read::Read(j, "filetype", f.FileType);
  // Missing for an asset that is not a folder, which then reads as a listing without nodes.
  readObject(j, "descendants", [&](const json& d) { from_json(d, f.Descendants); });
}

void from_json(const json& j, PaginatedShareAsset& s) {
  json_read::Read(j, "id", s.ID);
  json_read::Read(j, "name", s.Name);
  json_read::Read(j, "downloadingEnabled", s.DownloadingEnabled);
  json_read::Read(j, "url", s.URL);
  readObject(j, "assets", [&](const json& d) { from_json(d, s.Descendants); });
}

std::vector<AssetPtr> PaginatedFolderAsset::Assets() const {
  std::vector<AssetPtr> out;
  for (const Asset& node : Descendants.Assets) {
    // Keeps direct children and drops deeper descendants. The parent is tested on the node before
    // ToAsset, which may put a version with another parent in the place of a stack. A page can
    // therefore give fewer assets than nodes, or none, while more pages follow; HasNextPage tells
    // the end, not the count.
    if (node.Parent.ID == ID) out.push_back(ToAsset(node));
  }
  return out;
}

// Unlike a folder page, this one is not filtered by parent: every node of the share is returned.
std::vector<AssetPtr> PaginatedShareResponse::Assets() const { return convert(Share.Descendants.Assets); }

void from_json(const json& j, V4Project& p) {
  json_read::Read(j, "id", p.ID);
  json_read::Read(j, "workspaceId", p.WorkspaceId);
  json_read::Read(j, "private", p.Private);
  json_read::Read(j, "name", p.Name);
}

// ---- results ----

namespace {

// Reads the object at path into out with within-context errors.
template <class T>
void readAt(const json& data, std::initializer_list<std::string_view> path, T& out) {
  // Throws when part of the path is missing, so out is touched only once the value is known to be
  // there. Its kind is not checked by at, hence the object test below.
  const json& v = at(data, path);
  std::string where;
  for (std::string_view key : path) where += (where.empty() ? "" : ".") + std::string(key);
  within(quoteKey(where), [&] {
    if (!v.is_object()) throw std::runtime_error(std::string("expected an object, got ") + v.type_name());
    from_json(v, out);
  });
}

// The list member key of the object at path; the path must be there.
template <class T>
void readListAt(const json& data, std::initializer_list<std::string_view> path, std::string_view key,
                std::vector<T>& out) {
  // The path is required but the list under it is not: without the list, out stays as it was and
  // no error is raised, so a caller that needs an asset has to check for an empty result.
  const json& v = at(data, path);
  std::string where;
  for (std::string_view k : path) where += (where.empty() ? "" : ".") + std::string(k);
  within(quoteKey(where), [&] { readList(v, key, out); });
}

}  // namespace

// The path and refId sent along with each asset are not kept.
void from_json(const json& j, AssetWithPath& a) {
  readObject(j, "asset", [&](const json& v) { from_json(v, a.Asset); });
}

void from_json(const json& j, AssetItem& a) {
  readObject(j, "asset", [&](const json& v) { from_json(v, a.Asset); });
}

// The paths here and below repeat the nesting of the matching document, so a change to one needs
// the same change in the other.
void from_json(const json& j, GetAssetResponse& r) { readAt(j, {"account", "asset"}, r.Asset); }

void from_json(const json& j, GetShareAssetResponse& r) { readAt(j, {"share", "asset"}, r.Asset); }

void from_json(const json& j, PaginatedFolderResponse& r) { readAt(j, {"account", "asset"}, r.Asset); }

void from_json(const json& j, PaginatedShareFolderResponse& r) { readAt(j, {"share", "asset"}, r.Asset); }

void from_json(const json& j, PaginatedShareResponse& r) { readAt(j, {"share"}, r.Share); }

void from_json(const json& j, StatusesResponse& r) { readAt(j, {"account", "assets"}, r.Assets); }

// A reply without the batch fails here, since later steps need its identifier.
void from_json(const json& j, CreateTransferBatchResponse& r) {
  const json& batch = at(j, {"createTransferBatch", "transferBatch"});
  within(quoteKey("createTransferBatch.transferBatch"), [&] { json_read::Read(batch, "id", r.ID); });
}

// Reads with readObject rather than at, so a missing or null batch passes quietly, unlike on
// creation.
void from_json(const json& j, UpdateTransferBatchResponse& r) {
  // Only the error of this mutation matters; the identifier is read when
  // it is there.
  readObject(j, "updateTransferBatch", [&](const json& u) {
    readObject(u, "transferBatch", [&](const json& b) { json_read::Read(b, "id", r.ID); });
  });
}

void from_json(const json& j, AddAssetTreeToTransferBatchResponse& r) {
  readListAt(j, {"addAssetTreeToTransferBatch"}, "assetWithPaths", r.AssetWithPaths);
}

void from_json(const json& j, AddAssetsToTransferBatchResponse& r) {
  readListAt(j, {"addAssetsToTransferBatch"}, "assetItems", r.AssetItems);
}

void from_json(const json& j, ProjectResponse& r) { readAt(j, {"account", "project"}, r.Project); }

}  // namespace quenta::api::graphql
