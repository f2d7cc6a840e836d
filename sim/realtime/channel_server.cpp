// Accepting realtime connections, the periodic checks of open ones, and the
// announcement of asset changes.
#include "realtime/channel_server.h"

#include <algorithm>

#include "realtime/connection.h"
#include "realtime/hub_impl.h"
#include "realtime/topics.h"
#include "rest/records.h"

namespace sim::realtime {

namespace {

constexpr const char* kProtocolVersion = "2.0.0";

server::Upgrade refuse(int status, const std::string& reason) {
  return server::Upgrade{nullptr, server::Response::Json(status, {{"error", reason}})};
}

std::chrono::milliseconds idleLimit(const Settings& settings) {
  return std::chrono::milliseconds(std::max<std::int64_t>(settings.socketIdleMs.load(), 1));
}

// Checks run several times per idle limit, so an idle connection ends
// soon after the limit, and at least once a second for expired tokens.
std::chrono::milliseconds checkPeriod(const Settings& settings) {
  return std::clamp(idleLimit(settings) / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

}  // namespace

const char* AssetEventName(store::AssetEvent event) {
  switch (event) {
    case store::AssetEvent::Created: return "AssetCreated";
    case store::AssetEvent::Updated: return "AssetUpdated";
    case store::AssetEvent::UploadCompleted: return "AssetUploadCompleted";
    case store::AssetEvent::Deleted: return "AssetDeleted";
  }
  return "AssetUpdated";
}

ChannelServer::ChannelServer(Service& service) : service_(service) {}

ChannelServer::~ChannelServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (checker_.joinable()) checker_.join();
}

void ChannelServer::Start() {
  checker_ = std::thread([this] { checkLoop(); });
  // The store keeps its listeners for good; this one goes quiet when the
  // channel server is gone.
  std::weak_ptr<ChannelServer> self = weak_from_this();
  service_.store.Subscribe([self](const store::Asset& asset, store::AssetEvent event) {
    if (auto live = self.lock()) live->announce(asset, event);
  });
}

server::Upgrade ChannelServer::Accept(const server::Request& request) {
  const auto token = request.Query("Authorization");
  if (!token || token->empty()) return refuse(403, "missing access token");
  // The service reads the parameter as an authorization value: a bare
  // token is refused like a forged one.
  if (!auth::TokenIssuer::HasBearerScheme(*token)) return refuse(403, "the access token must be \"Bearer <token>\"");
  const auto claims = service_.tokens.Verify(*token);
  if (!claims) return refuse(403, "invalid or expired access token");
  const auto user = service_.store.FindUser(claims->subject);
  if (!user) return refuse(403, "unknown user");
  const auto connectionId = request.Query("connection_id");
  if (!connectionId || connectionId->empty()) return refuse(400, "missing connection_id");
  if (request.Query("vsn") != kProtocolVersion) return refuse(400, "unsupported protocol version");
  Identity identity{user->id, user->accountId, *token, *connectionId};
  return server::Upgrade{std::make_shared<Connection>(service_, std::move(identity)), std::nullopt};
}

void ChannelServer::checkLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, checkPeriod(service_.settings), [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    checkConnections();
    lock.lock();
  }
}

// Idle connections are closed, and so are those whose token expired or was
// revoked: the client is to come back with a fresh one.
void ChannelServer::checkConnections() {
  Hub::Impl& hub = service_.hub.impl();
  for (auto& [id, ending] : hub.Review(idleLimit(service_.settings))) {
    if (ending.idle) {
      ending.session->Close(kCloseNormal, "idle timeout");
    } else if (!service_.tokens.Verify(ending.token)) {
      hub.Forget(id);
      ending.session->Close(kCloseNormal, "token expired");
    }
  }
}

void ChannelServer::announce(const store::Asset& asset, store::AssetEvent event) {
  if (asset.projectId.empty()) return;
  const auto project = service_.store.FindProject(asset.projectId);
  if (!project) return;
  const std::string topic = ProjectTopicName(project->id, project->isPrivate);
  Hub::Impl& hub = service_.hub.impl();
  if (!hub.HasMembers(topic)) return;  // spares building the record
  nlohmann::json payload;
  try {
    payload = {{"data", rest::AssetRecord(asset, service_)}};
  } catch (const nlohmann::json::exception&) {
    return;  // a record that cannot be built is not announced
  }
  service_.hub.Broadcast(topic, AssetEventName(event), payload);
}

void Register(server::Router& router, Service& service) {
  auto channels = std::make_shared<ChannelServer>(service);
  channels->Start();
  router.AddWebSocket("/socket/websocket", "realtime",
                      [channels](const server::Request& request) { return channels->Accept(request); });
}

}  // namespace sim::realtime
