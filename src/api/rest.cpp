// The REST v2 services: paths, queries and bodies as the service expects
// them, replies decoded member by member, and page walks turned into pages
// of assets.
#include "api/rest.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "core/format.h"
#include "core/task.h"
#include "net/url.h"

namespace quenta::api::rest {

namespace {

using nlohmann::json;

// Runs read on the parsed body; a body that is not JSON, or a member read
// throws for, becomes the error of what.
template <class Fn>
core::Err decodeBody(std::string_view body, std::string_view what, Fn&& read) {
  // Exceptions are turned off for parsing, so bad input gives a discarded value that the next line
  // turns into an error. A blank page of a walk ends up here as such an error; a blank reply to a
  // single request does not, because the client then skips the decoder.
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return core::Errorf("reading %s: the reply is not JSON", what);
  try {
    read(value);
    return nullptr;
  } catch (const std::exception& e) {
    return core::Errorf("reading %s: %s", what, e.what());
  }
}

// A JSON array of assets, each cleaned.
core::Err decodeAssets(std::string_view body, std::string_view what, std::vector<AssetPtr>& out, bool clean) {
  // Assets are appended as they are read: if the third item is bad, the first two are already in
  // out when the error is returned. Callers must clear or drop out on error.
  return decodeBody(body, what, [&](const json& value) {
    if (!value.is_array()) throw std::runtime_error(std::string("expected a JSON array, got ") + value.type_name());
    for (const json& item : value) {
      auto asset = std::make_shared<Asset>();
      from_json(item, *asset);
      if (clean) asset->Clean();
      out.push_back(std::move(asset));
    }
  });
}

// A decoder for the client: one record read member by member.
template <class T>
apiclient::ResultDecoder recordDecoder(T& out, std::string what) {
  // The closure keeps a reference to out, so the record must outlive the request. The client runs
  // the decoder before Get or Post returns, which is why callers can pass locals. After a
  // successful but blank reply the record keeps its defaults and no error is raised.
  return [&out, what = std::move(what)](std::string_view body) {
    return decodeBody(body, what, [&](const json& value) { from_json(value, out); });
  };
}

// Turns a page walk into pages of assets: each body read by convert. Ends
// when the walk ends, the consumer closes the queue, or ctx ends; cut short
// by ctx, it ends with an error page left in the queue before the close (a
// bare close means the listing is complete).
using ConvertFunc = std::function<AssetsPage(const std::string& body)>;

// A single task passes the pages on in the order they arrive. A page that failed to load or to
// decode goes out as an error page but does not end the loop; that takes the end of the walk or a
// failed Send.
core::ChanPtr<AssetsPage> convertPages(const core::Context& ctx, core::ChanPtr<net::Page> pages, ConvertFunc convert) {
  auto out = core::MakeChan<AssetsPage>();
  // A null ctx is replaced here because the task calls ctx->Error() after a failed Send.
  core::Go([ctx = ctx ? ctx : core::Background(), pages = std::move(pages), out, convert = std::move(convert)] {
    core::Err cutShort;
    while (auto page = pages->Recv()) {
      AssetsPage converted = page->Err ? AssetsPage{page->Err, {}} : convert(page->Body);
      if (!out->Send(ctx, std::move(converted))) {
        // Send fails either because ctx ended or because the consumer closed the queue. In the
        // second case a live ctx has no error, so cutShort stays null and the queue gets a plain
        // close.
        cutShort = ctx->Error();
        break;
      }
    }
    pages->Close();  // a walk still running stops at its next hand-over
    if (cutShort) {
      out->CloseWith(AssetsPage{cutShort, {}});
    } else {
      out->Close();
    }
  });
  return out;
}

// An error page carries no assets, so a consumer cannot take the part read before a bad item for a
// whole page.
AssetsPage assetsPage(const std::string& body, std::string_view what) {
  AssetsPage page;
  page.Err = decodeAssets(body, what, page.Assets, true);
  if (page.Err) page.Assets.clear();
  return page;
}

}  // namespace

// These parameters shape the first request of a listing only; the client takes the address of each
// later page from the Link header of the reply before it.
std::string FolderQuery() {
  return net::EncodeQuery({{"drop_includes", "a.source"},
                           {"excluded_fields", "a.source,a.user_permissions"},
                           {"hard_drop_fields", "a.source,project,creator"},
                           {"include_deleted", "false"},
                           {"page_size", "150"},
                           {"sort", "name,id"}});
}

core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, ClientPtr client) {
  auto pages = client->PaginatedGet(ctx, "/v2/assets/" + folderID + "/children?" + FolderQuery());
  return convertPages(ctx, std::move(pages),
                      [](const std::string& body) { return assetsPage(body, "a folder page"); });
}

// The client has already repeated the failures it treats as temporary, so an error returned here
// is final for this call. Clean runs only on a fully decoded asset.
core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client) {
  auto asset = std::make_shared<Asset>();
  auto [resp, err] = client->Get(ctx, "/v2/assets/" + assetID + "?include=cover_asset", recordDecoder(*asset, "an asset"));
  if (err) return err;
  asset->Clean();
  return asset;
}

core::Result<AssetPtr> CreateAsset(const core::Context& ctx, const Asset& asset, const std::string& parentID,
                                   const ClientPtr& client) {
  // The reply is decoded into a fresh record, so the caller's asset stays as it was. Unlike
  // GetAsset, this does not call Clean on the result.
  auto created = std::make_shared<Asset>();
  auto [resp, err] = client->Post(ctx, "/v2/assets/" + parentID + "/children", nlohmann::ordered_json(asset),
                                  recordDecoder(*created, "the created asset"));
  if (err) return err;
  return created;
}

core::Err DeleteAssets(const core::Context& ctx, const std::vector<std::string>& assetIDs, const ClientPtr& client) {
  core::Err last;
  // With 100 IDs the groups hold 49, 49 and 2. An empty list sends no request and returns null,
  // and a failed group does not stop the ones after it.
  for (size_t from = 0; from < assetIDs.size(); from += kDeleteGroupSize) {
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (size_t i = from; i < assetIDs.size() && i < from + kDeleteGroupSize; ++i) {
      batch.push_back({{"id", assetIDs[i]}});
    }
    // The body is an object whose "batch" member lists one {"id": ...} object per asset. The null
    // decoder means that the reply's text is not read.
    last = client->Delete(ctx, "/v2/batch/assets", {{"batch", std::move(batch)}}, nullptr).err;
  }
  return last;
}

core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          ClientPtr client) {
  // All the IDs go into one body, which the client sends again unchanged for each further page;
  // only the address moves on.
  auto pages = client->PaginatedPost(ctx, "/v2/batch/assets/upload_status",
                                     {{"page_size", 500}, {"asset_ids", assetIDs}});
  return convertPages(ctx, std::move(pages),
                      [](const std::string& body) { return assetsPage(body, "an upload-status page"); });
}

core::Result<Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client) {
  Project project;
  auto [resp, err] = client->Get(ctx, "/v2/projects/" + projectID, recordDecoder(project, "a project"));
  if (err) return err;
  project.Clean();
  return project;
}

core::Result<Account> GetAccount(const core::Context& ctx, const std::string& accountID, const ClientPtr& client) {
  Account account;
  auto [resp, err] = client->Get(ctx, "/v2/accounts/" + accountID, recordDecoder(account, "an account"));
  if (err) return err;
  // Negative values are raised to 0 after decoding, so a Storage of -5 reads as 0. For
  // TotalStorageLimit, 0 means unlimited, so a negative limit ends up as no limit. The archived
  // counterparts are left as received.
  if (account.Storage < 0) account.Storage = 0;
  if (account.Subscription.TotalStorageLimit < 0) account.Subscription.TotalStorageLimit = 0;
  return account;
}

core::Result<Team> GetTeam(const core::Context& ctx, const std::string& teamID, const ClientPtr& client) {
  Team team;
  auto [resp, err] = client->Get(ctx, "/v2/teams/" + teamID, recordDecoder(team, "a team"));
  if (err) return err;
  return team;
}

core::ChanPtr<AssetsPage> GetReviewLinkAssets(const core::Context& ctx, const std::string& reviewLinkID,
                                              ClientPtr client) {
  auto pages = client->PaginatedGet(ctx, "/v2/review_links/" + reviewLinkID + "/items/shared?page_size=200");
  return convertPages(ctx, std::move(pages), [](const std::string& body) {
    AssetsPage page;
    page.Err = decodeBody(body, "a review-link page", [&](const json& value) {
      if (!value.is_array()) throw std::runtime_error(std::string("expected a JSON array, got ") + value.type_name());
      for (const json& entry : value) {
        ReviewLinkItem item;
        from_json(entry, item);
        // The check must come before Clean, which needs an asset. Since skipped items leave no
        // trace, a page can be short or even empty without being the last; only the closing of the
        // queue ends the listing.
        if (!item.Asset) continue;
        item.Asset->Clean();
        page.Assets.push_back(std::move(item.Asset));
      }
    });
    if (page.Err) page.Assets.clear();
    return page;
  });
}

core::Result<std::vector<AssetPtr>> Search(const core::Context& ctx, const std::string& query, Options options,
                                           const ClientPtr& client) {
  // options is a copy, so the caller's object keeps its own Query, and a Query already set there
  // gives way to the query argument.
  options.Query = query;
  std::vector<AssetPtr> found;
  // This is one request, not a page walk: further results need another call with a different Page
  // in options. On error the partly filled list is dropped.
  auto [resp, err] = client->Post(ctx, "/v2/search/library", nlohmann::ordered_json(options),
                                  [&found](std::string_view body) {
                                    // The false leaves the found assets as decoded, without the
                                    // Clean that listings apply.
                                    return decodeAssets(body, "the search results", found, false);
                                  });
  if (err) return err;
  return found;
}

}  // namespace quenta::api::rest
