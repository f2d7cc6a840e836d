// The REST records of projects, accounts (with plan and subscription) and
// teams, the library search options, and review-link items, with their
// snake-case JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/asset.h"

namespace quenta::api {

// Points in time below are the zero point (TimePoint{}) when not set.
struct Project {
  std::string ArchiveStatus;        // "archive_status"
  TimePoint ArchivedAt{};           // "archived_at"
  int64_t ArchivedFileCount = 0;    // "archived_file_count"
  int64_t ArchivedStorage = 0;      // "archived_storage"
  int64_t CollaboratorCount = 0;    // "collaborator_count"
  TimePoint DeletedAt{};            // "deleted_at"
  std::string Description;          // "description"
  int64_t FileCount = 0;            // "file_count"
  int64_t FolderCount = 0;          // "folder_count"
  std::string ID;                   // "id"
  bool IgnoreArchive = false;       // "ignore_archive"
  TimePoint InsertedAt{};           // "inserted_at"
  std::string InviteURL;            // "invite_url"
  std::string Name;                 // "name"
  std::string OwnerID;              // "owner_id"
  bool IsPrivate = false;           // "private"
  bool IsReadOnly = false;          // "read_only"
  std::string RootAssetID;          // "root_asset_id"
  bool IsShared = false;            // "shared"
  int64_t Storage = 0;              // "storage"
  std::string TeamID;               // "team_id"
  TimePoint UpdatedAt{};            // "updated_at"

  // Negative storage counts become 0.
  void Clean();
};

struct Plan {
  TimePoint DeletedAt{};          // "deleted_at"
  bool Enterprise = false;        // "enterprise"
  std::string ID;                 // "id"
  TimePoint InsertedAt{};         // "inserted_at"
  int64_t LifetimeFileLimit = 0;  // "lifetime_file_limit"; 0: unlimited
  TimePoint UpdatedAt{};          // "updated_at"
};

struct Subscription {
  std::string AccountID;                  // "account_id"
  TimePoint CancelledAt{};                // "cancelled_at"
  TimePoint DeletedAt{};                  // "deleted_at"
  std::string ID;                         // "id"
  TimePoint InsertedAt{};                 // "inserted_at"
  int64_t TotalArchivedStorageLimit = 0;  // "total_archived_storage_limit"
  int64_t TotalLifetimeFileLimit = 0;     // "total_lifetime_file_limit"
  int64_t TotalStorageLimit = 0;          // "total_storage_limit"; 0: unlimited
  TimePoint UpdatedAt{};                  // "updated_at"
};

struct Account {
  int64_t ArchivedStorage = 0;    // "archived_storage"
  TimePoint DeletedAt{};          // "deleted_at"
  TimePoint DelinquentAt{};       // "delinquent_at"
  std::string DisplayName;        // "display_name"
  std::string ID;                 // "id"
  TimePoint InsertedAt{};         // "inserted_at"
  int64_t LifetimeFileCount = 0;  // "lifetime_file_count"
  TimePoint LockedAt{};           // "locked_at"
  std::string OwnerID;            // "owner_id"
  api::Plan Plan;                 // "plan"
  int64_t Storage = 0;            // "storage"
  api::Subscription Subscription; // "subscription"
  TimePoint UnpaidAt{};           // "unpaid_at"
  TimePoint UpdatedAt{};          // "updated_at"
};

struct Team {
  std::string AccountID;  // "account_id"
  std::string CreatorID;  // "creator_id"
  TimePoint DeletedAt{};  // "deleted_at"
  std::string ID;         // "id"
  TimePoint InsertedAt{}; // "inserted_at"
  std::string Name;       // "name"
  std::string TeamImage;  // "team_image"
  TimePoint UpdatedAt{};  // "updated_at"
};

// The body of a library search; every key is left out when empty.
struct Options {
  std::string AccountID;                     // "account_id"
  std::map<std::string, std::string> Filter; // "filter"
  bool IncludeSharedProjects = false;        // "shared_projects"
  bool IncludeDeleted = false;               // "include_deleted"
  std::string Include;                       // "include"
  int64_t Page = 0;                          // "page"
  int64_t PageSize = 0;                      // "page_size"
  std::string ProjectID;                     // "project_id"
  std::string Query;                         // "q"
  bool ShouldPersist = false;                // "persist"
  std::string Sort;                          // "sort"
  std::vector<std::string> TeamIDs;          // "team_id"
};

// One entry of a review link's listing; a null asset is skipped.
struct ReviewLinkItem {
  AssetPtr Asset;  // "asset"
};

// JSON forms: encoding leaves out empty values; decoding takes null as
// absent and throws std::runtime_error naming a member of a wrong type.
void to_json(nlohmann::ordered_json& j, const Project& p);
void from_json(const nlohmann::json& j, Project& p);
void to_json(nlohmann::ordered_json& j, const Plan& p);
void from_json(const nlohmann::json& j, Plan& p);
void to_json(nlohmann::ordered_json& j, const Subscription& s);
void from_json(const nlohmann::json& j, Subscription& s);
void to_json(nlohmann::ordered_json& j, const Account& a);
void from_json(const nlohmann::json& j, Account& a);
void to_json(nlohmann::ordered_json& j, const Team& t);
void from_json(const nlohmann::json& j, Team& t);
void to_json(nlohmann::ordered_json& j, const Options& o);
void from_json(const nlohmann::json& j, ReviewLinkItem& item);

}  // namespace quenta::api
