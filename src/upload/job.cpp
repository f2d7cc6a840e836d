// The upload job: filling it, the realtime channel, the creation of folder
// and file assets in tree order with their retries, the queueing of parts,
// and cancellation with the deletion of unfinished assets.
#include "upload/job.h"

#include <utility>

#include "api/facade.h"
#include "core/format.h"
#include "core/printable.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/timing.h"
#include "logs/file_logger.h"
#include "net/ids.h"
#include "net/server_context.h"
#include "upload/path_text.h"

namespace quenta::upload {

namespace {

// Feeds an upload job with parts by creating its assets from the top of the tree down. AddItems
// queues the items whose parent asset is known and files the others in folderTree_ under their
// parent's item id. When no part is ready, NextFilePart pops an item, creates its asset, and
// either releases a folder's children into the queue or cuts a file into parts. assetIDToFileID_
// leads from the service's ids back to the files, for lookups and for Cancel, which deletes the
// assets of unfinished files. mu_ guards the tree, assetsMu_ that map.
constexpr std::string_view kHashFailed = "❗️ Failed to generate local xxHash";

}  // namespace

// statusScope_ hangs from the background context, not from the job's, so a batch status can still
// be sent after Context has ended; Cancel and the destructor end it.
Job::Job(const core::Context& parent, std::string jobID, transfer::KorvidClientPtr client)
    : transfer::Job(parent, std::move(jobID), std::string(transfer::kUpload), std::move(client)) {
  // The job's values without its end: its log, its extra headers, its server.
  core::Context values = logs::ContextWithID(core::Background(), ID);
  if (const std::any* headers = Context->Value(std::string(apiclient::kHeadersKey)); headers != nullptr) {
    values = core::WithValue(values, std::string(apiclient::kHeadersKey), *headers);
  }
  if (net::IsGraphQlServer(Context)) values = net::SetServerContext(values, net::kGraphQlServer);
  auto [scope, end] = core::WithCancel(values);
  statusScope_ = std::move(scope);
  endStatuses_ = std::move(end);
}

Job::~Job() { endStatuses_(); }

transfer::ManagedJobPtr NewJob(const core::Context& parent, const std::string& jobID,
                               transfer::KorvidClientPtr client) {
  return std::make_shared<Job>(parent, jobID, std::move(client));
}

std::shared_ptr<Job> Job::self() { return std::static_pointer_cast<Job>(shared_from_this()); }

// ---- filling ----

void Job::CreateTransferBatch(int64_t accountVersion, const std::string& accountID,
                              const transfer::TransferBatchMetadata& meta) {
  std::string batchID;
  // Other account versions, and a failed request, leave the batch id empty: the upload goes on
  // without a batch, and UpdateTransferBatchStatus then returns true without a call.
  if (accountVersion == 4) {
    auto [id, err] = api::CreateTransferBatch(Context, accountID, meta.Name, meta.TopLevelFileCount,
                                              meta.TopLevelFolderCount, meta.TotalFilesCount, KorvidClient);
    if (err) {
      Log->Printf("Failed to create a transfer batch: %v", err);
    } else {
      batchID = std::move(id);
    }
  }
  SetTransferBatchID(std::move(batchID));
}

bool Job::UpdateTransferBatchStatus(const std::string& status) {
  const std::string batchID = TransferBatchID();
  if (batchID.empty()) return true;  // no batch: nothing to update
  if (core::Err err = api::UpdateTransferBatch(statusScope_, batchID, status, KorvidClient)) {
    if (!statusScope_->Done()) Log->Printf("Failed to set the transfer batch status %s: %v", status, err);
    return false;
  }
  return true;
}

void Job::AddItems(const Items& items) {
  {
    std::lock_guard lock(mu_);
    for (const UploadItemPtr& item : items) {
      if (!item) continue;
      const transfer::JobItemPtr jobItem = item->AsJobItem();
      const std::string id = jobItem->ID();
      // In the table before its id can be taken from the queue.
      AddItem(jobItem);
      if (item->IsFolder()) folderTree_.try_emplace(id);
      // Example: a walked folder R has a known parent asset and holds a file f. R goes straight to
      // the queue; f waits under R's item id until createFolder gives it R's asset id and queues
      // it.
      if (!item->ParentAssetID().empty()) {
        itemIDs_.Push(id);
      } else {
        folderTree_[item->ParentID()].push_back(treeItem{id, item->IsFolder(), item});
      }
    }
  }
  DispatchJobProgress();
  std::weak_ptr<Job> weak = self();
  core::Every(Context, core::timing().uploadCheck, [weak] {
    if (auto job = weak.lock()) job->handleUnverifiedFilesAfterTime();
  });
}

// The entry is a plain transfer file, added and failed at once so that the job can report it. It
// does not enter itemIDs_, so no asset is requested for it; an unknown size counts as 0.
void Job::AddSkippedItem(const std::string& path, std::optional<int64_t> size, core::Err err) {
  auto item = transfer::NewFile("failed-" + net::NewUUID(), ID, baseName(path), path, size.value_or(0),
                                std::string(transfer::kUpload));
  AddItem(item);
  SetFailedFile(item->ID(), std::move(err));
}

// ---- the realtime channel ----

void Job::ConnectToSocketChannels(const std::string& folderAssetID, const transfer::ManagerPtr& manager) {
  auto [project, err] = api::GetProjectByAssetID(Context, folderAssetID, KorvidClient);
  ConnectToSocketChannels(project, err ? nullptr : manager);
}

void Job::ConnectToSocketChannels(const api::Project& project, const transfer::ManagerPtr& manager) {
  if (!manager) {
    Log->Output("Failed to connect to the realtime server. Don't worry we got a plan B");
    return;
  }
  // The manager keeps the renewal for the life of its connection: it must
  // not keep the client alive.
  std::weak_ptr<apiclient::KorvidClient> client = KorvidClient;
  manager->ConnectToSocket([client](const core::Context& ctx) {
    if (auto c = client.lock()) c->RenewAuthToken(ctx);
  });
  std::string channel = (project.IsPrivate ? "projects.private:" : "projects:") + project.ID;
  manager->JoinSocketChannel(ID, channel);
  std::weak_ptr<transfer::Manager> weak = manager;
  UseChannel(
      std::move(channel),
      [weak](const std::string& jobID, const std::string& topic) {
        if (auto m = weak.lock()) m->LeaveSocketChannel(jobID, topic);
      },
      [weak](const std::string& topic, const std::string& event, nlohmann::json payload) {
        if (auto m = weak.lock()) m->PushToSocketChannel(topic, event, std::move(payload));
      });
}

void Job::UseChannel(std::string channel, LeaveFunc leave, PushFunc push) {
  {
    std::lock_guard lock(channelMu_);
    projectChannel_ = channel;
    leaveChannelFunc_ = leave;
    pushToChannelFunc_ = std::move(push);
  }
  // Complete or canceled, the job hears its channel no more.
  if (leave) {
    core::AfterCancel(Context, [leave = std::move(leave), id = ID, channel = std::move(channel)] { leave(id, channel); });
  }
}

std::string Job::ProjectChannel() const {
  std::lock_guard lock(channelMu_);
  return projectChannel_;
}

// ---- assets in tree order ----

transfer::FilePartPtr Job::NextFilePart() {
  // Each turn hands out a ready part, or else turns one queued item into more work. With folder R
  // holding file f of two parts, the first turn creates R and queues f, the second creates f's
  // asset and adds two parts, and the third returns one of them. Null means that no part was ready
  // and the item queue was empty.
  for (;;) {
    if (transfer::FilePartPtr part = transfer::Job::NextFilePart()) return part;
    const std::optional<std::string> id = itemIDs_.Pop();
    if (!id) return nullptr;
    const transfer::JobItemPtr item = ItemByID(*id);
    if (auto folder = std::dynamic_pointer_cast<Folder>(item)) {
      createFolder(folder);
      continue;
    }
    if (auto file = std::dynamic_pointer_cast<File>(item)) {
      // Hashing reads the whole file: in a task of its own, beside the upload.
      core::Go([job = self(), file] {
        if (core::Err err = file->calculateChecksum()) job->LogState(kHashFailed, *file, err);
      });
      if (file->IsCanceled()) continue;
      createAsset(file);
      enqueueFileParts(file);
      continue;
    }
    SetFailedFile(*id, core::Errorf("Unknown item ID %s", *id));
  }
}

// Attempts have no limit: an error is retried until the item is canceled or the job's Context
// ends, and both give null. The item is tested again after a failure, so that a request cut off by
// its cancellation is not logged as an error.
api::AssetPtr Job::requestAssetUntilSucceeded(const UploadItemPtr& item) {
  for (;;) {
    if (!item || item->IsCanceled()) return nullptr;
    auto [asset, err] = item->requestAsset(KorvidClient, TransferBatchID());
    if (!err) return asset;
    if (item->IsCanceled()) return nullptr;
    Log->Printf("❗️Failed to create database entry for %s: '%s'. Retrying in 2 seconds.\n%v",
                item->IsFolder() ? "folder" : "file", core::EscapeControls(item->Name()), err);
    if (!core::SleepFor(Context, core::timing().uploadRetry)) return nullptr;
  }
}

void Job::createFolder(const FolderPtr& folder) {
  const api::AssetPtr asset = requestAssetUntilSucceeded(folder);
  // Without an asset the children stay in folderTree_ unqueued, so nothing is created below a
  // folder that was canceled.
  if (!asset) return;
  folder->setAsset(asset->ID, asset->ProjectID);
  {
    std::lock_guard lock(mu_);
    if (auto it = folderTree_.find(folder->ID()); it != folderTree_.end()) {
      for (const treeItem& child : it->second) {
        // The parent's asset id is set before the push, because a queued child may be popped at
        // once and its asset requested with that id.
        child.item->SetParentAssetID(asset->ID);
        itemIDs_.Push(child.id);
      }
    }
  }
  SetSucceededFolder(folder);
}

void Job::createAsset(const FilePtr& file) {
  api::AssetPtr asset = file->Asset();
  if (!asset || asset->ID.empty()) {
    asset = requestAssetUntilSucceeded(file);
    if (!asset) return;
    // Some creation replies (GraphQL) leave the size out: the asset has the
    // size it was created with.
    if (asset->Filesize == 0) asset->Filesize = file->Size();
    file->setAsset(asset);
  }
  std::lock_guard lock(assetsMu_);
  assetIDToFileID_[asset->ID] = file->ID();
}

void Job::enqueueFileParts(const FilePtr& file) {
  // A file whose creation was given up has no asset; initParts then returns no parts and no error,
  // and nothing is queued.
  auto [parts, err] = file->initParts();
  if (err) {
    SetFailedFile(file->ID(), err);
    return;
  }
  AddFileParts(parts);
}

// ---- lookups ----

FilePtr Job::fileOfAsset(const std::string& assetID) {
  std::string fileID;
  {
    std::lock_guard lock(assetsMu_);
    auto it = assetIDToFileID_.find(assetID);
    if (it == assetIDToFileID_.end()) return nullptr;
    fileID = it->second;
  }
  return std::dynamic_pointer_cast<File>(ItemByID(fileID));
}

std::vector<std::pair<std::string, FilePtr>> Job::filesWithAssets() {
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::lock_guard lock(assetsMu_);
    entries.assign(assetIDToFileID_.begin(), assetIDToFileID_.end());
  }
  std::vector<std::pair<std::string, FilePtr>> out;
  for (const auto& [assetID, fileID] : entries) {
    // The file is null when the table has no such item or it is no upload file, so callers have to
    // test it, as Cancel does.
    out.emplace_back(assetID, std::dynamic_pointer_cast<File>(ItemByID(fileID)));
  }
  return out;
}

// ---- cancellation ----

void Job::Cancel() {
  std::vector<std::string> unfinished;
  // The list is taken before the base class cancels, so it shows the parts as they stood when the
  // call came. Files whose parts are complete keep their assets, as do folders, which are not in
  // the map.
  for (const auto& [assetID, file] : filesWithAssets()) {
    if (file && !file->IsPartsComplete()) unfinished.push_back(assetID);
  }
  endStatuses_();
  transfer::Job::Cancel();
  if (unfinished.empty()) return;
  // A scope of its own without the server marker: deletion is REST's alone.
  core::Go([ctx = logs::ContextWithID(core::Background(), ID), client = KorvidClient,
            unfinished = std::move(unfinished)] { api::DeleteAssets(ctx, unfinished, client); });
}

}  // namespace quenta::upload
