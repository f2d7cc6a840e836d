// Dialling, the reader and writer tasks, heartbeats, the buffer of unsent
// messages and reconnection.
#include "realtime/transport.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "core/diag_log.h"
#include "core/format.h"
#include "core/task.h"
#include "core/timing.h"
#include "net/ids.h"

namespace quenta::realtime {

// The writer's queue of one connection. Push hands messages over without
// waiting for the write; what the writer has not taken when the connection
// ends goes back to the transport's buffer.
class writeQueue {
 public:
  void put(Message message) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(message));
    }
    cv_.notify_one();
  }
  // The next message, or none when the time comes first or ctx ends.
  std::optional<Message> take(const core::Context& ctx, core::Clock::time_point until) {
    // The wait below looks at ctx again only when cv_ wakes it or the time is up, so wake is given
    // the means to rouse it when ctx ends. It is declared before the lock and is therefore
    // destroyed after the lock is released.
    core::CancelWake wake(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return !items_.empty() || ctx->Done(); });
    // An ended ctx wins over waiting items: they stay queued for drain() to collect.
    if (items_.empty() || ctx->Done()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
  }
  std::deque<Message> drain() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_;  // guarded by mu_
};

namespace {

Message heartbeatMessage() {
  Message m;
  m.Ref = -1;
  m.Topic = std::string(kPhoenixTopic);
  m.Event = std::string(kHeartbeatEvent);
  return m;
}

}  // namespace

transport::transport(SocketURLFunc getSocketServerURL, std::shared_ptr<messageRouter> router,
                     ConnectionReceiverPtr receiver, DialFunc dial)
    : getSocketServerURL_(std::move(getSocketServerURL)),
      router_(std::move(router)),
      connectionCallbacks_(std::move(receiver)),
      dial_(std::move(dial)),
      connectionID_(net::NewUUID()) {
  auto [life, end] = core::WithCancel(core::Background());
  life_ = std::move(life);
  endLife_ = std::move(end);
}

std::shared_ptr<transport> transport::newTransport(SocketURLFunc getSocketServerURL,
                                                   std::shared_ptr<messageRouter> router,
                                                   ConnectionReceiverPtr receiver, DialFunc dial) {
  // The reader, writer and reconnection tasks call shared_from_this(), which throws unless a
  // shared_ptr owns the transport.
  return std::make_shared<transport>(std::move(getSocketServerURL), std::move(router), std::move(receiver),
                                     std::move(dial));
}

socketState transport::State() {
  std::lock_guard lock(mu_);
  return connectionState_;
}

void transport::SetOnReconnect(std::function<void()> onReconnect) {
  std::lock_guard lock(mu_);
  onReconnect_ = std::move(onReconnect);
}

core::Result<std::shared_ptr<WebSocket>> transport::dial(const core::Context& ctx) {
  // A fresh address every time: it carries the current access token.
  return dial_(ctx, getSocketServerURL_(connectionID_));
}

std::chrono::milliseconds transport::waitUntilRetry() {
  std::lock_guard lock(mu_);
  const int r = retries_++;
  // 2^(r+1) units (seconds), capped: 2, 4, 8, 16, 30, 30 ... s.
  const auto cap = core::timing().socketRetryMax;
  // Returning early keeps the shift at 5 or less however many attempts fail. At r = 4 the product
  // is 32 units, which min cuts to the cap.
  if (r >= 5) return cap;
  return std::min(core::timing().socketRetryUnit * (int64_t{1} << (r + 1)), cap);
}

void transport::resetRetries() {
  std::lock_guard lock(mu_);
  retries_ = 0;
}

void transport::Connect() {
  core::Context ctx;
  {
    std::lock_guard lock(mu_);
    // The check and the change to CONNECTING share one lock, so of two concurrent callers only one
    // dials.
    if (life_->Done() || connectionState_ != socketState::CLOSED) return;
    connectionState_ = socketState::CONNECTING;
    // Each cycle gets a scope of its own, which also serves as the connection's identity when
    // reconnect compares ctx_ with the failed one.
    auto [attempt, cancel] = core::WithCancel(life_);
    ctx_ = attempt;
    cancel_ = cancel;
    ctx = attempt;
  }

  std::shared_ptr<WebSocket> socket;
  for (;;) {
    // Dialling and the waits between attempts run without mu_, so Push and State do not block
    // meanwhile.
    auto [conn, err] = dial(ctx);
    if (!err) {
      socket = std::move(conn);
      break;
    }
    if (ctx->Done()) break;
    const auto wait = waitUntilRetry();
    core::Logf("[Error] Unable to connect to socket. Attempting again in %s.\n%v\n",
               core::DurationString(wait), err);
    // WaitFor returns true when the scope ended before the time was up; the loop then leaves with
    // socket still null.
    if (ctx->WaitFor(wait)) break;
  }
  if (!socket) {  // given up: the transport was shut down
    std::lock_guard lock(mu_);
    connectionState_ = socketState::CLOSED;
    return;
  }

  resetRetries();
  auto queue = std::make_shared<writeQueue>();
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    taken = !ctx->Done();  // not shut down meanwhile
    // State, socket, queue and the move of the buffer change under one lock. A concurrent Push
    // therefore either lands in the buffer before it is emptied or in the queue behind the older
    // messages.
    connectionState_ = taken ? socketState::CONNECTED : socketState::CLOSED;
    if (taken) {
      socket_ = socket;
      writeChan_ = queue;
      // What was kept goes out first, in order, before any later push.
      for (Message& m : messageBuffer_.take()) queue->put(std::move(m));
    }
  }
  if (!taken) {
    socket->Close();
    return;
  }
  auto self = shared_from_this();
  core::Go([self, socket, ctx] { self->read(socket, ctx); });
  core::Go([self, socket, ctx, queue] { self->write(socket, ctx, queue); });
  core::Go([receiver = connectionCallbacks_] { receiver->OnConnect(); });
}

std::shared_ptr<WebSocket> transport::endConnectionLocked() {
  // Cancelling comes before the drain, so the writer stops taking items and the rest can go back
  // to the buffer. As mu_ is held throughout, a later Push lines up behind them.
  cancel_();
  connectionState_ = socketState::CLOSED;
  if (auto queue = std::exchange(writeChan_, nullptr)) {
    for (Message& m : queue->drain()) messageBuffer_.add(std::move(m));
  }
  // The socket is handed back instead of closed here because closing can wait for the network, and
  // mu_ is held.
  return std::exchange(socket_, nullptr);
}

void transport::disconnected(const std::shared_ptr<WebSocket>& socket, const core::Err& err) {
  if (socket) socket->Close();
  connectionCallbacks_->OnDisconnect(CloseCodeOf(err), err);
}

void transport::Close(core::Err err) {
  std::shared_ptr<WebSocket> socket;
  {
    std::lock_guard lock(mu_);
    // The first caller to end a connection also ends ctx_, so a second one returns here and the
    // receiver hears of one disconnect per connection.
    if (!ctx_ || ctx_->Done() || connectionState_ == socketState::CONNECTING) return;
    socket = endConnectionLocked();
  }
  disconnected(socket, err);
}

void transport::Shutdown() {
  // Ends the attempt cycle too: a dial under way gives up, and a connection
  // that completes from here on is not taken.
  endLife_();
  std::shared_ptr<WebSocket> socket;
  {
    std::lock_guard lock(mu_);
    // Unlike Close, this cannot test ctx_, which endLife_ has already ended as a child of life_. A
    // cycle still CONNECTING needs nothing here: it finds its scope ended and backs out by itself.
    if (connectionState_ != socketState::CONNECTED) return;
    socket = endConnectionLocked();
  }
  disconnected(socket, nullptr);
}

void transport::Push(Message message) {
  std::lock_guard lock(mu_);
  if (connectionState_ == socketState::CONNECTED && writeChan_) {
    writeChan_->put(std::move(message));
  } else {
    messageBuffer_.add(std::move(message));
  }
}

void transport::bufferMessage(Message message) {
  std::lock_guard lock(mu_);
  messageBuffer_.add(std::move(message));
}

void transport::read(std::shared_ptr<WebSocket> socket, core::Context ctx) {
  for (;;) {
    auto [text, err] = socket->Read();
    Message message;
    if (!err) {
      auto decoded = DecodeMessage(text);
      // A message that cannot be decoded counts as a failed connection, just like a read error,
      // and leads to a reconnection.
      err = decoded.err;
      message = std::move(decoded.value);
    }
    if (err) {
      core::Logf("Error reading from socket.\n%v", err);
      // An ended scope means the connection was closed on purpose or is already being replaced, so
      // the error calls for no reconnection.
      if (ctx->Done()) return;
      core::Go([self = shared_from_this(), err, ctx] { self->reconnect(err, ctx); });
      return;
    }
    if (message.Event == kUploadProgressClientEvent) continue;  // our own events coming back
    // Routing in a separate task keeps a slow receiver from holding up the reader; receivers must
    // not count on arrival order.
    core::Go([router = router_, message = std::move(message)] { router->notifyMessage(message); });
  }
}

void transport::write(std::shared_ptr<WebSocket> socket, core::Context ctx, std::shared_ptr<writeQueue> queue) {
  const std::string beat = EncodeMessage(heartbeatMessage());
  auto nextBeat = core::Clock::now() + core::timing().heartbeat;
  for (;;) {
    std::optional<Message> message = queue->take(ctx, nextBeat);
    if (ctx->Done()) return;
    if (!message) {
      // An empty take while ctx is alive normally means the beat is due; the check covers a return
      // before that time.
      if (core::Clock::now() < nextBeat) continue;
      if (core::Err err = socket->WriteText(beat)) {
        core::Logf("Error sending heartbeat.\n%v", err);
        core::Go([self = shared_from_this(), err, ctx] { self->reconnect(err, ctx); });
        return;
      }
      // Counting from the planned time instead of now keeps beats from drifting: one planned for
      // second 30 but written at 31 is still followed by one at 60.
      nextBeat += core::timing().heartbeat;
      continue;
    }
    if (core::Err err = socket->WriteText(EncodeMessage(*message))) {
      if (!ctx->Done()) {
        core::Logf("Error sending message to socket. Retrying later.\n%v", err);
        // The message goes back before the reconnection starts, so it precedes the queued ones
        // which that reconnection's Close returns to the buffer.
        bufferMessage(std::move(*message));
        core::Go([self = shared_from_this(), err, ctx] { self->reconnect(err, ctx); });
      }
      return;
    }
  }
}

void transport::reconnect(core::Err err, const core::Context& failed) {
  {
    std::lock_guard lock(mu_);
    // Only the connection that failed is replaced: a late report of an
    // older one leaves the current connection alone.
    if (ctx_ != failed || ctx_->Done() || connectionState_ != socketState::CONNECTED || reconnecting_) return;
    // The reader and the writer can both report the same failure, and until Close runs the state
    // is still CONNECTED; the flag turns the second report away.
    reconnecting_ = true;
  }
  Close(err);
  // The pause waits on life_ because Close has just ended ctx_. If Shutdown cuts it short, no new
  // connection is made.
  if (!life_->WaitFor(core::timing().socketReconnect)) {
    Connect();
  }
  std::function<void()> onReconnect;
  {
    std::lock_guard lock(mu_);
    reconnecting_ = false;
    // Connect returns either connected or given up, so the state tells whether there is anything
    // to rejoin. The callback is copied here and run after the lock is released, since it may call
    // Push, which takes mu_.
    if (connectionState_ == socketState::CONNECTED) onReconnect = onReconnect_;
  }
  if (onReconnect) onReconnect();
}

}  // namespace quenta::realtime
