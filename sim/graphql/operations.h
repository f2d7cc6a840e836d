// The operations the GraphQL endpoint answers, each by name: what kind it
// is, whose credentials it needs, and the function that computes its data.
// The shared lookups apply the API's scope: a user reaches only the
// version-4 account the user belongs to (older accounts are not on this
// API), a share only its items and what lies inside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apicommon/caller.h"
#include "app/service.h"

namespace sim::graphql {

struct Call {
  const Service& service;
  const apicommon::Caller& caller;
  const nlohmann::json& variables;  // always an object
};

struct Outcome {
  nlohmann::json data;  // the "data" member on success
  std::string message;  // on failure: the error message ...
  std::string code;     // ... and its extensions code
  bool ok() const { return message.empty(); }

  static Outcome Ok(nlohmann::json data);
  static Outcome NotFound(const std::string& what);     // "not found: <what>"
  static Outcome BadInput(const std::string& message);  // a variable is missing or wrong
};

enum class Scope {
  Account,  // needs a user's access token
  Share,    // needs share credentials, or a user of the account owning the share
};

struct Operation {
  std::string_view name;
  std::string_view kind;  // "query" or "mutation"
  Scope scope;
  Outcome (*run)(const Call&);
};

const Operation* FindOperation(std::string_view name);

// --- for the operation files ---

// The account version this API serves.
inline constexpr int kApiAccountVersion = 4;
// Folder descendants reach this many levels down (children and
// grandchildren): clients keep the children and drop the rest.
inline constexpr int kDescendantDepth = 2;

// A required ID variable (a string, or an integer written as one); an
// error text in the form GraphQL servers use when it is absent or wrong.
std::string ReadIdVariable(const nlohmann::json& variables, std::string_view name, std::string& out);
// A required input-object variable.
std::string ReadInputVariable(const nlohmann::json& variables, std::string_view name, const nlohmann::json*& out);

std::optional<store::Account> ApiAccount(const Call& call);
std::optional<store::Asset> AccountAsset(const Call& call, const std::string& id);
std::optional<store::ReviewLink> ShareFor(const Call& call, const std::string& shareId);

Outcome GetAsset(const Call& call);
Outcome GetShareAsset(const Call& call);
Outcome GetFolderAsset(const Call& call);
Outcome GetShareFolderAsset(const Call& call);
Outcome Share(const Call& call);
Outcome GetUploadStatus(const Call& call);
Outcome GetProject(const Call& call);
Outcome CreateTransferBatch(const Call& call);
Outcome UpdateTransferBatch(const Call& call);
Outcome AddAssetsToTransferBatch(const Call& call);
Outcome AddAssetTreeToTransferBatch(const Call& call);

}  // namespace sim::graphql
