// The asset record of the service (file, folder or version stack) and the
// questions download planning asks of it: which address to fetch for a
// resolution, how many bytes to expect, which xxHash to verify, what kind of
// media it is, whether its upload finished and whether a watermark forbids
// the download.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"

namespace quenta::api {

// "file", "folder" or "version_stack" (GraphQL capitals are lowered when
// converted).
using AssetType = std::string;
inline constexpr std::string_view kFileType = "file";
inline constexpr std::string_view kFolderType = "folder";
inline constexpr std::string_view kVersionStackType = "version_stack";

// The original ("original" or "") or one transcode ("h264_720", ...); also
// the selectors "lowest" and "highest".
using ProxyResolution = std::string;
inline constexpr std::string_view kOriginal = "original";
inline constexpr std::string_view kLowest = "lowest";
inline constexpr std::string_view kHighest = "highest";

bool IsOriginal(std::string_view resolution);

// The video proxies, largest first, and the same six smallest first.
extern const std::vector<ProxyResolution> resolutionsHighToLow;
extern const std::vector<ProxyResolution> resolutionsLowToHigh;
// The converted file of a 3D model.
extern const std::vector<ProxyResolution> modelProxyResolutions;

// A point in time of the service. The zero point (the epoch) means "not
// set"; times before 1970 on the wire read as the zero point.
using TimePoint = std::chrono::system_clock::time_point;

inline bool IsSet(TimePoint t) { return t != TimePoint{}; }
inline bool IsSet(const std::optional<TimePoint>& t) { return t.has_value() && IsSet(*t); }

struct TranscodedStatus {
  int64_t Filesize = 0;  // "filesize"
  bool operator==(const TranscodedStatus&) const = default;
};

struct Checksums {
  std::string XXHash;  // "xx_hash": 16 lower-case hexadecimal digits
  bool operator==(const Checksums&) const = default;
};

struct Asset {
  api::Checksums Checksums;                    // "checksums" (always written)
  std::shared_ptr<const Asset> CoverAsset;     // "cover_asset": a stack's shown version
  std::map<ProxyResolution, std::string> Downloads;  // "downloads"
  int64_t Filesize = 0;                        // "filesize"
  std::string Filetype;                        // "filetype"
  int64_t Frames = 0;                          // "frames"
  std::string ID;                              // "id"
  std::string ImageFull;                       // "image_full"
  std::vector<std::string> Includes;           // "includes"
  bool IsSessionWatermarked = false;           // "is_session_watermarked"
  bool IsForensicallyWatermarked = false;      // "is_forensically_watermarked"
  std::string Name;                            // "name"
  std::string Original;                        // "original"
  std::string ParentID;                        // "parent_id"
  bool IsPrivate = false;                      // "private"
  std::string ProjectID;                       // "project_id"
  std::string Status;                          // "status"
  std::map<ProxyResolution, TranscodedStatus> TranscodedStatuses;  // "transcode_statuses"
  AssetType Type;                              // "type"
  std::optional<TimePoint> UploadCompletedAt;  // "upload_completed_at"
  std::optional<TimePoint> UploadFailedAt;     // "upload_failed_at"
  std::vector<std::string> UploadURLs;         // "upload_urls"

  // The address to fetch for resolution and the resolution it really is.
  struct URL {
    std::string url;
    ProxyResolution resolution;
  };
  core::Result<URL> DownloadURL(std::string_view resolution) const;
  core::Result<URL> OriginalDownloadURL() const;
  core::Result<int64_t> ProxyFilesizeForResolution(std::string_view resolution) const;
  // The xxHash to verify a download of resolution against ("" for proxies).
  std::string Checksum(std::string_view resolution) const;
  bool HasProxyDownload() const;

  bool IsVideo() const;
  bool IsImage() const;
  bool IsAudio() const;
  bool IsModel() const;
  bool IsInteractiveLive() const;
  bool IsDoc() const;

  bool IsIncompleteUpload() const;
  bool IsCompleted() const;
  bool IsFailed() const;
  bool IsWatermarkedFile() const;

  // Negative frame counts and sizes become 0; an absent upload-completed
  // time becomes a present zero time. Called once, before sharing.
  void Clean();

 private:
  // The version that stands for a stack: its cover when it has one.
  const Asset& media() const;
  bool isType(std::string_view word) const;
};

using AssetPtr = std::shared_ptr<Asset>;

// One page of a paging service: an error or assets, never both.
struct AssetsPage {
  core::Err Err;
  std::vector<AssetPtr> Assets;
};

// The first best address among resolutions, in order; used by DownloadURL.
core::Result<Asset::URL> getFirstBestResolutionURL(const Asset& asset, const std::vector<ProxyResolution>& list);
core::Result<std::string> proxyURLForResolution(const Asset& asset, std::string_view resolution);

// The snake-case JSON form. Encoding leaves out empty, zero, false and
// absent values ("checksums" is always written). Decoding takes null as
// absent and throws std::runtime_error naming the member of a wrong type.
void to_json(nlohmann::ordered_json& j, const Asset& a);
void to_json(nlohmann::json& j, const Asset& a);
void from_json(const nlohmann::json& j, Asset& a);
void from_json(const nlohmann::ordered_json& j, Asset& a);

// The wire form of a point in time (RFC 3339, UTC, nanoseconds) and back.
std::string FormatTime(TimePoint t);
core::Result<TimePoint> ParseTime(std::string_view text);

}  // namespace quenta::api
