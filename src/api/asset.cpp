// The asset record: address and size selection per resolution, the media
// kinds, upload state, watermarks, Clean, and the JSON form.
#include "api/asset.h"

#include <ctime>
#include <stdexcept>

#include "api/json_read.h"
#include "core/format.h"
#include "core/json_util.h"
#include "transfer/containers/text_util.h"

namespace quenta::api {

// Answers what a download or upload step needs to know about one asset and converts the record to
// and from JSON. Most media questions first go through media(), which swaps a version stack for
// its cover. DownloadURL resolves the selectors and named proxies and falls back to
// OriginalDownloadURL; failures come back as errors beside the value. In JSON, one list of
// members, fieldsOfAsset, drives both writer and reader, and covers recurse through encode and
// decode.
const std::vector<ProxyResolution> resolutionsHighToLow = {"h264_2160", "h264_1080_best", "h264_720",
                                                           "h264_540",  "h264_360",       "video_h264_180"};
// Copied from the list above, so it must stay below it: within one source file such objects are
// initialized in order of definition, and the other order would read a vector not yet constructed.
const std::vector<ProxyResolution> resolutionsLowToHigh = {resolutionsHighToLow.rbegin(),
                                                           resolutionsHighToLow.rend()};
const std::vector<ProxyResolution> modelProxyResolutions = {"usdz_conversion"};

namespace {

// Resolutions that are fetched by name; everything else means the original.
bool isNamedProxy(std::string_view r) {
  return r == "h264_360" || r == "h264_540" || r == "h264_720" || r == "h264_2160" || r == "h264_1080_best" ||
         r == "usdz_conversion";
}

// Absent and zero both mean not set. Clean turns an absent completion time into a zero one, and
// IsCompleted must still say false afterwards.
bool isSet(const std::optional<TimePoint>& t) { return t && *t != TimePoint{}; }

}  // namespace

bool IsOriginal(std::string_view resolution) { return resolution.empty() || resolution == kOriginal; }

// The reference points into this asset or its cover, so it must not outlive the asset. A stack
// without a cover stands for itself, and a cover that is itself a stack is not followed further.
const Asset& Asset::media() const {
  return Type == kVersionStackType && CoverAsset ? *CoverAsset : *this;
}

bool Asset::isType(std::string_view word) const {
  // A word matches through the include list or as a substring of the file type: "video/mp4" is a
  // video and "application/pdf" a document. The kinds do not exclude each other, so one asset can
  // answer yes to several.
  const Asset& m = media();
  return transfer::Contains(m.Includes, word) || m.Filetype.find(word) != std::string::npos;
}

bool Asset::IsVideo() const { return isType("video"); }
bool Asset::IsImage() const { return isType("image"); }
bool Asset::IsAudio() const { return isType("audio"); }
bool Asset::IsModel() const { return isType("model"); }
bool Asset::IsInteractiveLive() const { return isType("interactivelive"); }
bool Asset::IsDoc() const { return isType("document") || isType("pdf") || isType("other"); }

core::Result<std::string> proxyURLForResolution(const Asset& asset, std::string_view resolution) {
  // The same choice as media(), spelled out because that method is private and this is a free
  // function.
  const Asset& m = asset.Type == kVersionStackType && asset.CoverAsset ? *asset.CoverAsset : asset;
  // An entry with an empty address counts as missing. The error below names the asset passed in,
  // so for a stack it shows the stack's name and ID, not the cover's.
  if (auto it = m.Downloads.find(std::string(resolution)); it != m.Downloads.end() && !it->second.empty()) {
    return it->second;
  }
  return core::Errorf("The proxy download url for '%s' is not available for '%s' (ID: %s)", resolution, asset.Name,
                      asset.ID);
}

core::Result<Asset::URL> getFirstBestResolutionURL(const Asset& asset, const std::vector<ProxyResolution>& list) {
  // The order of the list decides. With addresses for h264_360 and h264_720, low to high returns
  // h264_360 and high to low returns h264_720. The errors of the single tries are dropped in
  // favour of one for the whole list.
  for (const ProxyResolution& r : list) {
    auto [url, err] = proxyURLForResolution(asset, r);
    if (!err) return Asset::URL{url, r};
  }
  return {Asset::URL{"", std::string(kOriginal)},
          core::Errorf("No proxy file download url available for '%s' (ID: %s)", asset.Name, asset.ID)};
}

core::Result<Asset::URL> Asset::DownloadURL(std::string_view resolution) const {
  // The selectors have to be handled before the named proxies: isNamedProxy does not know them, so
  // they would end up as requests for the original.
  if (resolution == kLowest) return getFirstBestResolutionURL(*this, resolutionsLowToHigh);
  if (resolution == kHighest) return getFirstBestResolutionURL(*this, resolutionsHighToLow);
  if (isNamedProxy(resolution)) {
    auto [url, err] = proxyURLForResolution(*this, resolution);
    // The error travels with the resolution that was asked for; there is no silent switch to
    // another size.
    return {URL{url, std::string(resolution)}, err};
  }
  return OriginalDownloadURL();
}

core::Result<Asset::URL> Asset::OriginalDownloadURL() const {
  if (!media().Original.empty()) return URL{media().Original, std::string(kOriginal)};
  // Images, audio and documents may have their full file under image_full instead, so that address
  // is tried before giving up.
  if ((isType("image") || isType("audio") || IsDoc()) && !ImageFull.empty()) {
    return URL{ImageFull, std::string(kOriginal)};
  }
  // The watermark is given as the reason only when this record's own original address is empty and
  // one of the two watermark flags is set; otherwise the address is simply reported as
  // unavailable.
  if (!Original.empty() || !IsWatermarkedFile()) {
    return {URL{"", std::string(kOriginal)},
            core::Errorf("Download url for the original file is not available for '%s' (ID: %s)", Name, ID)};
  }
  // The AssetWatermarked code lets a caller tell a missing permission from a missing address.
  return {URL{}, core::NewEnumeratedError(
                     core::AssetWatermarked,
                     core::Errorf("This asset is watermarked. Missing permissions to download '%s' (ID: %s)", Name, ID))};
}

core::Result<int64_t> Asset::ProxyFilesizeForResolution(std::string_view resolution) const {
  if (IsOriginal(resolution)) return media().Filesize;
  const auto& statuses = media().TranscodedStatuses;
  // A resolution without an entry is an error, while an entry that came without a size yields 0.
  if (auto it = statuses.find(std::string(resolution)); it != statuses.end()) return it->second.Filesize;
  return core::Errorf("The proxy filesize for '%s' is not available for '%s' (ID: %s)", resolution, Name, ID);
}

std::string Asset::Checksum(std::string_view resolution) const {
  return IsOriginal(resolution) ? media().Checksums.XXHash : "";
}

bool Asset::HasProxyDownload() const {
  // Tries the video proxies alone: an asset whose single download is usdz_conversion answers
  // false.
  for (const ProxyResolution& r : resolutionsHighToLow) {
    if (auto it = Downloads.find(r); it != Downloads.end() && !it->second.empty()) return true;
  }
  return false;
}

bool Asset::IsIncompleteUpload() const {
  const std::string& status = media().Status;
  // Any other status counts as incomplete, including an empty one.
  return status != "transcoded" && status != "uploaded";
}

bool Asset::IsCompleted() const { return isSet(UploadCompletedAt); }
bool Asset::IsFailed() const { return isSet(UploadFailedAt); }
bool Asset::IsWatermarkedFile() const { return IsSessionWatermarked || IsForensicallyWatermarked; }

void Asset::Clean() {
  if (Frames < 0) Frames = 0;
  if (Filesize < 0) Filesize = 0;
  // Afterwards the optional can be dereferenced without a check, and the zero value still reads as
  // not completed. The cover is held as const and stays untouched.
  if (!UploadCompletedAt) UploadCompletedAt = TimePoint{};
  for (auto& [resolution, status] : TranscodedStatuses) {
    if (status.Filesize < 0) status.Filesize = 0;
  }
}

// ---- times ----

std::string FormatTime(TimePoint t) {
  const auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so the remainder is never negative: half a second before the
  // epoch becomes second -1 plus 500000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t tt = seconds.count();
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = head;
  if (const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count(); nanos != 0) {
    // 500000000 nanoseconds become ".500000000" and then ".5". The trimming loop stops at a digit
    // because the value is not zero here; a whole second gets no fraction at all.
    std::string fraction = core::Sprintf(".%09d", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

core::Result<TimePoint> ParseTime(std::string_view text) {
  // Years before 1970 (such as the "0001-01-01T00:00:00Z" of an unset time)
  // lie outside the clock's range: they are checked for form with the year
  // replaced and read as the zero point.
  int year = 0;
  // Reads at most four leading digits, so "0001-01-01T00:00:00Z" gives year 1 and takes the
  // zero-point path below.
  for (size_t i = 0; i < 4 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) year = year * 10 + (text[i] - '0');
  // A clock that counts 64-bit nanoseconds from 1970 runs out in 2262, so years far ahead must be
  // refused before the conversion could overflow. 2200 itself still passes.
  if (year > 2200) return core::Errorf("parsing time %q: the year lies too far ahead", text);
  if (year >= 1970) return core::ParseRFC3339(text);
  std::string shifted(text);
  if (shifted.size() >= 4) shifted.replace(0, 4, "1970");
  auto [ignored, err] = core::ParseRFC3339(shifted);
  (void)ignored;
  if (err) return core::Errorf("parsing time %q as RFC 3339: bad format", text);
  return TimePoint{};
}

// ---- JSON ----

namespace {

// The members of an asset in their JSON order.
template <class A, class F>
void fieldsOfAsset(A& a, F&& f) {
  // A is const Asset when writing and Asset when reading, so a line added here takes effect in
  // both directions. The order shows in ordered_json output; nlohmann::json sorts its keys. A
  // member of a new type needs support in json_read or a branch of its own in writer and reader.
  f("checksums", a.Checksums);
  f("cover_asset", a.CoverAsset);
  f("downloads", a.Downloads);
  f("filesize", a.Filesize);
  f("filetype", a.Filetype);
  f("frames", a.Frames);
  f("id", a.ID);
  f("image_full", a.ImageFull);
  f("includes", a.Includes);
  f("is_session_watermarked", a.IsSessionWatermarked);
  f("is_forensically_watermarked", a.IsForensicallyWatermarked);
  f("name", a.Name);
  f("original", a.Original);
  f("parent_id", a.ParentID);
  f("private", a.IsPrivate);
  f("project_id", a.ProjectID);
  f("status", a.Status);
  f("transcode_statuses", a.TranscodedStatuses);
  f("type", a.Type);
  f("upload_completed_at", a.UploadCompletedAt);
  f("upload_failed_at", a.UploadFailedAt);
  f("upload_urls", a.UploadURLs);
}

using CoverPtr = std::shared_ptr<const Asset>;
using StatusMap = std::map<ProxyResolution, TranscodedStatus>;

// Declared ahead because writer calls encode for a cover while encode itself uses writer; decode
// and reader depend on each other in the same way.
template <class J>
void encode(J& j, const Asset& a);

// Writes a member under the omission rules ("checksums" always).
template <class J>
struct writer {
  J& j;
  template <class T>
  void operator()(std::string_view key, const T& value) const {
    if constexpr (std::is_same_v<T, Checksums>) {
      // Built without looking at the hash, so the key appears even for an asset that has none.
      J checksums = J::object();
      json_read::Put(checksums, "xx_hash", value.XXHash);
      j[std::string(key)] = std::move(checksums);
    } else if constexpr (std::is_same_v<T, CoverPtr>) {
      if (!value) return;
      J cover;
      encode(cover, *value);
      j[std::string(key)] = std::move(cover);
    } else if constexpr (std::is_same_v<T, StatusMap>) {
      if (value.empty()) return;
      J statuses = J::object();
      for (const auto& [resolution, status] : value) {
        // The entry is added even when its size is zero, so the resolution itself survives a round
        // trip.
        J entry = J::object();
        json_read::Put(entry, "filesize", status.Filesize);
        statuses[resolution] = std::move(entry);
      }
      j[std::string(key)] = std::move(statuses);
    } else {
      json_read::Put(j, key, value);
    }
  }
};

template <class J>
void encode(J& j, const Asset& a) {
  // Drops whatever the caller's value held, so the result holds this asset's members alone.
  j = J::object();
  fieldsOfAsset(a, writer<J>{j});
}

// Cover assets nest; a hostile reply cannot make the decoder recurse deeper
// than this.
constexpr int kMaxCoverDepth = 4;

template <class J>
void decode(const J& j, Asset& a, int depth);

// Reads a member; null and absent leave it as it is.
template <class J>
struct reader {
  const J& j;
  // Number of covers entered so far, 0 for the outermost asset.
  int depth;
  template <class T>
  void operator()(std::string_view key, T& value) const {
    if constexpr (std::is_same_v<T, Checksums>) {
      if (const J* c = json_read::member(j, key)) json_read::Read(*c, "xx_hash", value.XXHash);
    } else if constexpr (std::is_same_v<T, CoverPtr>) {
      const J* c = json_read::member(j, key);
      if (c == nullptr) return;
      // Covers at depths 1 to 4 are read; an asset at depth 4 that has a cover of its own makes
      // the whole decode throw.
      if (depth >= kMaxCoverDepth) throw std::runtime_error("cover assets nest too deep");
      auto cover = std::make_shared<Asset>();
      decode(*c, *cover, depth + 1);
      // Assigned after the nested decode has succeeded, so a failing cover never replaces the
      // previous one.
      value = std::move(cover);
    } else if constexpr (std::is_same_v<T, StatusMap>) {
      const J* statuses = json_read::member(j, key);
      if (statuses == nullptr) return;
      if (!statuses->is_object()) json_read::wrongType(key, "an object", statuses->type_name());
      for (auto it = statuses->begin(); it != statuses->end(); ++it) {
        // A null entry is skipped, so it does not turn into a known size of 0.
        if (it->is_null()) continue;
        TranscodedStatus status;
        json_read::Read(*it, "filesize", status.Filesize);
        // Entries are merged: a resolution already in the map is overwritten, and those the reply
        // does not mention stay.
        value[it.key()] = status;
      }
    } else {
      json_read::Read(j, key, value);
    }
  }
};

template <class J>
void decode(const J& j, Asset& a, int depth) {
  // Covers come through here too, so a cover that is not an object fails with the same message.
  if (!j.is_object()) throw std::runtime_error(std::string("an asset must be a JSON object, not ") + j.type_name());
  fieldsOfAsset(a, reader<J>{j, depth});
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Asset& a) { encode(j, a); }
void to_json(nlohmann::json& j, const Asset& a) { encode(j, a); }
void from_json(const nlohmann::json& j, Asset& a) { decode(j, a, 0); }
void from_json(const nlohmann::ordered_json& j, Asset& a) { decode(j, a, 0); }

}  // namespace quenta::api
