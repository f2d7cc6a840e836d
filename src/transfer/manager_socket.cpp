// The manager's realtime channels: one client per manager, topics joined on
// behalf of jobs, messages handed to the subscribed jobs, and a token
// renewal when the server ends the connection of a token about to expire.
#include <utility>

#include "apiclient/jwt.h"
#include "core/diag_log.h"
#include "net/credentials.h"
#include "net/environment.h"
#include "transfer/manager.h"

namespace quenta::transfer {

// What the client tells the manager. The client lives in the manager, so
// this holds the manager weakly.
class Manager::socketReceiver final : public realtime::ConnectionReceiver, public realtime::ChannelReceiver {
 public:
  explicit socketReceiver(std::weak_ptr<Manager> manager) : manager_(std::move(manager)) {}

  void OnConnect() override {}
  void OnDisconnect(int code, core::Err) override {
    if (auto m = manager_.lock()) m->onSocketDisconnect(code);
  }
  void OnChannelClose(const realtime::Message&) override {}
  void OnJoin(const realtime::Message&) override {}
  void OnJoinError(const realtime::Message&) override {}
  void OnMessage(const realtime::Message& message) override {
    if (auto m = manager_.lock()) m->onSocketMessage(message);
  }

 private:
  const std::weak_ptr<Manager> manager_;
};

void Manager::ConnectToSocket(TokenRenewFunc renew) {
  std::shared_ptr<realtime::Client> client;
  {
    std::lock_guard lock(socketMutex_);
    if (socketClient_) return;
    tokenRenewFunc_ = std::move(renew);
    socketReceiver_ = std::make_shared<socketReceiver>(weak_from_this());
    socketClient_ = realtime::Client::NewClient(socketReceiver_);
    client = socketClient_;
  }
  client->Connect(net::GetSocketServerURL);
}

void Manager::JoinSocketChannel(const std::string& jobID, const std::string& topic) {
  std::lock_guard lock(socketMutex_);
  if (socketClient_) {
    if (auto [channel, err] = socketClient_->Join(socketReceiver_, topic, nlohmann::json::object()); err) {
      core::Logf("Failed joining %s: %v", topic, err);
    }
  } else {
    core::Logf("Failed joining %s: no realtime connection", topic);
  }
  auto& subscribers = socketSubscribers_[topic];
  if (!subscribers) subscribers = std::make_shared<Set>();
  subscribers->Add(jobID);
}

void Manager::LeaveSocketChannel(const std::string& jobID, const std::string& topic) {
  std::lock_guard lock(socketMutex_);
  auto it = socketSubscribers_.find(topic);
  if (it == socketSubscribers_.end()) return;
  it->second->Remove(jobID);
  if (it->second->Length() > 0) return;
  socketSubscribers_.erase(it);
  if (socketClient_ && socketClient_->HasChannel(topic)) socketClient_->Leave(topic);
}

void Manager::PushToSocketChannel(const std::string& topic, const std::string& event, nlohmann::json payload) {
  std::shared_ptr<realtime::Client> client = SocketClient();
  if (client) client->Push(topic, event, std::move(payload));
}

std::shared_ptr<realtime::Client> Manager::SocketClient() {
  std::lock_guard lock(socketMutex_);
  return socketClient_;
}

void Manager::onSocketDisconnect(int code) {
  if (code != 1000) return;
  TokenRenewFunc renew;
  {
    std::lock_guard lock(socketMutex_);
    renew = tokenRenewFunc_;
  }
  // Renewed before the reconnection dials, which then carries the new token.
  if (renew && apiclient::ShouldRefreshAuthToken(net::Credentials().AccessToken())) renew(core::Background());
}

void Manager::onSocketMessage(const realtime::Message& message) {
  std::shared_ptr<Set> subscribers;
  {
    std::lock_guard lock(socketMutex_);
    auto it = socketSubscribers_.find(message.Topic);
    if (it == socketSubscribers_.end()) return;
    subscribers = it->second;
  }
  subscribers->Iterate([&](const std::string& jobID) {
    if (ManagedJobPtr job = GetJobByID(jobID)) job->OnSocketMessage(message);
    return true;
  });
}

}  // namespace quenta::transfer
