// Download and upload permissions: watermark refusals, archived projects,
// unpaid and locked accounts, and the plan's file and storage limits.
#include "api/permissions.h"

#include "core/format.h"
#include "net/server_context.h"

namespace quenta::api {

namespace {

// An account that is both unpaid and locked gets the unpaid message, because that date is tested
// first.
core::Err hasUnpaidOrLockedAccount(const Account& account) {
  const std::string reachOut = "Can not upload to a locked account. Please reach out to " + std::string(SupportEmail());
  if (IsSet(account.UnpaidAt)) return core::Errorf("Unpaid account '%s'. %s", account.DisplayName, reachOut);
  if (IsSet(account.LockedAt)) return core::Errorf("'%s' account is locked. %s", account.DisplayName, reachOut);
  return nullptr;
}

// Enterprise plans skip both limits. For other plans a limit of zero means that the limit is not
// applied.
core::Err hasBlockedUpload(const Account& account, int64_t files, int64_t bytes) {
  if (account.Plan.Enterprise) return nullptr;
  // Landing exactly on the file limit is allowed: with a limit of 100 and 90 files counted, 10
  // more pass and 11 are refused.
  if (account.Plan.LifetimeFileLimit != 0 && account.Plan.LifetimeFileLimit < files + account.LifetimeFileCount) {
    return core::NewErr("The file count exceeds the account's total file limit");
  }
  const int64_t limit = account.Subscription.TotalStorageLimit;
  // Here reaching the limit already refuses: with a limit of 1000 and 900 stored, 99 bytes pass
  // and 100 do not.
  if (limit != 0 && bytes + account.Storage >= limit) {
    return core::NewErr("The total size of the upload exceeds the account's total storage limit");
  }
  return nullptr;
}

}  // namespace

std::string_view SupportEmail() { return QUENTA_SUPPORT_EMAIL; }

// The address lookup alone decides whether the download is possible. The watermark is looked at
// only after that lookup failed, to choose which error explains it, so a watermarked asset that
// still yields an address passes.
core::Err CanDownload(const Asset& asset, std::string_view resolution) {
  auto [url, err] = asset.DownloadURL(resolution);
  if (!err) return nullptr;
  const bool originalOfVideo = asset.IsVideo() && IsOriginal(resolution);
  const bool noOriginalAsked = asset.Original.empty() && resolution.empty();
  if ((originalOfVideo || noOriginalAsked) && asset.IsWatermarkedFile()) {
    return core::NewEnumeratedError(
        core::AssetWatermarked,
        core::Errorf("The project is watermarked. Missing permissions to download '%s' (ID: %s)", asset.Name, asset.ID));
  }
  return core::NewEnumeratedError(core::DownloadURLError, err);
}

core::Err CanUpload(const core::Context& ctx, const std::string& folderID, int64_t files, int64_t bytes,
                    const ClientPtr& client, Project* fetched) {
  if (net::IsGraphQlServer(ctx)) return nullptr;
  auto [project, projectErr] = GetProjectByAssetID(ctx, folderID, client);
  if (projectErr) {
    return core::Errorf("Can not check upload permissions. Failed to fetch project data. Please try again.\n%v",
                        projectErr);
  }
  if (fetched != nullptr) *fetched = project;
  if (IsSet(project.ArchivedAt)) return core::NewErr("Can not upload assets to an archived project");
  auto [account, accountErr] = GetAccountByTeamID(ctx, project.TeamID, client);
  if (accountErr) {
    return core::Errorf("Can not check upload permissions. Failed to fetch account data. Please try again.\n%v",
                        accountErr);
  }
  if (core::Err err = hasUnpaidOrLockedAccount(account)) return err;
  return hasBlockedUpload(account, files, bytes);
}

}  // namespace quenta::api
