// UploadItem: what the upload job asks of a file or folder before it creates
// the item's asset in the service.
#pragma once

#include <memory>
#include <string>

#include "api/asset.h"
#include "api/facade.h"
#include "core/result.h"
#include "transfer/job_item.h"

namespace quenta::upload {

// Both kinds are also job items (transfer::JobItem) of their job.
class UploadItem {
 public:
  virtual ~UploadItem() = default;

  virtual bool IsCanceled() const = 0;
  virtual bool IsFolder() const = 0;
  virtual std::string Name() const = 0;
  // The item's job item (the same object).
  virtual transfer::JobItemPtr AsJobItem() = 0;
  // The local folder's item id; empty at the top of the request.
  virtual std::string ParentID() const = 0;
  // The service folder the asset goes into; empty until known.
  virtual std::string ParentAssetID() const = 0;
  virtual void SetParentAssetID(std::string id) = 0;

  // Asks the service to create the item's asset in its parent folder, as
  // part of the transfer batch (GraphQL; empty for none).
  virtual core::Result<api::AssetPtr> requestAsset(const api::ClientPtr& client, const std::string& transferBatchId) = 0;
};

using UploadItemPtr = std::shared_ptr<UploadItem>;
using Items = std::vector<UploadItemPtr>;

}  // namespace quenta::upload
