// The REST form of assets, projects, accounts and teams: snake-case keys,
// empty values left out, presigned storage addresses, RFC 3339 times.
#include "rest/records.h"

#include <string_view>

#include "apicommon/assets.h"
#include "apicommon/times.h"

namespace sim::rest {

using nlohmann::json;

namespace {

// Converts stored assets, projects, accounts and teams into JSON for clients. The small put
// helpers leave a key out when its value is empty, zero, false or unset, so a reader must take a
// missing key as that default. AssetRecord is the largest: it adds addresses for stored objects
// through putMedia and putUploadUrls, and looks up the project and, on request, the cover asset in
// the store. The order of the put calls does not show in the output, because nlohmann::json sorts
// object keys.
void putText(json& r, const char* key, const std::string& v) {
  if (!v.empty()) r[key] = v;
}
// A real zero is left out as well, so an empty file has no "filesize" in its record.
void putInt(json& r, const char* key, std::int64_t v) {
  if (v != 0) r[key] = v;
}
void putFlag(json& r, const char* key, bool v) {
  if (v) r[key] = true;
}
void putTime(json& r, const char* key, const std::optional<store::Time>& t) {
  if (apicommon::IsSet(t)) r[key] = apicommon::Rfc3339(*t);
}

// The word the "includes" list carries for a file's media kind; the
// client's media-kind predicates look for these words.
const char* mediaWord(store::MediaKind kind) {
  switch (kind) {
    case store::MediaKind::Video: return "video";
    case store::MediaKind::Audio: return "audio";
    case store::MediaKind::Image: return "image";
    case store::MediaKind::Document: return "document";
    case store::MediaKind::Model: return "model";
    case store::MediaKind::Interactive: return "interactive";
    case store::MediaKind::InteractiveLive: return "interactivelive";
    case store::MediaKind::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the listed enumerators. Leaving out a default case lets
  // compilers warn when a new kind is added without a word.
  return "unsupported";
}

// Walks the transcodes once to fill two objects keyed by transcode key: statuses for all of them,
// downloads for only some. Either object is left out of the record when it stays empty.
void putMedia(json& r, const store::Asset& a, const Service& service) {
  if (a.original) r["original"] = apicommon::ObjectAddress(service, a.original, a.name);
  json downloads = json::object();
  json statuses = json::object();
  for (const store::Transcode& t : a.transcodes) {
    json status = json::object();
    // A transcode without a blob still gets an entry, as an empty object, so its key is visible
    // before there is anything to download.
    if (t.blob && t.blob->size != 0) status["filesize"] = t.blob->size;
    statuses[t.key] = std::move(status);
    // Only video proxies and model conversions are offered as downloads; other transcodes appear
    // in the statuses alone.
    if (t.blob && (apicommon::IsVideoProxy(t.key) || apicommon::IsModelConversion(t.key)))
      downloads[t.key] = apicommon::ObjectAddress(service, t.blob, apicommon::TranscodeFileName(a, t.key));
  }
  if (!downloads.empty()) r["downloads"] = std::move(downloads);
  if (!statuses.empty()) r["transcode_statuses"] = std::move(statuses);
  // A full-size still: the image rendition, or for documents the PDF.
  const store::Transcode* full = nullptr;
  if (a.kind == store::MediaKind::Image || a.kind == store::MediaKind::Document) {
    // An "image_full" transcode wins for both kinds; the PDF is tried only for a document without
    // one. Other media kinds never get this key.
    full = apicommon::FindTranscode(a, "image_full");
    if (!full && a.kind == store::MediaKind::Document) full = apicommon::FindTranscode(a, "pdf_proxy");
  }
  if (full) r["image_full"] = apicommon::ObjectAddress(service, full->blob, apicommon::TranscodeFileName(a, full->key));
}

// The key appears only when UploadAddresses returns at least one address, so clients never see an
// empty list.
void putUploadUrls(json& r, const store::Asset& a, const Service& service) {
  std::vector<std::string> urls = apicommon::UploadAddresses(service, a);
  if (!urls.empty()) r["upload_urls"] = std::move(urls);
}

}  // namespace

json AssetRecord(const store::Asset& a, const Service& service, bool withCover) {
  json r = json::object();
  // Unlike most members, "checksums" is always present, as an empty object when there is no hash.
  r["checksums"] = a.xxHash.empty() ? json::object() : json{{"xx_hash", a.xxHash}};
  if (withCover && a.type == "version_stack" && !a.coverAssetId.empty()) {
    if (std::optional<store::Asset> cover = service.store.FindAsset(a.coverAssetId)) {
      // Passing false stops the recursion after one level: a cover never carries a cover of its
      // own. If the store does not find the cover, the key is simply absent.
      r["cover_asset"] = AssetRecord(*cover, service, false);
    }
  }
  putInt(r, "filesize", a.filesize);
  putText(r, "filetype", a.filetype);
  putInt(r, "frames", a.frames);
  putText(r, "id", a.id);
  // Only files carry "includes", always with exactly one word; folders and version stacks go
  // without it.
  if (a.type == "file") r["includes"] = json::array({mediaWord(a.kind)});
  putFlag(r, "is_session_watermarked", a.sessionWatermarked);
  putFlag(r, "is_forensically_watermarked", a.forensicallyWatermarked);
  putText(r, "name", a.name);
  putText(r, "parent_id", a.parentId);
  if (!a.projectId.empty()) {
    std::optional<store::Project> project = service.store.FindProject(a.projectId);
    // A project that is not found counts as not private, and the test before the arrow keeps an
    // empty optional from being dereferenced.
    putFlag(r, "private", project && project->isPrivate);
  }
  putText(r, "project_id", a.projectId);
  putText(r, "status", a.status);
  putText(r, "type", a.type);
  putMedia(r, a, service);
  putTime(r, "upload_completed_at", a.uploadCompletedAt);
  putTime(r, "upload_failed_at", a.uploadFailedAt);
  putUploadUrls(r, a, service);
  putTime(r, "inserted_at", a.insertedAt);
  putText(r, "label", a.label);
  putInt(r, "version_number", a.versionNumber);
  return r;
}

// A project that was never archived or deleted has no "archived_at" or "deleted_at" key at all,
// rather than a null.
json ProjectRecord(const store::Project& p) {
  json r = json::object();
  putText(r, "archive_status", p.archiveStatus);
  putTime(r, "archived_at", p.archivedAt);
  putTime(r, "deleted_at", p.deletedAt);
  putText(r, "id", p.id);
  putTime(r, "inserted_at", p.insertedAt);
  putText(r, "name", p.name);
  putText(r, "owner_id", p.ownerId);
  putFlag(r, "private", p.isPrivate);
  putFlag(r, "read_only", p.readOnly);
  putText(r, "root_asset_id", p.rootAssetId);
  putFlag(r, "shared", p.shared);
  putText(r, "team_id", p.teamId);
  return r;
}

json AccountRecord(const store::Account& a) {
  // The nested plan and subscription objects are built first and moved in below without an
  // emptiness test, so both keys are present even when all their members were left out.
  json plan = json::object();
  putFlag(plan, "enterprise", a.plan.enterprise);
  putText(plan, "id", a.plan.id);
  putInt(plan, "lifetime_file_limit", a.plan.lifetimeFileLimit);
  json subscription = json::object();
  // Taken from the account itself, so the nested object always points back to the record that
  // holds it.
  putText(subscription, "account_id", a.id);
  putTime(subscription, "cancelled_at", a.subscription.cancelledAt);
  putText(subscription, "id", a.subscription.id);
  putInt(subscription, "total_archived_storage_limit", a.subscription.totalArchivedStorageLimit);
  putInt(subscription, "total_lifetime_file_limit", a.subscription.totalLifetimeFileLimit);
  putInt(subscription, "total_storage_limit", a.subscription.totalStorageLimit);

  json r = json::object();
  putInt(r, "archived_storage", a.archivedStorage);
  putTime(r, "deleted_at", a.deletedAt);
  putTime(r, "delinquent_at", a.delinquentAt);
  putText(r, "display_name", a.displayName);
  putText(r, "id", a.id);
  putTime(r, "inserted_at", a.insertedAt);
  putInt(r, "lifetime_file_count", a.lifetimeFileCount);
  putTime(r, "locked_at", a.lockedAt);
  putText(r, "owner_id", a.ownerId);
  r["plan"] = std::move(plan);
  putInt(r, "storage", a.storage);
  r["subscription"] = std::move(subscription);
  putTime(r, "unpaid_at", a.unpaidAt);
  return r;
}

// Flat like the project record; account_id is the same value getTeam compares with the caller's
// account.
json TeamRecord(const store::Team& t) {
  json r = json::object();
  putText(r, "account_id", t.accountId);
  putText(r, "creator_id", t.creatorId);
  putText(r, "id", t.id);
  putTime(r, "inserted_at", t.insertedAt);
  putText(r, "name", t.name);
  return r;
}

}  // namespace sim::rest
