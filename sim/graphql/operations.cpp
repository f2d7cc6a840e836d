// The table of GraphQL operations and the lookups they share.
#include "graphql/operations.h"

#include <array>

#include "apicommon/reach.h"

namespace sim::graphql {

using nlohmann::json;

namespace {

// An operation is served only if it has a row here. The array size must be raised with each new
// row: too many rows do not compile, while too few leave an entry with an empty name and a null
// function.
constexpr std::array<Operation, 11> kOperations{{
    {"GetAsset", "query", Scope::Account, GetAsset},
    {"GetShareAsset", "query", Scope::Share, GetShareAsset},
    {"GetFolderAsset", "query", Scope::Account, GetFolderAsset},
    {"GetShareFolderAsset", "query", Scope::Share, GetShareFolderAsset},
    {"Share", "query", Scope::Share, Share},
    {"GetUploadStatus", "query", Scope::Account, GetUploadStatus},
    {"GetProject", "query", Scope::Account, GetProject},
    {"CreateTransferBatch", "mutation", Scope::Account, CreateTransferBatch},
    {"UpdateTransferBatch", "mutation", Scope::Account, UpdateTransferBatch},
    {"AddAssetsToTransferBatch", "mutation", Scope::Account, AddAssetsToTransferBatch},
    {"AddAssetTreeToTransferBatch", "mutation", Scope::Account, AddAssetTreeToTransferBatch},
}};

}  // namespace

// The message stays empty because ok() tests nothing else. For the same reason a failure must
// carry a text: BadInput with an empty message would count as success.
Outcome Outcome::Ok(json data) { return Outcome{std::move(data), {}, {}}; }

Outcome Outcome::NotFound(const std::string& what) { return Outcome{nullptr, "not found: " + what, "NOT_FOUND"}; }

Outcome Outcome::BadInput(const std::string& message) { return Outcome{nullptr, message, "BAD_USER_INPUT"}; }

const Operation* FindOperation(std::string_view name) {
  for (const Operation& op : kOperations) {
    // Names match exactly, case included. The pointer refers to the constant table, so callers may
    // keep it.
    if (op.name == name) return &op;
  }
  return nullptr;
}

std::string ReadIdVariable(const json& variables, std::string_view name, std::string& out) {
  const std::string var = "Variable \"$" + std::string(name) + "\"";
  auto it = variables.find(name);
  if (it == variables.end() || it->is_null()) return var + " of required type \"ID!\" was not provided.";
  // An empty string falls through to the invalid value message, so a successful read never leaves
  // an empty id.
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    out = it->get<std::string>();
    return {};
  }
  // The integer 42 is read as "42", while 4.5 or true is refused.
  if (it->is_number_integer()) {
    out = it->dump();
    return {};
  }
  return var + " got invalid value " + it->dump() + "; ID cannot represent this value.";
}

std::string ReadInputVariable(const json& variables, std::string_view name, const json*& out) {
  const std::string var = "Variable \"$" + std::string(name) + "\"";
  auto it = variables.find(name);
  if (it == variables.end() || it->is_null()) return var + " of required input type was not provided.";
  if (!it->is_object()) return var + " got invalid value " + it->dump() + "; an input object is expected.";
  // Points into variables without copying, so it is valid only as long as they are. On an error
  // out is left untouched.
  out = &*it;
  return {};
}

std::optional<store::Account> ApiAccount(const Call& call) {
  // A caller with only share credentials has no account here, so every lookup built on this one
  // finds nothing for it.
  if (!call.caller.user) return std::nullopt;
  std::optional<store::Account> account = call.service.store.FindAccount(call.caller.accountId);
  if (!account || account->version != kApiAccountVersion) return std::nullopt;
  return account;
}

std::optional<store::Asset> AccountAsset(const Call& call, const std::string& id) {
  std::optional<store::Account> account = ApiAccount(call);
  if (!account) return std::nullopt;
  std::optional<store::Asset> asset = call.service.store.FindAsset(id);
  // An asset outside the account looks the same to the caller as one that does not exist.
  if (!asset || !apicommon::InAccount(call.service, account->id, *asset)) return std::nullopt;
  return asset;
}

std::optional<store::ReviewLink> ShareFor(const Call& call, const std::string& shareId) {
  std::optional<store::ReviewLink> link = call.service.store.FindReviewLink(shareId);
  if (!link) return std::nullopt;
  // The owner is found through the link's project, and the version limit applies to the owner's
  // account, so it holds for share credentials as well as for users.
  std::optional<store::Account> owner = call.service.store.AccountOfProject(link->projectId);
  if (!owner || owner->version != kApiAccountVersion) return std::nullopt;
  // Share credentials are judged first and open only their own share, even if the caller also has
  // a user. Without them the user must belong to the owning account.
  if (call.caller.link) {
    if (call.caller.link->id != shareId) return std::nullopt;
  } else if (!call.caller.user || owner->id != call.caller.accountId) {
    return std::nullopt;
  }
  return link;
}

}  // namespace sim::graphql
