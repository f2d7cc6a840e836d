// The GraphQL services: the envelope exchange with its one renewal, the
// operations and their variables, and the paging tasks of the listings.
#include "api/graphql.h"

#include <exception>
#include <utility>

#include "api/graphql_documents.h"
#include "core/format.h"
#include "core/task.h"

namespace quenta::api::graphql {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Turns each operation into a POST of an operation name, variables and query document, and reads
// the reply into records of the api layer. Every exchange goes through Request, which owns the
// single retry after an authentication refusal. Listings return a queue at once while a task
// started by walkPages fetches page after page through a small fetch function. A review link in
// the context switches asset and folder lookups to their share operations.
constexpr std::string_view kEndpoint = "/graphql";

// The paging task calls methods on its context, so a null one has to be replaced before the task
// starts.
core::Context orBackground(const core::Context& ctx) { return ctx ? ctx : core::Background(); }

// The review link of the scope, or the empty text.
std::string reviewLinkID(const core::Context& ctx) {
  const auto* h = core::ValueAs<apiclient::ReviewLinkHeaders>(ctx, std::string(apiclient::kReviewLinkHeadersKey));
  // A copy, so it stays valid whatever becomes of the context. Callers take the empty text to mean
  // that no share applies.
  return h != nullptr ? h->ID : std::string();
}

// One POST of payload; the reply read into out.
core::Result<apiclient::ApiResponse> post(const core::Context& ctx, const ordered_json& payload,
                                          const std::string& operation, Response& out, const ClientPtr& client) {
  // The callback holds out and operation by reference, so it relies on being run before Post
  // returns. Wrapping with %w keeps the cause reachable under the operation's name.
  return client->Post(ctx, kEndpoint, payload, [&out, &operation](std::string_view body) -> core::Err {
    if (core::Err err = ParseResponse(body, out)) return core::Errorf("%s: %w", operation, err);
    return nullptr;
  });
}

core::Err decodeData(const std::string& operation, const Response& response, const DataDecoder& result) {
  // Callers come here after finding the error list empty, so null data means a reply that says
  // nothing at all.
  if (response.Data.is_null()) return core::Errorf("%s: the reply holds no data", operation);
  // Without a decoder, a reply holding data is success enough.
  if (!result) return nullptr;
  // Decoders report a wrong shape by throwing. The exception becomes an error here, so it does not
  // escape into a paging task or a caller that expects results.
  try {
    result(response.Data);
  } catch (const std::exception& e) {
    return core::Errorf("%s: the reply cannot be read: %s", operation, e.what());
  }
  return nullptr;
}

ordered_json pageVariable(int64_t first, const std::string& after) {
  ordered_json page = {{"first", first}};
  // The first page is asked for without the key: {"first": n}, then {"first": n, "after": cursor}.
  if (!after.empty()) page["after"] = after;
  return page;
}

// One page of a listing as its fetch function returns it.
struct FetchedPage {
  // May be empty while more is true, for instance when a folder page holds deeper descendants
  // alone. The walk goes by more, not by this count.
  std::vector<AssetPtr> assets;
  bool more = false;
  std::string cursor;  // the next page's "after" when more
};
using FetchPage = std::function<core::Result<FetchedPage>(const core::Context& ctx, const std::string& after)>;

// Runs a listing in a task of its own: fetches page after page, starting
// without a cursor, and hands each over the queue. A listing that fails, or
// that its scope cuts short, ends with an error page and then the close
// (left in the queue, so the task never waits for a consumer that is gone):
// a bare close means the listing is complete.
core::ChanPtr<AssetsPage> walkPages(const core::Context& ctx, std::string_view operation, FetchPage fetch) {
  auto pages = core::MakeChan<AssetsPage>();
  // The task outlives this call, so it owns what it uses: the operation name is copied out of its
  // view, and the queue is shared with the consumer.
  core::Go([ctx = orBackground(ctx), pages, operation = std::string(operation), fetch = std::move(fetch)] {
    auto fail = [&](core::Err err) { pages->CloseWith(AssetsPage{.Err = std::move(err), .Assets = {}}); };
    std::string after;
    for (;;) {
      auto [page, err] = fetch(ctx, after);
      // A cancelled scope usually shows up as a failed request; reporting the scope's own error
      // tells the consumer that the listing was cut short, not refused.
      if (err) return fail(ctx->Done() ? ctx->Error() : std::move(err));  // the scope's end, when that was why
      // Waits for the consumer; false once it closed the queue or ctx ended.
      if (!pages->Send(ctx, AssetsPage{.Err = nullptr, .Assets = std::move(page.assets)})) return fail(ctx->Error());
      // Sending moved the assets away, but the flag and the cursor of the page are still intact.
      if (!page.more) break;
      // A reply that announces more without a new cursor would have the
      // listing ask for the same page for ever.
      if (page.cursor.empty() || page.cursor == after) {
        return fail(core::Errorf("%s: the reply announces another page but %s", operation,
                                 page.cursor.empty() ? "gives no endCursor" : "repeats the previous cursor"));
      }
      after = std::move(page.cursor);
    }
    // Reached only from the last page, which is what lets a bare close stand for a complete
    // listing.
    pages->Close();
  });
  return pages;
}

// One page of a folder's descendants, asked of the share when there is one.
core::Result<FetchedPage> fetchFolderPage(const core::Context& ctx, const ClientPtr& client,
                                          const std::string& folderID, const std::string& shareID,
                                          const std::string& after) {
  // Both kinds of reply hold the same folder record, so the code after the branches need not know
  // which was asked.
  PaginatedFolderAsset folder;
  core::Err err;
  if (!shareID.empty()) {
    PaginatedShareFolderResponse out;
    const auto payload =
        Payload(kGetShareFolderAsset,
                {{"shareId", shareID}, {"assetId", folderID}, {"page", pageVariable(kFolderPageSize, after)}});
    err = Request(ctx, payload, out, client).err;
    folder = std::move(out.Asset);
  } else {
    PaginatedFolderResponse out;
    const auto payload =
        Payload(kGetFolderAsset, {{"assetId", folderID}, {"page", pageVariable(kFolderPageSize, after)}});
    err = Request(ctx, payload, out, client).err;
    folder = std::move(out.Asset);
  }
  // The folder was moved out of the reply before this check; on failure it is simply discarded.
  if (err) return err;
  // Deeper descendants come in the same pages; only the children are kept.
  return FetchedPage{folder.Assets(), folder.HasMorePages(), folder.NextPage()};
}

core::ChanPtr<AssetsPage> closedQueue() {
  auto pages = core::MakeChan<AssetsPage>();
  // Closed without a page, which a consumer reads as a listing that is complete and empty.
  pages->Close();
  return pages;
}

core::Err noClient() { return core::NewErr("GraphQL: no API client"); }

}  // namespace

ordered_json Payload(std::string_view operationName, ordered_json variables) {
  // The name is sent on the wire, selects the query text, and is read back by Request for its
  // error messages, so all three stay in step.
  return ordered_json{
      {"operationName", operationName}, {"variables", std::move(variables)}, {"query", Document(operationName)}};
}

core::Result<apiclient::ApiResponse> Request(const core::Context& ctx, const ordered_json& payload,
                                             const DataDecoder& result, const ClientPtr& client) {
  // Checked once here, before the first use of the pointer, which covers every operation in this
  // namespace. Listings report it through their error page.
  if (!client) return noClient();
  // Stands in for the operation in error texts when a payload carries no name.
  std::string operation = "GraphQL";
  if (auto it = payload.find("operationName"); it != payload.end() && it->is_string()) {
    operation = it->get<std::string>();
  }
  Response first;
  auto [resp, err] = post(ctx, payload, operation, first, client);
  // A failed transfer or an unreadable reply ends here without a renewal; the retry below is for
  // refusals reported inside a readable reply.
  if (err) return {std::move(resp), std::move(err)};
  // Errors are looked at before the data, so a reply that holds both counts as failed and its data
  // is not decoded.
  if (first.Errors.empty()) return {std::move(resp), decodeData(operation, first, result)};
  if (!isUnauthenticated(first)) return {std::move(resp), first.Error()};

  // The same payload is sent once more after the renewal. If the second reply is refused as well,
  // its error is returned and no further renewal follows, so a call makes at most two posts from
  // here.
  client->RenewAuthToken(ctx);
  // A fresh record, so nothing of the refused reply can mix with the second one.
  Response second;
  auto [resp2, err2] = post(ctx, payload, operation, second, client);
  if (err2) return {std::move(resp2), std::move(err2)};
  if (!second.Errors.empty()) return {std::move(resp2), second.Error()};
  return {std::move(resp2), decodeData(operation, second, result)};
}

core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client) {
  // The scope decides the operation: inside a review link the asset is asked of the share,
  // otherwise by its identifier alone.
  const std::string shareID = reviewLinkID(ctx);
  graphql::Asset record;
  core::Err err;
  if (!shareID.empty()) {
    GetShareAssetResponse out;
    err = Request(ctx, Payload(kGetShareAsset, {{"shareId", shareID}, {"assetId", assetID}}), out, client).err;
    record = std::move(out.Asset);
  } else {
    GetAssetResponse out;
    err = Request(ctx, Payload(kGetAsset, {{"assetId", assetID}}), out, client).err;
    record = std::move(out.Asset);
  }
  // Nothing is converted before the error is ruled out; a failed request leaves the record empty.
  if (err) return err;
  return ToAsset(record);
}

core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, const ClientPtr& client) {
  // Read once, before the task starts, so all pages of the listing ask the same share.
  const std::string shareID = reviewLinkID(ctx);
  const std::string_view operation = shareID.empty() ? kGetFolderAsset : kGetShareFolderAsset;
  // Holding the client by value keeps it alive until the task is done, even when the caller lets
  // go of it.
  return walkPages(ctx, operation, [client, folderID, shareID](const core::Context& c, const std::string& after) {
    return fetchFolderPage(c, client, folderID, shareID, after);
  });
}

core::ChanPtr<AssetsPage> GetShareAssets(const core::Context& ctx, const std::string& shareID,
                                         const ClientPtr& client) {
  // The share is the one passed in; a review link in the context plays no part in choosing it.
  return walkPages(
      ctx, kShare, [client, shareID](const core::Context& c, const std::string& after) -> core::Result<FetchedPage> {
        PaginatedShareResponse out;
        const auto payload = Payload(kShare, {{"shareId", shareID}, {"page", pageVariable(kSharePageSize, after)}});
        if (core::Err err = Request(c, payload, out, client).err) return err;
        return FetchedPage{out.Assets(), out.HasMorePages(), out.NextPage()};
      });
}

core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          const ClientPtr& client) {
  // Without identifiers there is nothing to ask, and front() below would be undefined on an empty
  // list.
  if (assetIDs.empty()) return closedQueue();
  return walkPages(
      ctx, kGetUploadStatus,
      [client, assetIDs](const core::Context& c, const std::string& after) -> core::Result<FetchedPage> {
        // Made anew for each page, so nodes of the previous page cannot appear twice.
        StatusesResponse out;
        // The first identifier only locates the account.
        const auto payload = Payload(kGetUploadStatus, {{"accountAssetId", assetIDs.front()},
                                                        {"assetIds", assetIDs},
                                                        {"page", pageVariable(kStatusPageSize, after)}});
        if (core::Err err = Request(c, payload, out, client).err) return err;
        std::vector<AssetPtr> assets;
        assets.reserve(out.Assets.Assets.size());
        for (const graphql::Asset& node : out.Assets.Assets) assets.push_back(ToAsset(node));
        return FetchedPage{std::move(assets), out.Assets.PageInfo.HasNextPage, out.Assets.PageInfo.EndCursor};
      });
}

core::Result<std::string> CreateTransferBatch(const core::Context& ctx, const std::string& accountID,
                                              const ClientPtr& client, const std::string& batchName,
                                              int64_t topLevelFileCount, int64_t topLevelFolderCount,
                                              int64_t totalFileCount) {
  ordered_json input = {{"accountId", accountID},
                        {"name", batchName},
                        {"topLevelFileCount", topLevelFileCount},
                        {"topLevelFolderCount", topLevelFolderCount},
                        {"totalFileCount", totalFileCount},
                        {"uploadedVia", "DESKTOP"}};
  CreateTransferBatchResponse out;
  if (core::Err err = Request(ctx, Payload(kCreateTransferBatch, {{"input", std::move(input)}}), out, client).err) {
    return err;
  }
  // Later calls name the batch by this identifier, so an empty one is a failure even though the
  // request went through.
  if (out.ID.empty()) return core::Errorf("%s: the reply holds no transfer batch id", kCreateTransferBatch);
  return out.ID;
}

core::Result<AssetPtr> CreateAssetForTransferBatch(const core::Context& ctx, const api::Asset& asset,
                                                   const std::string& parentID, const std::string& batchID,
                                                   const ClientPtr& client) {
  // Folders are created as a tree of paths and everything else as a file, each with its own
  // mutation and reply.
  if (asset.Type == kFolderType) {
    ordered_json input = {
        {"entries", ordered_json::array({{{"path", ordered_json::array({asset.Name})}, {"type", "FOLDER"}}})},
        {"parentId", parentID},
        {"transferBatchId", batchID}};
    AddAssetTreeToTransferBatchResponse out;
    const auto payload = Payload(kAddAssetTreeToTransferBatch, {{"input", std::move(input)}});
    if (core::Err err = Request(ctx, payload, out, client).err) return err;
    // Guards front() below: a reply without errors may still list nothing.
    if (out.AssetWithPaths.empty()) {
      return core::Errorf("%s: the reply lists no created folder", kAddAssetTreeToTransferBatch);
    }
    return ToAsset(out.AssetWithPaths.front().Asset);
  }
  ordered_json file = {
      {"filesize", asset.Filesize}, {"filetype", asset.Filetype}, {"id", 0}, {"name", asset.Name}, {"type", "file"},
      {"parentId", parentID}};
  // One file goes in, so the first item of the reply is taken as the created asset.
  ordered_json input = {{"assets", ordered_json::array({std::move(file)})}, {"transferBatchId", batchID}};
  AddAssetsToTransferBatchResponse out;
  const auto payload = Payload(kAddAssetsToTransferBatch, {{"input", std::move(input)}});
  if (core::Err err = Request(ctx, payload, out, client).err) return err;
  if (out.AssetItems.empty()) return core::Errorf("%s: the reply lists no created file", kAddAssetsToTransferBatch);
  return ToAsset(out.AssetItems.front().Asset);
}

core::Err UpdateTransferBatch(const core::Context& ctx, const ClientPtr& client, const std::string& batchID,
                              const std::string& status) {
  UpdateTransferBatchResponse out;
  // The inner list of pairs becomes a JSON object, since nlohmann reads a list of two-element
  // lists that start with strings that way.
  const auto payload = Payload(kUpdateTransferBatch, {{"input", {{"id", batchID}, {"status", status}}}});
  // The decoded reply is dropped, but a reply without data still comes back as an error.
  return Request(ctx, payload, out, client).err;
}

core::Result<api::Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client) {
  ProjectResponse out;
  // An error ends the call here, so a caller does not receive a half-filled project.
  if (core::Err err = Request(ctx, Payload(kGetProject, {{"projectId", projectID}}), out, client).err) return err;
  api::Project p;
  p.ID = out.Project.ID;
  // What GraphQL calls a workspace fills the team identifier, so code written for the REST record
  // can use the project unchanged.
  p.TeamID = out.Project.WorkspaceId;
  p.Name = out.Project.Name;
  return p;
}

}  // namespace quenta::api::graphql
