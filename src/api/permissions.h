// The two questions asked before bytes move: can this asset be downloaded
// at this resolution (and if not, is a watermark the reason), and may this
// many files and bytes be uploaded into this folder's project and account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/asset.h"
#include "api/facade.h"
#include "core/context.h"
#include "core/error.h"

namespace quenta::api {

// The address refusals of locked and unpaid accounts send users to (the
// build setting QUENTA_SUPPORT_EMAIL).
std::string_view SupportEmail();

// Null when the download is possible; else a copy of AssetWatermarked (a
// watermark refusal) or of DownloadURLError carrying the address error.
core::Err CanDownload(const Asset& asset, std::string_view resolution);

// Null when the upload is allowed. Accounts of version 4 (the GraphQL
// marker in ctx) are not checked. When fetched is given, the folder's
// project, which the check looks up, is stored there for the caller's
// other needs (left as it is when nothing was looked up).
core::Err CanUpload(const core::Context& ctx, const std::string& folderID, int64_t files, int64_t bytes,
                    const ClientPtr& client, Project* fetched = nullptr);

}  // namespace quenta::api
