// The REST form of the service's records (snake-case keys), shared by the
// REST routes and the realtime channel's asset events.
#pragma once

#include <nlohmann/json.hpp>

#include "app/service.h"

namespace sim::rest {

// An asset as REST returns it: presigned "original", "downloads" and
// "upload_urls" addresses, "checksums", "transcode_statuses", times in
// RFC 3339. With withCover, a version stack carries its "cover_asset".
nlohmann::json AssetRecord(const store::Asset& asset, const Service& service, bool withCover = false);
nlohmann::json ProjectRecord(const store::Project& project);
nlohmann::json AccountRecord(const store::Account& account);
nlohmann::json TeamRecord(const store::Team& team);

}  // namespace sim::rest
