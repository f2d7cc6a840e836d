// Asset facts both API surfaces present alike: presigned storage addresses
// of an asset's objects and upload parts, and the drafts of new folders
// and files that uploads create.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/service.h"

namespace sim::apicommon {

// Presigned GET of a stored object ("/storage/objects/<key>"). With a
// download name the address announces it as the service's addresses do:
// response-content-disposition=attachment; filename="NAME" (escaped).
std::string ObjectAddress(const Service& service, const store::BlobRef& blob, std::string_view downloadName = "");
// The file name a transcode's address announces: the asset's name without
// its extension, "_", the key, and the transcode's own extension
// ("clip_h264_720.mp4", "model_usdz_conversion.usdz").
std::string TranscodeFileName(const store::Asset& asset, std::string_view key);
// Presigned PUT of each part of an open upload ("/storage/uploads/<asset
// id>/<part index>"), in part order; empty once the upload has been put
// together, completed or failed, and for assets that were never uploaded.
std::vector<std::string> UploadAddresses(const Service& service, const store::Asset& asset);

// Keys of transcodes by what they are.
bool IsVideoProxy(std::string_view key);       // "h264_*", "video_h264_180"
bool IsModelConversion(std::string_view key);  // "usdz_conversion"
const store::Transcode* FindTranscode(const store::Asset& asset, std::string_view key);

// A folder to be created under parent.
store::Asset FolderDraft(const store::Asset& parent, std::string name);
// A file to be uploaded under parent: its media kind from the media type,
// status "uploading", and parts planned with the service's part size.
store::Asset FileDraft(const Service& service, const store::Asset& parent, std::string name, std::string filetype,
                       std::int64_t filesize);

// Validation of a new asset's name; an error text naming what is wrong.
std::string CheckAssetName(const std::string& name);

}  // namespace sim::apicommon
