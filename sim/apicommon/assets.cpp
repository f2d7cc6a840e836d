// Storage addresses of assets and drafts of new assets.
#include "apicommon/assets.h"

#include "apicommon/times.h"
#include "server/http.h"
#include "storage/presign.h"

namespace sim::apicommon {

namespace {

// Makes presigned addresses for stored objects and upload parts, and fills in the records of new
// folders and files. FileDraft starts from FolderDraft and lays out one flag per planned part;
// UploadAddresses later walks those flags to give one address each. Drafts are returned, not
// stored, and do not check their names, so callers run CheckAssetName themselves.
constexpr std::size_t kMaxNameBytes = 1024;

}  // namespace

std::string ObjectAddress(const Service& service, const store::BlobRef& blob, std::string_view downloadName) {
  std::string address = service.presigner.Sign(service.settings.storageBase, "GET", "/storage/objects/" + blob->key,
                                               service.settings.urlLifetime);
  if (!downloadName.empty()) {
    // The leading "&" relies on the signed address already having a query.
    address += "&response-content-disposition=" +
               server::PercentEncode("attachment; filename=\"" + std::string(downloadName) + "\"");
  }
  return address;
}

std::string TranscodeFileName(const store::Asset& asset, std::string_view key) {
  // A dot in first place starts no extension: ".env" stays whole, while "clip.final.mov" gives
  // "clip.final". Keys that match no test below keep ".bin".
  const std::size_t dot = asset.name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? asset.name : asset.name.substr(0, dot);
  std::string extension = ".bin";
  if (IsVideoProxy(key)) extension = ".mp4";
  else if (IsModelConversion(key)) extension = ".usdz";
  else if (key.starts_with("image")) extension = ".jpg";
  else if (key.starts_with("pdf")) extension = ".pdf";
  else if (key.starts_with("audio")) extension = ".mp3";
  return stem + "_" + std::string(key) + extension;
}

std::vector<std::string> UploadAddresses(const Service& service, const store::Asset& a) {
  std::vector<std::string> out;
  if (!a.upload || a.upload->assembled || IsSet(a.uploadCompletedAt) || IsSet(a.uploadFailedAt)) return out;
  out.reserve(a.upload->received.size());
  // Parts already received get an address too, so entry i belongs to part i.
  for (std::size_t i = 0; i < a.upload->received.size(); ++i) {
    out.push_back(service.presigner.Sign(service.settings.storageBase, "PUT",
                                         "/storage/uploads/" + a.id + "/" + std::to_string(i),
                                         service.settings.urlLifetime));
  }
  return out;
}

bool IsVideoProxy(std::string_view key) { return key.starts_with("h264_") || key == "video_h264_180"; }

bool IsModelConversion(std::string_view key) { return key == "usdz_conversion"; }

const store::Transcode* FindTranscode(const store::Asset& a, std::string_view key) {
  for (const store::Transcode& t : a.transcodes) {
    // An entry without a blob is passed over, so a result that is not null has an object to
    // address. It points into the asset and must not outlive it.
    if (t.key == key && t.blob) return &t;
  }
  return nullptr;
}

store::Asset FolderDraft(const store::Asset& parent, std::string name) {
  store::Asset draft;
  draft.type = "folder";
  draft.name = std::move(name);
  draft.parentId = parent.id;
  draft.projectId = parent.projectId;
  draft.insertedAt = store::Clock::now();
  return draft;
}

store::Asset FileDraft(const Service& service, const store::Asset& parent, std::string name, std::string filetype,
                       std::int64_t filesize) {
  store::Asset draft = FolderDraft(parent, std::move(name));
  draft.type = "file";
  draft.filetype = std::move(filetype);
  draft.filesize = filesize;
  // Reads draft.filetype because the parameter has been moved from.
  draft.kind = store::MediaKindFromFiletype(draft.filetype);
  draft.status = "uploading";
  // filesize must not be negative: the cast would turn it into a huge size.
  const store::PartPlan plan = store::PlanParts(static_cast<std::uint64_t>(filesize), service.settings.uploadPartSize);
  draft.upload = store::UploadState{plan.partSize, std::vector<bool>(plan.partCount, false), {}, false};
  return draft;
}

// The first rule broken gives the text; an empty result means the name is acceptable. Length
// counts bytes, so 512 two-byte UTF-8 characters fill the limit.
std::string CheckAssetName(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameBytes) return "the name is longer than 1024 bytes";
  if (name.find('/') != std::string::npos) return "the name may not contain \"/\"";
  if (name == "." || name == "..") return "the name may not be \".\" or \"..\"";
  return {};
}

}  // namespace sim::apicommon
