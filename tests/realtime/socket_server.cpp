// The scripted websocket server of the realtime tests.
#include "realtime/socket_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/tls.h"
#include "support/sync.h"

namespace quenta::test {

using nlohmann::json;

// The server's side of one accepted connection. index_ is its slot in both connections_ and
// sessions_, and stays valid because neither list ever shrinks.
class SocketServer::endpoint final : public sim::server::WebSocketEndpoint {
 public:
  endpoint(SocketServer& server, std::size_t index) : server_(server), index_(index) {}
  void OnOpen(std::shared_ptr<sim::server::WebSocketSession> session) override {
    std::lock_guard lock(server_.mu_);
    // Until this runs the slot holds null, which is what withSession waits on.
    server_.sessions_[index_] = std::move(session);
  }
  // Takes no lock here: received() locks mu_ itself, and a std::mutex must not be locked twice by
  // one thread.
  void OnMessage(const std::string& text) override { server_.received(index_, text); }
  void OnClose(int code) override {
    std::lock_guard lock(server_.mu_);
    server_.connections_[index_].closeCode = code;
    // Lets go of the session, so a later Send, Drop or Close on this connection fails the test
    // instead of using a closed one.
    server_.sessions_[index_].reset();
  }

 private:
  SocketServer& server_;
  const std::size_t index_;
};

SocketServer::SocketServer() {
  std::string templ = (std::filesystem::temp_directory_path() / "quenta-socket-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = templ;
  const sim::server::Certificates certificates = sim::server::MakeCertificates();
  caPath_ = dir_ + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // reads its path.
  std::ofstream(caPath_) << certificates.caPem;

  router_.AddWebSocket("/socket/websocket", "socket", [this](const sim::server::Request& request) {
    std::lock_guard lock(mu_);
    // A refused request gets a 403 and no slot, so connection numbers count accepted connections
    // only.
    if (refusing_) return sim::server::Upgrade{nullptr, sim::server::Response::Json(403, {{"error", "refused"}})};
    connections_.push_back(Connection{request.Query("Authorization").value_or(""), {}, -1});
    // Grows together with connections_ under the same lock, so that one index fits both lists.
    sessions_.emplace_back();
    return sim::server::Upgrade{std::make_shared<endpoint>(*this, connections_.size() - 1), std::nullopt};
  });
  server_ = std::make_unique<sim::server::Server>(router_, sim::server::ServerOptions{0, 0, certificates, nullptr});
  if (std::string err = server_->Bind(); !err.empty()) ADD_FAILURE() << err;
  server_->Serve();
}

SocketServer::~SocketServer() {
  // Stops the server before its files go. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  server_->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The token goes into the query as it is, so a caller must pass it already percent-encoded.
std::string SocketServer::URL(const std::string& token, bool tls) const {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
         std::to_string(tls ? server_->HttpsPort() : server_->HttpPort()) +
         "/socket/websocket?Authorization=" + token + "&vsn=2.0.0";
}

void SocketServer::received(std::size_t index, const std::string& text) {
  // With exceptions turned off, text that is not JSON becomes a discarded value. It is still
  // recorded as a frame, but gets no answer.
  json frame = json::parse(text, nullptr, false);
  std::shared_ptr<sim::server::WebSocketSession> session;
  std::optional<json> answer;
  {
    std::lock_guard lock(mu_);
    connections_[index].frames.push_back(frame);
    session = sessions_[index];
    if (!frame.is_array() || frame.size() != 5) return;
    const std::string topic = frame[2].is_string() ? frame[2].get<std::string>() : "";
    const std::string event = frame[3].is_string() ? frame[3].get<std::string>() : "";
    if (topic == "phoenix" && event == "heartbeat") {
      answer = json::array({nullptr, frame[1], "phoenix", "phx_reply", {{"status", "ok"}, {"response", json::object()}}});
    } else if (event == "phx_join" && joinAnswer_ != "none") {
      // Both references are echoed, which lets the client match the reply to its join: a join sent
      // as [4, 4, ...] is answered as [4, 4, ...].
      answer = json::array({frame[0], frame[1], topic, "phx_reply", {{"status", joinAnswer_}, {"response", json::object()}}});
    }
  }
  // Sent after mu_ is released, so a session callback that takes mu_ on this thread cannot
  // deadlock. The shared_ptr copy keeps the session alive if OnClose resets the slot meanwhile.
  if (answer && session) session->Send(answer->dump());
}

std::vector<SocketServer::Connection> SocketServer::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

// Counts every connection accepted so far, including those closed since.
std::size_t SocketServer::Opened() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::vector<json> SocketServer::Frames(std::size_t i) {
  std::vector<json> out;
  // Filters a copy, so mu_ is held only while copying. at(i) throws for a connection that was
  // never accepted.
  const auto connections = Connections();
  for (const json& f : connections.at(i).frames) {
    // Leaves out the system topic only; malformed frames stay in, where a test will notice them.
    if (!(f.is_array() && f.size() == 5 && f[2] == "phoenix")) out.push_back(f);
  }
  return out;
}

std::vector<json> SocketServer::Heartbeats(std::size_t i) {
  std::vector<json> out;
  const auto connections = Connections();
  for (const json& f : connections.at(i).frames) {
    if (f.is_array() && f.size() == 5 && f[2] == "phoenix") out.push_back(f);
  }
  return out;
}

// Applies to new upgrade requests only; connections already open stay open.
void SocketServer::Refuse(bool refuse) {
  std::lock_guard lock(mu_);
  refusing_ = refuse;
}

// The text becomes the status of later join replies, except for "none", which suppresses the
// reply.
void SocketServer::AnswerJoins(std::string status) {
  std::lock_guard lock(mu_);
  joinAnswer_ = std::move(status);
}

namespace {
// Runs fn on connection i once the server has opened it (the client may
// hear of its connection a moment before the server's side is ready).
template <class Fn>
void withSession(std::mutex& mu, std::vector<std::shared_ptr<sim::server::WebSocketSession>>& sessions,
                 std::size_t i, Fn fn) {
  std::shared_ptr<sim::server::WebSocketSession> session;
  // The lock is held only for each look at the list. fn then runs without it, on a session kept
  // alive by the local pointer.
  Eventually([&] {
    std::lock_guard lock(mu);
    if (i < sessions.size()) session = sessions[i];
    return session != nullptr;
  });
  if (session) {
    fn(*session);
  } else {
    ADD_FAILURE() << "connection " << i << " is not open";
  }
}
}  // namespace

void SocketServer::Send(std::size_t connection, const json& frame) {
  withSession(mu_, sessions_, connection, [&](auto& s) { s.Send(frame.dump()); });
}

void SocketServer::Drop(std::size_t connection) {
  // Abort ends the connection without a close code, as a lost network would; Close below sends the
  // given code.
  withSession(mu_, sessions_, connection, [](auto& s) { s.Abort(); });
}

void SocketServer::Close(std::size_t connection, int code) {
  withSession(mu_, sessions_, connection, [code](auto& s) { s.Close(code, "closing"); });
}

}  // namespace quenta::test
