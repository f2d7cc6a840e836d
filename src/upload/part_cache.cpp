// The part-address cache: one map under one lock, filled from the service on
// a miss, each entry dropped by a timer of its own before its addresses
// expire.
#include "upload/part_cache.h"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/timer.h"
#include "core/timing.h"
#include "net/url.h"

namespace quenta::upload {

namespace {

struct entry {
  std::vector<std::string> urls;
  uint64_t generation = 0;  // tells a timer whether the entry is still its own
};

struct partCache {
  std::mutex mu;  // guards the fields below; held through a whole lookup
  std::map<std::string, entry> assets;
  uint64_t nextGeneration = 1;
};

partCache& cache() {
  static partCache* c = new partCache();  // never destroyed: eviction timers may run while the process exits
  return *c;
}

// The lifetime in seconds that the address's "X-Amz-Expires" names; none
// when it names none (or not a whole non-negative number).
std::optional<int64_t> expiresSeconds(const std::string& url) {
  auto [parsed, err] = net::ParseURL(url);
  if (err) return std::nullopt;
  std::string_view query = parsed.rawQuery;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto [key, keyErr] = net::Unescape(pair.substr(0, eq), true);
    if (keyErr || key != "X-Amz-Expires" || eq == std::string_view::npos) continue;
    auto [value, valueErr] = net::Unescape(pair.substr(eq + 1), true);
    if (valueErr) return std::nullopt;
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

core::Result<std::string> addressAt(const std::vector<std::string>& urls, const std::string& assetID,
                                    int64_t partIndex) {
  if (partIndex < 0 || static_cast<std::size_t>(partIndex) >= urls.size()) {
    return core::Errorf("Cannot renew the address of part %d of asset %s: the service gave %d upload addresses",
                        partIndex, assetID, urls.size());
  }
  return urls[static_cast<std::size_t>(partIndex)];
}

}  // namespace

core::Result<std::string> GetUpdatedPart(const core::Context& ctx, const std::string& assetID, int64_t partIndex,
                                         const api::ClientPtr& client) {
  partCache& c = cache();
  std::lock_guard lock(c.mu);
  if (auto it = c.assets.find(assetID); it != c.assets.end()) return addressAt(it->second.urls, assetID, partIndex);

  auto [asset, err] = api::GetAsset(ctx, assetID, client);
  if (err) return err;
  if (!asset) return core::Errorf("Cannot renew the addresses of asset %s: the service returned no asset", assetID);
  if (asset->UploadURLs.empty()) {
    return core::Errorf("Cannot renew the addresses of asset %s: the service gave no upload addresses", assetID);
  }
  auto [url, rangeErr] = addressAt(asset->UploadURLs, assetID, partIndex);
  if (rangeErr) return rangeErr;
  const std::optional<int64_t> lifetime = expiresSeconds(asset->UploadURLs.front());
  if (!lifetime) {
    return core::Errorf("Cannot renew the addresses of asset %s: its first upload address names no X-Amz-Expires",
                        assetID);
  }

  const uint64_t generation = c.nextGeneration++;
  c.assets[assetID] = entry{asset->UploadURLs, generation};
  const auto keep = std::chrono::seconds(*lifetime) - core::timing().partURLExpiryMargin;
  core::AfterFunc(keep, [assetID, generation] {
    partCache& owner = cache();
    std::lock_guard evict(owner.mu);
    auto it = owner.assets.find(assetID);
    if (it != owner.assets.end() && it->second.generation == generation) owner.assets.erase(it);
  });
  return url;
}

bool IsPartCached(const std::string& assetID) {
  partCache& c = cache();
  std::lock_guard lock(c.mu);
  return c.assets.count(assetID) != 0;
}

}  // namespace quenta::upload
