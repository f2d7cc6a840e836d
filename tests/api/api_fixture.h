// Fixtures of the simulated service for the service API tests: one account
// of either form with a team, a project and a user, and trees of files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/asset.h"
#include "core/chan.h"

namespace quenta::api::apitest {

// A file node of size bytes.
inline nlohmann::json File(const std::string& id, const std::string& name, int64_t size = 10) {
  return {{"id", id}, {"name", name}, {"size", size}};
}

// A folder node holding count files named <prefix>0000.bin and up, with ids
// <prefix>-<n>.
inline nlohmann::json FolderOf(const std::string& id, const std::string& prefix, int count) {
  nlohmann::json children = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.bin", prefix.c_str(), i);
    children.push_back(File(prefix + "-" + std::to_string(i), name));
  }
  return {{"id", id}, {"name", id}, {"children", std::move(children)}};
}

// Account "acct" (version 2 or 4) with team "team", project "proj" whose
// root folder "root" holds children, and user "u" (refresh token "r").
inline nlohmann::json OneAccount(int version, nlohmann::json children) {
  return {
      {"accounts", {{{"id", "acct"}, {"version", version}, {"display_name", "Northwind"}}}},
      {"teams", {{{"id", "team"}, {"account", "acct"}, {"name", "Post"}}}},
      {"projects", {{{"id", "proj"}, {"team", "team"}, {"name", "Harbor"},
                     {"tree", {{"id", "root"}, {"children", std::move(children)}}}}}},
      {"users", {{{"id", "u"}, {"email", "u@example.test"}, {"account", "acct"}, {"refresh_token", "r"}}}},
  };
}

// Every page of a queue, until it closes.
inline std::vector<AssetsPage> Drain(const core::ChanPtr<AssetsPage>& pages) {
  std::vector<AssetsPage> out;
  while (auto page = pages->Recv()) out.push_back(std::move(*page));
  return out;
}

// The number of assets on each page.
inline std::vector<size_t> PageSizes(const std::vector<AssetsPage>& pages) {
  std::vector<size_t> sizes;
  for (const AssetsPage& p : pages) sizes.push_back(p.Assets.size());
  return sizes;
}

}  // namespace quenta::api::apitest
