// The list of a job's unverified files, the human summary of its counts for
// the job's log, and the progress consumer that drops every report.
#include <vector>

#include "core/format.h"
#include "net/environment.h"
#include "transfer/job_item.h"

namespace quenta::transfer {

namespace {

class noopConsumer final : public ProgressConsumer {
 public:
  void OnItemProgress(ItemProgress) override {}
  void OnJobProgress(JobProgress) override {}
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

ProgressConsumerPtr noopProgressConsumer() { return std::make_shared<noopConsumer>(); }

std::vector<UnverifiedAsset> UnverifiedAssets(const ItemTable& items, const TransferType& transferType) {
  std::vector<UnverifiedAsset> assets;
  for (const auto& [id, item] : items) {
    if (!item || item->IsFolder() || item->Progress().State != CompleteState) continue;
    if (transferType == kUpload) {
      assets.push_back({item->AssetID(), item->ProjectID(), ""});
    } else {
      assets.push_back({"", "", item->Path()});
    }
  }
  return assets;
}

std::string Statistic::PrettyPrint(const transfer::TransferType& transferType) const {
  const std::string direction = transferType == kUpload ? "Uploaded" : "Downloaded";
  const std::string folderLine =
      FolderCreated > 0 ? core::Sprintf("Folders: %d created | %d total", FolderCreated, TotalFolder) : "";
  const std::string summary = core::Sprintf(
      "\n\tTotal files: %d\n\t%s: %d\n\tVerified: %d\n\tUnverified: %d\n\tFailed: %d\n\tCanceled: "
      "%d\n\tSkipped %d\n\t%s\n\t",
      Total, direction, Complete + Verified, Verified, Unverified.size(), Error, Canceled, Skipped, folderLine);
  if (Unverified.empty()) return summary;

  const std::string verb = transferType == kDownload ? "download" : "upload";
  std::vector<std::string> lines;
  lines.reserve(Unverified.size() + 2);
  lines.push_back(core::Sprintf("%d files were %sed successfully but not verified.", Unverified.size(), verb));
  lines.push_back(core::Sprintf("Please check any unverified files within Korvid and re%s if necessary.", verb));
  for (const UnverifiedAsset& asset : Unverified) {
    if (transferType == kUpload) {
      lines.push_back(core::Sprintf("%s/project/%s/view/%s", net::WebAppUrl(), asset.ProjectID, asset.AssetID));
    } else {
      lines.push_back(asset.Path);
    }
  }
  return core::Sprintf("%s\n\n%s", summary, joinLines(lines));
}

}  // namespace quenta::transfer
