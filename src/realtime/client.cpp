// The client: its transport, its channels by topic, pushes and closing.
#include "realtime/client.h"

#include <thread>
#include <utility>

#include "core/task.h"
#include "core/timing.h"
#include "proxy/manager.h"
#include "realtime/websocket.h"

namespace quenta::realtime {

// Owns one transport and a map of channels by topic, both guarded by mu_, and gives each channel
// the same ref counter and message router. Connect has to come first: it creates the transport,
// without which Join fails and Push drops its event. Methods that send pick their channels under
// mu_ and send after releasing it, so the lock is not held while messages are handed over.
Client::Client(ConnectionReceiverPtr receiver, ClientOptions options)
    : connectionReceiver_(std::move(receiver)), options_(std::move(options)) {}

std::shared_ptr<Client> Client::NewClient(ConnectionReceiverPtr receiver, ClientOptions options) {
  // Filled in before construction because options_ is const. The client must be made as a shared
  // pointer, since Connect relies on weak_from_this.
  if (!options.findProxy) options.findProxy = proxy::FindProxyForURL;
  return std::make_shared<Client>(std::move(receiver), std::move(options));
}

Client::~Client() {
  // Channels and the connecting task share the transport, so dropping the client's pointer alone
  // might not end it.
  if (auto t = currentTransport()) t->Shutdown();
}

std::shared_ptr<transport> Client::currentTransport() {
  std::lock_guard lock(mu_);
  return transport_;
}

void Client::Connect(SocketURLFunc getSocketServerURL) {
  std::shared_ptr<transport> t;
  {
    std::lock_guard lock(mu_);
    if (!transport_) {
      // Copies the options instead of capturing the client, so a dial can still run after the
      // client is gone.
      DialFunc dial = [options = options_](const core::Context& ctx, const std::string& url) {
        return WebSocket::Dial(ctx, url, DialOptions{options.findProxy, core::timing().socketHandshake, options.headers});
      };
      transport_ = transport::newTransport(std::move(getSocketServerURL), messageRouter_, connectionReceiver_,
                                           std::move(dial));
      // The channels rejoin after every reconnection. The transport's tasks
      // may outlive this client, so they hold it weakly.
      transport_->SetOnReconnect([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->rejoinAll();
      });
    }
    // A later call lands here with the first transport: its getSocketServerURL is ignored, but
    // Connect is still started on that transport.
    t = transport_;
  }
  core::Go([t] { t->Connect(); });
}

void Client::rejoinAll() {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [topic, channel] : channels_) channels.push_back(channel);
  }
  for (const auto& channel : channels) channel->Rejoin();
}

core::Result<std::shared_ptr<Channel>> Client::Join(ChannelReceiverPtr callbacks, const std::string& topic,
                                                    nlohmann::json payload) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (!transport_) return core::NewErr("transport not provided");
    // An existing channel is returned as it is; the callbacks and payload of this call are then
    // unused and no join is sent.
    if (auto it = channels_.find(topic); it != channels_.end() && it->second->State() != channelState::CLOSED_CHAN) {
      return it->second;
    }
    channel = Channel::NewChannel(topic, transport_, refCounter_, messageRouter_, std::move(callbacks));
    channels_[topic] = channel;
  }
  channel->Join(std::move(payload));
  return channel;
}

void Client::Leave(const std::string& topic) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(topic);
    if (it == channels_.end()) return;
    channel = std::move(it->second);
    // Erased before the leave is sent, so a rejoinAll that starts from now on no longer picks this
    // channel up.
    channels_.erase(it);
  }
  channel->Leave();
}

void Client::Push(const std::string& topic, const std::string& event, nlohmann::json data) {
  std::shared_ptr<Channel> channel;
  std::string connectionID;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(topic);
    if (it == channels_.end() || !transport_) return;
    channel = it->second;
    // Read at the time of the push, so an event that waits for a connection carries the ID known
    // now.
    connectionID = transport_->ConnectionID();
  }
  channel->Push(event, {{"type", event}, {"connection_id", connectionID}, {"data", std::move(data)}});
}

void Client::Close() {
  std::shared_ptr<transport> t;
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    if (!t) return;
    for (const auto& [topic, channel] : channels_) {
      if (channel->State() != channelState::CLOSED_CHAN) open.push_back(channel);
    }
  }
  for (const auto& channel : open) channel->Leave();
  // Blocks the caller, but without mu_, so other threads can use the client meanwhile. Shutting
  // down at once could cut off the leaves just pushed.
  std::this_thread::sleep_for(core::timing().socketCloseGrace);
  t->Shutdown();
}

bool Client::HasChannel(const std::string& topic) {
  std::lock_guard lock(mu_);
  return channels_.count(topic) > 0;
}

socketState Client::State() {
  auto t = currentTransport();
  return t ? t->State() : socketState::CLOSED;
}

std::string Client::ConnectionID() {
  auto t = currentTransport();
  return t ? t->ConnectionID() : std::string();
}

}  // namespace quenta::realtime
