// What a caller may reach. A user reaches the assets, projects and teams
// of the user's own account; a review link reaches its items and everything
// inside them (and, read-only, its project). Anything else is reported as
// absent, never as forbidden, so callers learn nothing about it.
#pragma once

#include <optional>
#include <string>

#include "apicommon/caller.h"
#include "app/service.h"

namespace sim::apicommon {

// The asset or one of its containers (a version's is its stack) is an item
// of the link.
bool InReviewLink(const Service& service, const store::ReviewLink& link, const store::Asset& asset);
bool InAccount(const Service& service, const std::string& accountId, const store::Asset& asset);

// The link's scope when the caller came with review-link credentials,
// otherwise the user's account.
bool Reaches(const Service& service, const Caller& caller, const store::Asset& asset);
std::optional<store::Asset> FindReachableAsset(const Service& service, const Caller& caller, const std::string& id);
bool ReachesProject(const Service& service, const Caller& caller, const std::string& projectId);

}  // namespace sim::apicommon
