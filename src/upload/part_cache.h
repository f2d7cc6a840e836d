// The process-wide cache of renewed part addresses: when storage says a part
// address expired, the asset's fresh upload addresses are fetched once and
// serve every part of that asset until shortly before they expire in turn.
#pragma once

#include <cstdint>
#include <string>

#include "api/facade.h"
#include "core/context.h"
#include "core/result.h"

namespace quenta::upload {

// The upload address of part partIndex of assetID. A cached list answers at
// once; otherwise the asset is fetched (GetAsset with ctx, under the cache's
// one lock, so concurrent renewals for an asset fetch it once) and its list
// is cached until X-Amz-Expires of its first address less
// partURLExpiryMargin. An asset without addresses, with fewer than
// partIndex + 1 of them, or whose first address names no lifetime is an
// error, and nothing is cached for it.
core::Result<std::string> GetUpdatedPart(const core::Context& ctx, const std::string& assetID, int64_t partIndex,
                                         const api::ClientPtr& client);

// Whether addresses of assetID are cached now. For tests and diagnostics.
bool IsPartCached(const std::string& assetID);

}  // namespace quenta::upload
