// Asset nodes and cursor pages of the GraphQL API.
#include "graphql/nodes.h"

#include <algorithm>
#include <cctype>

#include "apicommon/assets.h"
#include "apicommon/credentials.h"
#include "apicommon/json_body.h"
#include "apicommon/times.h"

namespace sim::graphql {

using nlohmann::json;

namespace {

// The records hold empty text for a value that is not set, and clients get null for it.
json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// IsSet has to be asked before the optional is dereferenced; a time that is not set becomes null.
json timeOrNull(const std::optional<store::Time>& t) {
  return apicommon::IsSet(t) ? json(apicommon::Rfc3339(*t)) : json(nullptr);
}

json projectOf(const store::Asset& a, const Service& service) {
  // An asset without a project yields null. If the id is set but the project or its account cannot
  // be found, the object is still built, with null for the ids that are unknown.
  if (a.projectId.empty()) return nullptr;
  std::optional<store::Project> project = service.store.FindProject(a.projectId);
  std::optional<store::Account> account = service.store.AccountOfProject(a.projectId);
  // The project's teamId serves as the workspace id.
  json workspace = {{"id", textOrNull(project ? project->teamId : "")},
                    {"accountId", textOrNull(account ? account->id : "")}};
  return {{"id", a.projectId}, {"workspace", std::move(workspace)}};
}

json transcodeList(const store::Asset& a, const Service& service, bool downloads, bool (*keep)(std::string_view)) {
  json list = json::array();
  // Without downloads the list is empty; the transcodes are not listed with null addresses as the
  // original is.
  if (!downloads) return list;
  for (const store::Transcode& t : a.transcodes) {
    // A transcode without a blob has no file to link to, and this test must come before the blob's
    // size is read. keep then selects by key.
    if (!t.blob || !keep(t.key)) continue;
    list.push_back({{"downloadUrl", apicommon::ObjectAddress(service, t.blob, apicommon::TranscodeFileName(a, t.key))},
                    {"key", t.key},
                    {"filesizeInBytes", t.blob->size}});
  }
  return list;
}

bool any(std::string_view) { return true; }
bool modelKey(std::string_view key) { return apicommon::IsModelConversion(key); }
// The exact opposite of modelKey, so each transcode of a model that has a blob lands in one of the
// two lists and in no more than one.
bool notModelKey(std::string_view key) { return !apicommon::IsModelConversion(key); }

json mediaOf(const store::Asset& a, const Service& service, bool downloads) {
  json original = nullptr;
  if (a.original) {
    // When downloads are forbidden the original keeps its size and loses only its address. It is
    // null as a whole when the asset has no original.
    original = {{"downloadUrl", downloads ? json(apicommon::ObjectAddress(service, a.original, a.name)) : json(nullptr)},
                {"filesizeInBytes", a.original->size}};
  }
  json media = {{"checksums", {{"xxHash", textOrNull(a.xxHash)}}},
                {"filesize", a.filesize},
                {"original", std::move(original)},
                {"uploadCompletedAt", timeOrNull(a.uploadCompletedAt)}};
  // Each kind adds its own members to the common ones above, and the kinds not named here keep
  // just the common ones.
  switch (a.kind) {
    case store::MediaKind::Video: media["videoTranscodes"] = transcodeList(a, service, downloads, any); break;
    case store::MediaKind::Audio: media["audioTranscodes"] = transcodeList(a, service, downloads, any); break;
    case store::MediaKind::Image: media["imageTranscodes"] = transcodeList(a, service, downloads, any); break;
    case store::MediaKind::Model:
      media["videoTranscodes"] = transcodeList(a, service, downloads, notModelKey);
      media["modelTranscodes"] = transcodeList(a, service, downloads, modelKey);
      break;
    case store::MediaKind::Document: {
      const store::Transcode* pdf = apicommon::FindTranscode(a, "pdf_proxy");
      // The member is present for every document, as null when there is no "pdf_proxy" transcode
      // or downloads are forbidden.
      media["pdfDownload"] = pdf && downloads ? json{{"url", apicommon::ObjectAddress(service, pdf->blob,
                                                                                      apicommon::TranscodeFileName(a, pdf->key))},
                                                     {"filesizeInBytes", pdf->blob->size}}
                                              : json(nullptr);
      break;
    }
    default: break;
  }
  return media;
}

}  // namespace

std::string TypeNameOf(const store::Asset& a) {
  // The asset type is tested before the media kind, so folders and stacks get their own names
  // whatever their kind holds.
  if (a.type == "folder") return "FolderAsset";
  if (a.type == "version_stack") return "VersionStackAsset";
  return store::TypeName(a.kind);
}

json AssetNode(const store::Asset& a, const Service& service, NodeOptions options) {
  json n = {{"__typename", TypeNameOf(a)},
            {"id", a.id},
            {"name", a.name},
            {"isWatermarked", a.sessionWatermarked},
            {"forensicallyWatermarked", a.forensicallyWatermarked},
            {"filetype", textOrNull(a.filetype)},
            {"parent", a.parentId.empty() ? json(nullptr) : json{{"id", a.parentId}}},
            {"project", projectOf(a, service)},
            {"status", textOrNull(upper(a.status))},
            {"assetType", upper(a.type)},
            {"uploadUrls", apicommon::UploadAddresses(service, a)},
            {"index", a.index},
            {"insertedAt", timeOrNull(a.insertedAt)},
            {"label", textOrNull(a.label)}};
  // Left out, not sent as 0, when the asset has no positive version number.
  if (a.versionNumber > 0) n["versionNumber"] = a.versionNumber;
  // Interactive-live assets stream from elsewhere and carry no media.
  if (a.type == "file" && a.kind != store::MediaKind::InteractiveLive) {
    n["media"] = mediaOf(a, service, options.downloads);
  }
  if (a.type == "version_stack" && options.versions) {
    json versions = json::array();
    NodeOptions inner = options;
    // Switching versions off for the inner nodes ends the recursion after one level. The other
    // options are copied, so a share that forbids downloads forbids them for the versions too.
    inner.versions = false;
    for (const std::string& id : a.versions) {
      // An id that no longer finds an asset is skipped, so the list may be shorter than the
      // stack's own.
      if (std::optional<store::Asset> v = service.store.FindAsset(id))
        versions.push_back(AssetNode(*v, service, inner));
    }
    n["versions"] = std::move(versions);
  }
  return n;
}

std::string ReadPageWindow(const json& page, std::int64_t defaultFirst, PageWindow& out) {
  // Set before anything is read, so a null page means offset 0 and the caller's default length.
  // That default is not held against kMaxPageFirst on this path. After an error, out must not be
  // used.
  out = PageWindow{0, static_cast<std::size_t>(defaultFirst)};
  if (page.is_null()) return {};
  if (!page.is_object()) return "page must be an object {first, after}";
  std::int64_t first = defaultFirst;
  std::string after;
  if (std::string err = apicommon::ReadInt(page, "first", first); !err.empty()) return "page: " + err;
  if (std::string err = apicommon::ReadString(page, "after", after); !err.empty()) return "page: " + err;
  // The range is checked on the signed value, since a negative number would become a huge length
  // in the cast below.
  if (first < 1 || first > kMaxPageFirst) return "page.first must be between 1 and " + std::to_string(kMaxPageFirst);
  out.first = static_cast<std::size_t>(first);
  if (!after.empty()) {
    // An offset past the end of the list is accepted here, and NodePage later limits it to the
    // total.
    std::optional<std::size_t> offset = DecodeCursor(after);
    if (!offset) return "page.after is not a cursor of this list";
    out.offset = *offset;
  }
  return {};
}

// The cursor holds a position, not an asset id, so items added or removed before that position
// shift what the next page shows.
std::string EncodeCursor(std::size_t offset) { return apicommon::EncodeBase64Url("offset:" + std::to_string(offset)); }

std::optional<std::size_t> DecodeCursor(const std::string& cursor) {
  std::optional<std::string> text = apicommon::DecodeBase64(cursor);
  if (!text || !text->starts_with("offset:")) return std::nullopt;
  // 7 is the length of "offset:", so "offset:50" leaves "50" to parse. Negative numbers are
  // refused before the cast to an unsigned type.
  std::optional<std::int64_t> n = apicommon::ParseInteger(std::string_view(*text).substr(7));
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

json NodePage(json nodes, const PageWindow& window, std::size_t total) {
  // With offset 50, 50 nodes and a total of 120, the page runs from 50 to 100 and has a next one.
  // With offset 200 both ends become 120 and there is none.
  const std::size_t start = std::min(window.offset, total);
  // Counts the nodes given, not window.first, so the caller must already have cut the list to the
  // window. It has to be read before nodes is moved into the result.
  const std::size_t end = start + nodes.size();
  json info = {{"hasNextPage", end < total},
               {"endCursor", EncodeCursor(end)},
               {"startOffset", start},
               {"endOffset", end},
               {"mode", "OFFSET"}};
  return {{"nodes", std::move(nodes)}, {"pageInfo", std::move(info)}};
}

}  // namespace sim::graphql
