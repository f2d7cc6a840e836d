// The test-only hooks of the worker.
#include "worker/test_hooks.h"

#ifdef QUENTA_TEST_HOOKS
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/task.h"
#include "core/timing.h"
#include "download/journal.h"
#include "download/planner.h"
#include "net/environment.h"
#include "net/url.h"
#include "proxy/manager.h"
#include "transfer/bandwidth_pool.h"
#endif

namespace quenta::worker {

#ifdef QUENTA_TEST_HOOKS
namespace {

// A job with nothing to move that never ends: it only holds a place in the
// order.
class idleJob final : public transfer::Job {
 public:
  using Job::Job;
  void UpdateProgress(const transfer::PartProgress&) override {}
  void OnSocketMessage(const realtime::Message&) override {}
};

nlohmann::ordered_json managerState(transfer::Manager& manager) {
  nlohmann::ordered_json order = nlohmann::ordered_json::array();
  std::istringstream lines(manager.OrderText());
  // The text is read as pairs of position and id split by whitespace: "1 a 2 b" yields ["a", "b"].
  // The positions are dropped because the array's own order carries them, and empty text gives an
  // empty array. Ids must hold no whitespace, or the pairs after them would shift.
  for (std::string position, id; lines >> position >> id;) order.push_back(id);
  const int64_t rate = manager.Pool().Rate();
  const char* breaker = "closed";
  switch (manager.Breaker().GetState()) {
    case transfer::CircuitBreaker::State::kOpen: breaker = "open"; break;
    case transfer::CircuitBreaker::State::kHalfOpen: breaker = "half-open"; break;
    case transfer::CircuitBreaker::State::kClosed: break;
  }
  // nlohmann turns a braced list of pairs that each start with a string into an object, and the
  // ordered type keeps the keys as written here.
  return {{"rate", rate == transfer::BandwidthPool::kUnlimited ? 0 : rate},
          {"conflict", manager.ConflictSetting()},
          {"order", order},
          {"breaker", breaker}};
}

std::string maskedProxySetting() {
  std::string setting = proxy::Setting();
  // Masking needs the parsed server URL; when there is none, the setting is returned as it stands.
  if (auto server = proxy::ProxyServerURL()) setting = net::MaskPassword(std::move(setting), *server);
  return setting;
}

// The proxy requests to the service would take now ("" for none).
std::string proxyForService() {
  auto [target, err] = net::ParseURL(net::ApiHostUrl());
  if (err) return "";
  auto [found, lookupErr] = proxy::FindProxyForURL(target);
  // A service address that does not parse, a failed lookup and a direct connection all read as the
  // empty text, so "proxyFor" alone cannot tell them apart.
  return !lookupErr && found ? found->Redacted() : "";
}

}  // namespace
#endif

void ApplyTestHooks() {
#ifdef QUENTA_TEST_HOOKS
  if (const char* d = std::getenv("QUENTA_TEST_TIME_DIVISOR"); d != nullptr) {
    int divisor = std::atoi(d);
    if (divisor > 1) core::SetTimingForTest(core::ScaledTiming(divisor));
  }
  // Downloads without resume journals, for the benchmark of their cost.
  if (const char* off = std::getenv("QUENTA_TEST_NO_DOWNLOAD_JOURNAL"); off != nullptr && *off == '1') {
    download::DisableJournalsForTest();
  }
  // The free space of every volume, as the disk checks of downloads see it.
  if (const char* free = std::getenv("QUENTA_TEST_VOLUME_FREE_BYTES"); free != nullptr) {
    const int64_t bytes = std::atoll(free);
    download::SetVolumeUsageForTest([bytes](const std::string&) -> core::Result<download::VolumeUsage> {
      return download::VolumeUsage{bytes, 0};
    });
  }
#endif
}

void RegisterTestCommands(const Services& services, const std::shared_ptr<ipc::IPC>& bus) {
#ifdef QUENTA_TEST_HOOKS
  // The handlers capture copies of the shared pointers they need, not the services reference,
  // because they run after this function has returned.
  bus->On("test-inspect", [download = services.download, upload = services.upload, bus](const std::string&) {
    const core::TaskPoolStats tasks = core::GetTaskPoolStats();
    bus->Send("test-state", nlohmann::ordered_json{{"download", managerState(*download)},
                                                   {"upload", managerState(*upload)},
                                                   {"proxy", maskedProxySetting()},
                                                   {"proxyFor", proxyForService()},
                                                   {"clientID", net::KorvidClientID()},
                                                   {"tasks",
                                                    {{"started", tasks.started},
                                                     {"alive", tasks.alive},
                                                     {"idle", tasks.idle},
                                                     {"waiting", tasks.waiting},
                                                     {"startFailures", tasks.startFailures}}}});
  });
  bus->On("test-add-jobs", [download = services.download, upload = services.upload, bus](const std::string& data) {
    const nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
    // Exceptions are off in the parse, so malformed text gives a discarded value. That is not an
    // object, and the command ends without sending "test-added".
    if (!value.is_object()) return;
    // Only the upload type's name selects the upload manager; a missing or different name means
    // download.
    const bool toUpload = value.value("transferType", "") == transfer::kUpload;
    const transfer::ManagerPtr& manager = toUpload ? upload : download;
    for (const auto& id : value.value("ids", nlohmann::json::array())) {
      if (!id.is_string()) continue;
      // The factory copies the manager's type into the job and ignores the client it is offered,
      // as an idle job makes no requests.
      manager->CreateJob(
          core::Background(), id.get<std::string>(),
          [type = manager->Type](const core::Context& parent, const std::string& jobID, transfer::KorvidClientPtr) {
            return std::make_shared<idleJob>(parent, jobID, type, nullptr);
          },
          nullptr);
    }
    // Sent once after the loop, even when no id was usable. A test that waits for it knows that
    // the CreateJob calls have returned and can then inspect the order.
    bus->Send("test-added", nullptr);
  });
  // One GET of the service through the worker's API client (with its
  // credentials renewal), answered by "test-api-result". It waits in its
  // handler, as a download request does: a renewal waits for a
  // "credentials" line, which its own lane of the bus delivers.
  bus->On("test-api-get", [client = services.client, bus](const std::string& data) {
    const nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
    // Without a string "endpoint" there is neither a request nor an answer.
    if (!value.is_object() || !value.value("endpoint", nlohmann::json()).is_string()) return;
    auto [response, err] = client->Get(core::Background(), value["endpoint"].get<std::string>(), nullptr);
    // Status 0 means that no response came back; "error" is empty when the call succeeded.
    bus->Send("test-api-result", nlohmann::ordered_json{{"status", response ? response->status : 0},
                                                        {"error", err ? core::ErrText(err) : ""}});
  });
#else
  (void)services;
  (void)bus;
#endif
}

}  // namespace quenta::worker
