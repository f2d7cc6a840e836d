// What a fixture describes, gathered and checked before anything reaches the
// store, so a bad fixture leaves the store as it was. Internal to the
// fixture loader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/detail/fixture_reader.h"
#include "store/model.h"
#include "store/store.h"

namespace sim::store::detail {

// Content to be made when the fixture is committed.
struct PendingBlob {
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
};

struct StagedAsset {
  Asset asset;
  std::string where;                    // place in the fixture, for messages
  std::optional<PendingBlob> original;  // written and attached on commit
  bool noOriginal = false;              // the service offers no download of the original
  std::vector<std::pair<std::string, PendingBlob>> transcodes;
};

struct Staging {
  explicit Staging(Store& s) : store(s) {}

  Store& store;
  std::uint64_t seed = 0;
  std::vector<Account> accounts;
  std::set<std::string> explicitStorage, explicitFileCount;  // account ids whose totals were given
  std::vector<Team> teams;
  std::vector<Project> projects;
  std::vector<StagedAsset> assets;
  std::map<std::string, std::string> assetProject;  // every staged asset id -> project id
  std::vector<std::pair<User, std::string>> users;  // with refresh token
  std::vector<ReviewLink> reviewLinks;
};

// Claims an id for a kind of record: the given one when not taken, a new one
// when none is given; fails on a duplicate.
std::string ClaimId(std::set<std::string>& taken, const Obj& o);

// A seed that depends only on the fixture's seed and a stable text.
std::uint64_t DeriveSeed(std::uint64_t seed, std::string_view text);

// Reads the folder tree of a project below its root folder.
// Sets the project's root folder id.
void ReadTree(const Obj& project, Project& p, Staging& st, std::set<std::string>& assetIds);

}  // namespace sim::store::detail
