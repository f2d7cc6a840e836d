// korvid-sim as the storage of engine tests: one project with files of known
// sizes, a user's token, presigned download addresses, new uploads with their
// part addresses, and the whole content of an object for comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "support/sim_process.h"

namespace quenta::test {

struct SimFile {
  std::string id;
  int64_t size = 0;
};

class SimStorage {
 public:
  explicit SimStorage(const std::vector<SimFile>& files, std::vector<std::string> extraArgs = {})
      : sim_(SimOptions{fixture(files), std::move(extraArgs)}) {
    const auto users = sim_.Credentials().value("users", nlohmann::json::array());
    if (!users.empty()) token_ = users[0].value("access_token", "");
  }

  SimProcess& Sim() { return sim_; }

  // The asset's REST record.
  nlohmann::json Asset(const std::string& id) { return call("GET", "/v2/assets/" + id, nullptr); }
  // A fresh presigned address of the asset's original.
  std::string OriginalURL(const std::string& id) { return Asset(id).value("original", ""); }
  // The whole object, read without a range.
  std::string Content(const std::string& id) {
    net::Request req;
    req.url = net::ParseURL(OriginalURL(id)).value;
    auto [resp, err] = sim_.Client()->Do(req);
    return err ? "" : resp.body;
  }

  struct Upload {
    std::string assetID;
    std::vector<std::string> urls;
  };
  // A new file of size bytes in the project's root, with its part addresses.
  Upload CreateUpload(const std::string& name, int64_t size) {
    auto made = call("POST", "/v2/assets/root/children", {{"name", name}, {"type", "file"}, {"filesize", size}});
    Upload out;
    out.assetID = made.value("id", "");
    for (const auto& u : made.value("upload_urls", nlohmann::json::array())) {
      if (u.is_string()) out.urls.push_back(u.get<std::string>());
    }
    return out;
  }

  // Appends fault steps to a route's script.
  void Fault(const std::string& route, const nlohmann::json& steps) {
    sim_.Control("POST", "/_sim/faults", {{"route", route}, {"faults", steps}});
  }

 private:
  static nlohmann::json fixture(const std::vector<SimFile>& files) {
    nlohmann::json children = nlohmann::json::array();
    int seed = 1;
    for (const auto& f : files) children.push_back({{"id", f.id}, {"name", f.id + ".bin"}, {"size", f.size}, {"seed", seed++}});
    return {{"accounts", {{{"id", "acct"}, {"version", 2}, {"display_name", "Engine"}}}},
            {"teams", {{{"id", "team"}, {"account", "acct"}, {"name", "Post"}}}},
            {"projects", {{{"id", "proj"}, {"team", "team"}, {"name", "Engine"},
                           {"tree", {{"id", "root"}, {"children", children}}}}}},
            {"users", {{{"id", "u1"}, {"email", "u1@example.com"}, {"account", "acct"}, {"refresh_token", "r1"}}}}};
  }

  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    net::Request req;
    req.method = method;
    req.url = net::ParseURL(sim_.ApiUrl() + path).value;
    req.header.Set("Authorization", token_);
    if (!body.is_null()) {
      req.header.Set("Content-Type", "application/json");
      req.SetBody(body.dump());
    }
    auto [resp, err] = sim_.Client()->Do(req);
    if (err) return nullptr;
    return nlohmann::json::parse(resp.body, nullptr, false);
  }

  SimProcess sim_;
  std::string token_;
};

}  // namespace quenta::test
