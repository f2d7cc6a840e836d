// JSON forms of the REST records: projects, accounts with plan and
// subscription, teams, search options and review-link items.
#include "api/records.h"

#include "api/json_read.h"

namespace quenta::api {

using json_read::Put;
using json_read::Read;

// Raises negative storage figures to zero, so -5 becomes 0, and leaves the other members alone.
// Decoding in this file does not call it, so a freshly read project keeps the figures it was sent.
void Project::Clean() {
  if (ArchivedStorage < 0) ArchivedStorage = 0;
  if (Storage < 0) Storage = 0;
}

namespace {

// The members of a project in their JSON order.
template <class R, class F>
void fieldsOfProject(R& r, F&& f) {
  // One list serves both directions: R is a const Project when writing and a plain Project when
  // reading, and f is the matching recordWriter or recordReader. A key changed here therefore
  // changes in both, and the order of the calls is the order of the written members, since the
  // output is an ordered_json.
  f("archive_status", r.ArchiveStatus);
  f("archived_at", r.ArchivedAt);
  f("archived_file_count", r.ArchivedFileCount);
  f("archived_storage", r.ArchivedStorage);
  f("collaborator_count", r.CollaboratorCount);
  f("deleted_at", r.DeletedAt);
  f("description", r.Description);
  f("file_count", r.FileCount);
  f("folder_count", r.FolderCount);
  f("id", r.ID);
  f("ignore_archive", r.IgnoreArchive);
  f("inserted_at", r.InsertedAt);
  f("invite_url", r.InviteURL);
  f("name", r.Name);
  f("owner_id", r.OwnerID);
  f("private", r.IsPrivate);
  f("read_only", r.IsReadOnly);
  f("root_asset_id", r.RootAssetID);
  f("shared", r.IsShared);
  f("storage", r.Storage);
  f("team_id", r.TeamID);
  f("updated_at", r.UpdatedAt);
}

// The members of a plan in their JSON order.
template <class R, class F>
void fieldsOfPlan(R& r, F&& f) {
  f("deleted_at", r.DeletedAt);
  f("enterprise", r.Enterprise);
  f("id", r.ID);
  f("inserted_at", r.InsertedAt);
  // A limit of zero is left out when written, and an absent member leaves the field untouched when
  // read.
  f("lifetime_file_limit", r.LifetimeFileLimit);
  f("updated_at", r.UpdatedAt);
}

// The members of a subscription in their JSON order.
template <class R, class F>
void fieldsOfSubscription(R& r, F&& f) {
  f("account_id", r.AccountID);
  f("cancelled_at", r.CancelledAt);
  f("deleted_at", r.DeletedAt);
  f("id", r.ID);
  f("inserted_at", r.InsertedAt);
  f("total_archived_storage_limit", r.TotalArchivedStorageLimit);
  f("total_lifetime_file_limit", r.TotalLifetimeFileLimit);
  f("total_storage_limit", r.TotalStorageLimit);
  f("updated_at", r.UpdatedAt);
}

// The members of a account in their JSON order.
template <class R, class F>
void fieldsOfAccount(R& r, F&& f) {
  f("archived_storage", r.ArchivedStorage);
  f("deleted_at", r.DeletedAt);
  f("delinquent_at", r.DelinquentAt);
  f("display_name", r.DisplayName);
  f("id", r.ID);
  f("inserted_at", r.InsertedAt);
  f("lifetime_file_count", r.LifetimeFileCount);
  f("locked_at", r.LockedAt);
  f("owner_id", r.OwnerID);
  // Plan and Subscription are records themselves, so both visitors need a branch for their types.
  // Another nested record type would have to be added to those branches too.
  f("plan", r.Plan);
  f("storage", r.Storage);
  f("subscription", r.Subscription);
  f("unpaid_at", r.UnpaidAt);
  f("updated_at", r.UpdatedAt);
}

// The members of a team in their JSON order.
template <class R, class F>
void fieldsOfTeam(R& r, F&& f) {
  f("account_id", r.AccountID);
  f("creator_id", r.CreatorID);
  f("deleted_at", r.DeletedAt);
  f("id", r.ID);
  f("inserted_at", r.InsertedAt);
  f("name", r.Name);
  f("team_image", r.TeamImage);
  f("updated_at", r.UpdatedAt);
}

// Writes a member under the omission rules; a nested record always.
struct recordWriter {
  // Held by reference, so the visitor writes straight into the caller's object and must not
  // outlive it.
  nlohmann::ordered_json& j;
  template <class T>
  void operator()(std::string_view key, const T& value) const {
    if constexpr (std::is_same_v<T, Plan> || std::is_same_v<T, Subscription>) {
      // The assignment goes through the nested type's own to_json. A plan with nothing to write
      // still appears as "plan": {}, where Put would decide by the value whether to write the
      // member at all.
      j[std::string(key)] = value;
    } else {
      Put(j, key, value);
    }
  }
};

// Reads a member; a nested record member by member.
struct recordReader {
  const nlohmann::json& j;
  template <class T>
  void operator()(std::string_view key, T& value) const {
    if constexpr (std::is_same_v<T, Plan> || std::is_same_v<T, Subscription>) {
      // An absent or null record leaves value as it was, and a present one is merged into it
      // member by member. A wrong type inside is reported by the inner key alone: a bad
      // "enterprise" in an account's plan is named without "plan".
      if (const auto* nested = json_read::member(j, key)) from_json(*nested, value);
    } else {
      Read(j, key, value);
    }
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Project& p) {
  // Starting from an empty object drops whatever j held and makes a project with nothing to write
  // come out as {} rather than null.
  j = nlohmann::ordered_json::object();
  fieldsOfProject(p, recordWriter{j});
}

// Members missing from j keep their earlier values in p, so decoding into a used record mixes old
// and new data; start from a fresh one to avoid that.
void from_json(const nlohmann::json& j, Project& p) { fieldsOfProject(p, recordReader{j}); }

void to_json(nlohmann::ordered_json& j, const Plan& p) {
  j = nlohmann::ordered_json::object();
  fieldsOfPlan(p, recordWriter{j});
}

void from_json(const nlohmann::json& j, Plan& p) { fieldsOfPlan(p, recordReader{j}); }

void to_json(nlohmann::ordered_json& j, const Subscription& s) {
  j = nlohmann::ordered_json::object();
  fieldsOfSubscription(s, recordWriter{j});
}

void from_json(const nlohmann::json& j, Subscription& s) { fieldsOfSubscription(s, recordReader{j}); }

void to_json(nlohmann::ordered_json& j, const Account& a) {
  j = nlohmann::ordered_json::object();
  fieldsOfAccount(a, recordWriter{j});
}

void from_json(const nlohmann::json& j, Account& a) { fieldsOfAccount(a, recordReader{j}); }

void to_json(nlohmann::ordered_json& j, const Team& t) {
  j = nlohmann::ordered_json::object();
  fieldsOfTeam(t, recordWriter{j});
}

void from_json(const nlohmann::json& j, Team& t) { fieldsOfTeam(t, recordReader{j}); }

// Options are only written here, and what is unset is simply not sent: a false flag or a zero
// number has no member, so the receiver can't tell it from one never set.
void to_json(nlohmann::ordered_json& j, const Options& o) {
  j = nlohmann::ordered_json::object();
  Put(j, "account_id", o.AccountID);
  Put(j, "filter", o.Filter);
  Put(j, "shared_projects", o.IncludeSharedProjects);
  Put(j, "include_deleted", o.IncludeDeleted);
  Put(j, "include", o.Include);
  Put(j, "page", o.Page);
  Put(j, "page_size", o.PageSize);
  Put(j, "project_id", o.ProjectID);
  Put(j, "q", o.Query);
  Put(j, "persist", o.ShouldPersist);
  Put(j, "sort", o.Sort);
  Put(j, "team_id", o.TeamIDs);
}

void from_json(const nlohmann::json& j, ReviewLinkItem& item) {
  // Cleared first, unlike the other records, so a reused item can't keep the asset of an earlier
  // decode. It stays null when "asset" is absent or null, and callers must check for that.
  item.Asset = nullptr;
  if (const auto* asset = json_read::member(j, "asset")) {
    // A new object each time, so holders of the previous pointer don't see their asset change.
    item.Asset = std::make_shared<api::Asset>();
    from_json(*asset, *item.Asset);
  }
}

}  // namespace quenta::api
