// Websocket sessions on the loop thread: the upgrade answer, a read loop
// that hands text messages to the endpoint, an ordered write queue that
// ends with the close handshake, and the handles endpoints write through.
#include "server/detail/websocket_loop.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "server/detail/websocket_adopt.h"  // the Beast types, <utility> first

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sim::server::detail {

namespace websocket = beast::websocket;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A silent peer is pinged at half this time and dropped when it stays
// silent for all of it.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame

// The way into the loop from other threads. Handles share it, and may
// outlive the loop: once closed, what they post is dropped.
class LoopGate {
 public:
  explicit LoopGate(asio::io_context& ioc) : ioc_(&ioc) {}

  template <class Fn>
  void Post(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (ioc_ != nullptr) asio::post(*ioc_, std::forward<Fn>(fn));
  }
  // False when it was closed already.
  bool Close() {
    std::lock_guard lock(mu_);
    bool wasOpen = ioc_ != nullptr;
    ioc_ = nullptr;
    return wasOpen;
  }

 private:
  std::mutex mu_;
  asio::io_context* ioc_;  // guarded by mu_; null once the loop stops
};

// A session as the loop sees it; every call on the loop thread.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Abort() = 0;
};

class SessionHandle final : public WebSocketSession {
 public:
  SessionHandle(std::shared_ptr<LoopGate> gate, std::weak_ptr<SessionBase> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}

  void Send(std::string text) override {
    gate_->Post([session = session_, text = std::move(text)]() mutable {
      if (auto s = session.lock()) s->Send(std::move(text));
    });
  }
  void Close(int code, std::string reason) override {
    gate_->Post([session = session_, code, reason = std::move(reason)]() mutable {
      if (auto s = session.lock()) s->Close(code, std::move(reason));
    });
  }
  void Abort() override {
    gate_->Post([session = session_] {
      if (auto s = session.lock()) s->Abort();
    });
  }

 private:
  std::shared_ptr<LoopGate> gate_;
  std::weak_ptr<SessionBase> session_;
};

}  // namespace

struct WebSocketLoop::Impl {
  asio::io_context ioc;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(ioc);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Loop thread only (and Stop after the join):
  std::set<std::shared_ptr<SessionBase>> sessions;
  bool draining = false;  // Stop is waiting for the last session to end

  void Forget(const std::shared_ptr<SessionBase>& session) {
    sessions.erase(session);
    if (draining && sessions.empty()) ioc.stop();
  }
};

namespace {

template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  Session(WebSocketLoop::Impl& loop, Next next, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint)
      : loop_(loop), ws_(std::move(next)), request_(std::move(request)), endpoint_(std::move(endpoint)) {}

  void Start() {
    loop_.sessions.insert(this->shared_from_this());
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kIdleTimeout, true});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "korvid-sim"); }));
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
  }

  void Send(std::string text) override {
    if (ended_ || closeQueued_) return;
    queue_.push_back(Item{false, std::move(text), 0});
    if (!writing_) WriteNext();
  }

  void Close(int code, std::string reason) override {
    if (ended_ || closeQueued_) return;
    closeQueued_ = true;
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    queue_.push_back(Item{true, std::move(reason), code});
    if (!writing_) WriteNext();
  }

  void Abort() override { End(0); }

 private:
  struct Item {
    bool close = false;
    std::string text;  // the message, or the close reason
    int code = 0;      // close code
  };

  void OnAccepted(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      End(0);
      return;
    }
    opened_ = true;
    request_ = {};
    std::weak_ptr<SessionBase> self = this->shared_from_this();
    if (!Deliver([&] { endpoint_->OnOpen(std::make_shared<SessionHandle>(loop_.gate, self)); })) return;
    Read();
  }

  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ended_) return;
    // Our own close handshake cancels the read when it completes; its
    // handler ends the session then.
    if (ec == asio::error::operation_aborted && closeQueued_) return;
    if (ec) {
      End(ec == websocket::error::closed ? PeerCloseCode() : 0);
      return;
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (!Deliver([&] { endpoint_->OnMessage(text); })) return;
    } else {
      buffer_.consume(buffer_.size());  // only text messages carry the protocol
    }
    Read();
  }

  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Item& item = queue_.front();
    auto self = this->shared_from_this();
    if (item.close) {
      websocket::close_reason reason(static_cast<websocket::close_code>(item.code), item.text);
      // Completes when the peer's answering close frame arrived (the
      // pending read is cancelled then), or on failure.
      ws_.async_close(reason, [self](beast::error_code ec) { self->End(ec ? 0 : self->PeerCloseCode()); });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(item.text), [self](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      self->queue_.pop_front();
      if (ec) {
        self->End(0);
        return;
      }
      self->WriteNext();
    });
  }

  // The code of the peer's close frame; 1005 when it carried none.
  int PeerCloseCode() const {
    auto code = ws_.reason().code;
    return code == websocket::close_code::none ? 1005 : static_cast<int>(code);
  }

  // Runs an endpoint callback; an exception from it drops the connection.
  template <class Fn>
  bool Deliver(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      End(0);
    }
    return !ended_;
  }

  void End(int code) {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    if (opened_) {
      try {
        endpoint_->OnClose(code);
      } catch (...) {
      }
    }
    endpoint_.reset();
    loop_.Forget(this->shared_from_this());
  }

  WebSocketLoop::Impl& loop_;
  websocket::stream<Next> ws_;
  HttpRequest request_;  // the upgrade request, until answered
  std::shared_ptr<WebSocketEndpoint> endpoint_;
  beast::flat_buffer buffer_;
  std::deque<Item> queue_;  // front is being written while writing_
  bool writing_ = false;
  bool closeQueued_ = false;
  bool opened_ = false;
  bool ended_ = false;
};

template <class Next>
void adopt(WebSocketLoop& loop, Next next, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint) {
  auto& impl = loop.impl();
  auto session = std::make_shared<Session<Next>>(impl, std::move(next), std::move(request), std::move(endpoint));
  // A stopped loop drops the task, and the session with its socket.
  impl.gate->Post([session] { session->Start(); });
}

}  // namespace

WebSocketLoop::WebSocketLoop() : impl_(std::make_unique<Impl>()) {}

WebSocketLoop::~WebSocketLoop() { Stop(); }

void WebSocketLoop::Start() {
  Impl& impl = *impl_;
  impl.work.emplace(asio::make_work_guard(impl.ioc));
  impl.thread = std::thread([&impl] {
    for (;;) {
      try {
        impl.ioc.run();
        return;
      } catch (...) {
        // Callbacks catch their own failures; anything else is the
        // library's, and the loop goes on.
      }
    }
  });
}

void WebSocketLoop::Stop() {
  Impl& impl = *impl_;
  if (!impl.gate->Close()) return;
  if (impl.thread.joinable()) {
    asio::post(impl.ioc, [&impl] {
      impl.draining = true;
      auto sessions = impl.sessions;
      for (const auto& session : sessions) session->Abort();
      if (impl.sessions.empty()) impl.ioc.stop();
    });
    impl.work.reset();
    impl.thread.join();
  }
  // Completions of the aborted operations only release their sessions.
  impl.ioc.restart();
  impl.ioc.poll();
  impl.sessions.clear();
}

asio::io_context& WebSocketLoop::Context() { return impl_->ioc; }

void Adopt(WebSocketLoop& loop, tcp::socket socket, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint) {
  adopt(loop, std::move(socket), std::move(request), std::move(endpoint));
}

void Adopt(WebSocketLoop& loop, TlsStream stream, HttpRequest request, std::shared_ptr<WebSocketEndpoint> endpoint) {
  adopt(loop, std::move(stream), std::move(request), std::move(endpoint));
}

}  // namespace sim::server::detail
