// The fixture of the end-to-end upload tests: a session of the worker and
// a simulated service with a folder "inbox", local files written into a
// folder of the test ("src", the one allowed root), and "upload-paths"
// requests from there.
#pragma once

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e/session_fixture.h"

namespace quenta::test::upload {

using namespace session;  // NOLINT: the fixture's vocabulary

// Writes size pseudo-random bytes (from seed) to path, creating folders.
inline void writeFile(const fs::path& path, size_t size, unsigned seed = 1) {
  fs::create_directories(path.parent_path());
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The service's inbox folder "inbox" in project "proj", with more fixture
// members merged in.
inline json uploadService(int version = 2, json project = json::object()) {
  json fixture = service({folder("inbox", "Inbox", json::array())}, version);
  fixture["projects"][0].update(project);
  return fixture;
}

// The worker and the service, with a folder of local files ("src") that is
// the one allowed root.
class Upload : public Session {
 public:
  explicit Upload(json fixture, std::map<std::string, std::string> env = {})
      : Session(std::move(fixture), std::move(env)) {
    fs::create_directories(Src());
    HashDelay(20);
  }

  std::string Src() const { return Dir() + "/src"; }

  // How long the service takes to compute a checksum after assembly.
  void HashDelay(int ms) { control("POST", "/_sim/settings", {{"hash_delay_ms", ms}}); }

  // From now on the service answers every request of route with status.
  void RefuseEvery(const std::string& route, int status) {
    control("POST", "/_sim/faults", {{"route", route}, {"faults", {{{"status", status}, {"repeat", 100000}}}}});
  }

  // Sends "upload-paths" for paths into "inbox" and returns the reply.
  json Request(const std::vector<std::string>& paths, json data = json::object()) {
    data.emplace("jobId", "job-1");
    data.emplace("folderAssetId", "inbox");
    data.emplace("paths", paths);
    data.emplace("allowedRoots", std::vector<std::string>{Src()});
    data.emplace("accountId", "acct");
    return Ask("upload-paths", "upload-reply", std::move(data));
  }

  // The asset the worker created for a local file (from its progress).
  std::string AssetOf(const std::string& path) const {
    std::string id;
    for (const json& p : Seen("track-file-progress")) {
      if (p["path"] == path && !p["assetId"].get<std::string>().empty()) id = p["assetId"];
    }
    return id;
  }

  // The asset's name and the name of its parent folder in the service.
  std::pair<std::string, std::string> NameAndParent(const std::string& assetID) {
    const json record = SimAsset(assetID)["record"];
    return {record.value("name", ""), SimAsset(record.value("parent_id", ""))["record"].value("name", "")};
  }

  std::string Log() const { return LogIn(Src()); }
};

}  // namespace quenta::test::upload
