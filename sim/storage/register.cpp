// Registration of the storage routes, and the stopping of each service's
// upload worker.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "storage/routes.h"
#include "storage/storage.h"
#include "storage/uploads.h"

namespace sim::storage {

namespace {

// The upload workers by service, for Shutdown. The routes own the workers;
// this list only finds them.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<const Service*, std::weak_ptr<Uploads>>> entries;  // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(server::Router& router, Service& service) {
  auto uploads = std::make_shared<Uploads>(service);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.entries, [](const auto& e) { return e.second.expired(); });
    r.entries.emplace_back(&service, uploads);
  }
  // Parts of a deleted asset are never put together: drop them at once.
  std::weak_ptr<Uploads> weak = uploads;
  service.store.Subscribe([weak](const store::Asset& asset, store::AssetEvent event) {
    if (event != store::AssetEvent::Deleted) return;
    if (auto live = weak.lock()) live->Discard(asset.id);
  });
  RegisterObjectRoutes(router, service);
  RegisterUploadRoutes(router, service, std::move(uploads));
}

void Shutdown(Service& service) {
  std::vector<std::shared_ptr<Uploads>> found;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [owner, uploads] : r.entries) {
      if (owner != &service) continue;
      if (auto live = uploads.lock()) found.push_back(std::move(live));
    }
  }
  for (const auto& uploads : found) uploads->Stop();
}

}  // namespace sim::storage
