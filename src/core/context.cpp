// Cancellation scopes: the Background root, cancellable scopes (WithCancel,
// WithDeadline), value scopes, and the callback registrations that carry an
// ending down the tree and to AfterCancel callbacks.
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/task.h"
#include "core/timer.h"

namespace quenta::core {

namespace {

using namespace std::chrono_literals;

// How often a watcher re-checks a context of a foreign ContextImpl subclass,
// which offers no way to be told when it ends.
constexpr auto kForeignPoll = 20ms;

// One callback waiting for a scope to end. Exactly one party moves it out of
// kPending: the ending scope (to run it) or its stop (to drop it).
struct Reg {
  enum State : int { kPending, kRunning, kDone, kStopped };
  std::atomic<int> state{kPending};
  std::atomic<std::thread::id> runner{};  // the thread that runs fn
  std::function<void()> fn;  // owned by whoever moved state out of kPending
  uint64_t id = 0;           // key in the owning scope's table; set before publication
};

void runReg(Reg& r) {
  r.runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  int expected = Reg::kPending;
  if (!r.state.compare_exchange_strong(expected, Reg::kRunning, std::memory_order_acq_rel)) return;
  std::function<void()> fn = std::move(r.fn);
  fn();
  fn = nullptr;  // captured state goes before a waiting stop returns
  r.state.store(Reg::kDone, std::memory_order_release);
  r.state.notify_all();
}

class Node;

// A registration as its registrant holds it: the callback and the scope
// table that stores it (none when nothing was stored).
struct Registration {
  std::weak_ptr<Node> owner;
  std::shared_ptr<Reg> reg;

  // True when it prevented the callback from running. Waits for a run in
  // progress on another thread.
  bool stop();
};

// Every scope made here; lets a scope register with its parent directly.
class Scope : public ContextImpl {
 public:
  // Registers fn to run (inline) when the scope ends; runs it at once when the
  // scope has already ended. A user callback keeps the scope alive while it
  // waits; a child link does not.
  virtual Registration Register(std::function<void()> fn, bool user) = 0;
  virtual std::size_t Registered() const = 0;
};

Registration registerOn(const Context& ctx, std::function<void()> fn, bool user);

class BackgroundScope final : public Scope {
 public:
  Err Error() const override { return nullptr; }
  Err Cause() const override { return nullptr; }
  std::optional<Clock::time_point> Deadline() const override { return std::nullopt; }
  const std::any* Value(const std::string&) const override { return nullptr; }
  void Wait() const override {
    for (;;) std::this_thread::sleep_for(24h);
  }
  bool WaitUntil(Clock::time_point t) const override {
    std::this_thread::sleep_until(t);
    return false;
  }
  // Never ends, so nothing is stored and fn is dropped at once.
  Registration Register(std::function<void()>, bool) override {
    return {{}, std::make_shared<Reg>()};
  }
  std::size_t Registered() const override { return 0; }
};

// A cancellable scope: ends by its cancel function, its deadline or its
// parent's end, whichever comes first.
class Node final : public Scope, public std::enable_shared_from_this<Node> {
 public:
  Node(Context parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~Node() override;

  Err Error() const override { return done_.load(std::memory_order_acquire) ? err_ : nullptr; }
  Err Cause() const override { return done_.load(std::memory_order_acquire) ? cause_ : nullptr; }
  std::optional<Clock::time_point> Deadline() const override {
    return deadline_ ? deadline_ : parent_->Deadline();
  }
  const std::any* Value(const std::string& key) const override { return parent_->Value(key); }
  void Wait() const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_.load(std::memory_order_relaxed); });
  }
  bool WaitUntil(Clock::time_point t) const override {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return done_.load(std::memory_order_relaxed); });
  }

  Registration Register(std::function<void()> fn, bool user) override;
  std::size_t Registered() const override {
    std::lock_guard g(mu_);
    return regs_.size();
  }

  // Ends the scope (first call only), then runs the callbacks in the order
  // they were registered. The caller holds a reference to the scope.
  void cancel(Err err, Err cause);
  // Links the scope to its parent (which may end it at once).
  void attach();
  // Hands over the deadline timer (stopped at once if the scope has ended).
  void setTimer(std::shared_ptr<Timer> timer);
  // Drops a stopped registration from the table.
  void erase(uint64_t id);

 private:
  struct Entry {
    std::shared_ptr<Reg> reg;
    bool user = false;
  };

  const Context parent_;
  const std::optional<Clock::time_point> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // guarded by mu_: signalled when the scope ends
  // Set once, under mu_, after err_ and cause_; they are immutable from then on.
  std::atomic<bool> done_{false};
  Err err_;
  Err cause_;
  std::map<uint64_t, Entry> regs_;  // guarded by mu_: callbacks and child links
  uint64_t nextId_ = 0;             // guarded by mu_
  std::size_t userRegs_ = 0;        // guarded by mu_: user callbacks in regs_
  std::shared_ptr<Node> self_;      // guarded by mu_: set while userRegs_ > 0
  Registration parentLink_;         // guarded by mu_: this scope in its parent's table
  std::shared_ptr<Timer> timer_;    // guarded by mu_: the deadline timer
};

bool Registration::stop() {
  if (!reg) return false;
  int expected = Reg::kPending;
  if (reg->state.compare_exchange_strong(expected, Reg::kStopped)) {
    std::function<void()> fn = std::move(reg->fn);
    if (std::shared_ptr<Node> n = owner.lock()) n->erase(reg->id);
    return true;  // fn (and what it captured) goes here, outside every lock
  }
  if (expected == Reg::kRunning &&
      reg->runner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    while (reg->state.load(std::memory_order_acquire) == Reg::kRunning) {
      reg->state.wait(Reg::kRunning, std::memory_order_acquire);
    }
  }
  return false;
}

Node::~Node() {
  // Sole owner now: no lock needed. Unlinking keeps a long-lived parent from
  // accumulating the links of dead children.
  parentLink_.stop();
  if (timer_) timer_->Stop();
}

Registration Node::Register(std::function<void()> fn, bool user) {
  auto r = std::make_shared<Reg>();
  r->fn = std::move(fn);
  {
    std::lock_guard g(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      r->id = ++nextId_;
      regs_.emplace(r->id, Entry{r, user});
      if (user && userRegs_++ == 0) self_ = shared_from_this();
      return {weak_from_this(), r};
    }
  }
  runReg(*r);
  return {{}, r};
}

void Node::erase(uint64_t id) {
  std::shared_ptr<Node> self;
  Entry entry;
  {
    std::lock_guard g(mu_);
    auto it = regs_.find(id);
    if (it == regs_.end()) return;
    if (it->second.user && --userRegs_ == 0) self = std::move(self_);
    entry = std::move(it->second);
    regs_.erase(it);
  }
  // self and entry are released here, with no lock held; the caller still
  // holds a reference, so this scope outlives the call.
}

void Node::cancel(Err err, Err cause) {
  std::map<uint64_t, Entry> regs;
  std::shared_ptr<Node> self;
  Registration link;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard g(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err ? std::move(err) : ErrCanceled;
    cause_ = cause ? std::move(cause) : err_;
    done_.store(true, std::memory_order_release);
    regs.swap(regs_);
    userRegs_ = 0;
    self = std::move(self_);
    link = std::move(parentLink_);
    timer = std::move(timer_);
    cv_.notify_all();
  }
  if (timer) timer->Stop();
  link.stop();
  for (auto& [id, entry] : regs) runReg(*entry.reg);
}

void Node::attach() {
  std::weak_ptr<Node> weak = weak_from_this();
  Registration link = registerOn(
      parent_,
      [weak] {
        if (std::shared_ptr<Node> child = weak.lock()) {
          child->cancel(child->parent_->Error(), child->parent_->Cause());
        }
      },
      false);
  {
    std::lock_guard g(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      parentLink_ = std::move(link);
      return;
    }
  }
  link.stop();
}

void Node::setTimer(std::shared_ptr<Timer> timer) {
  {
    std::lock_guard g(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      timer_ = std::move(timer);
      return;
    }
  }
  timer->Stop();
}

// A scope that adds one value to its parent and ends with it.
class ValueScope final : public Scope {
 public:
  ValueScope(Context parent, std::string key, std::any value)
      : parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}

  Err Error() const override { return parent_->Error(); }
  Err Cause() const override { return parent_->Cause(); }
  std::optional<Clock::time_point> Deadline() const override { return parent_->Deadline(); }
  const std::any* Value(const std::string& key) const override {
    return key == key_ ? &value_ : parent_->Value(key);
  }
  void Wait() const override { parent_->Wait(); }
  bool WaitUntil(Clock::time_point t) const override { return parent_->WaitUntil(t); }
  Registration Register(std::function<void()> fn, bool user) override {
    return registerOn(parent_, std::move(fn), user);
  }
  std::size_t Registered() const override { return RegisteredCallbacks(parent_); }

 private:
  const Context parent_;
  const std::string key_;
  const std::any value_;
};

// A context of a foreign ContextImpl subclass cannot call back: a task
// watches it until it ends or the registration is stopped.
Registration watchForeign(const Context& ctx, std::function<void()> fn) {
  auto r = std::make_shared<Reg>();
  r->fn = std::move(fn);
  if (ctx->Done()) {
    runReg(*r);
    return {{}, r};
  }
  Go([ctx, r] {
    while (!ctx->WaitFor(kForeignPoll)) {
      if (r->state.load(std::memory_order_acquire) != Reg::kPending) return;
    }
    runReg(*r);
  });
  return {{}, r};
}

Registration registerOn(const Context& ctx, std::function<void()> fn, bool user) {
  if (!ctx) return registerOn(Background(), std::move(fn), user);
  if (auto* scope = dynamic_cast<Scope*>(ctx.get())) return scope->Register(std::move(fn), user);
  return watchForeign(ctx, std::move(fn));
}

std::shared_ptr<Node> newNode(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto n = std::make_shared<Node>(parent ? parent : Background(), deadline);
  n->attach();
  return n;
}

CancelFunc cancelFunc(const std::shared_ptr<Node>& n) {
  return [weak = std::weak_ptr<Node>(n)] {
    if (std::shared_ptr<Node> node = weak.lock()) node->cancel(ErrCanceled, ErrCanceled);
  };
}

}  // namespace

Context Background() {
  // Leaked on purpose: tasks may still use it while the process exits.
  static const Context* const root = new Context(std::make_shared<BackgroundScope>());
  return *root;
}

WithCancelResult WithCancel(const Context& parent) {
  auto n = newNode(parent, std::nullopt);
  return {n, cancelFunc(n)};
}

WithCancelCauseResult WithCancelCause(const Context& parent) {
  auto n = newNode(parent, std::nullopt);
  return {n, [weak = std::weak_ptr<Node>(n)](Err cause) {
            if (std::shared_ptr<Node> node = weak.lock()) {
              node->cancel(ErrCanceled, std::move(cause));
            }
          }};
}

WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline) {
  const Context& p = parent ? parent : Background();
  if (std::optional<Clock::time_point> earlier = p->Deadline(); earlier && *earlier <= deadline) {
    return WithCancel(p);  // the parent ends first anyway
  }
  auto n = newNode(p, deadline);
  const Clock::time_point now = Clock::now();
  if (deadline <= now) {
    n->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else {
    n->setTimer(AfterFunc(deadline - now, [weak = std::weak_ptr<Node>(n)] {
      if (std::shared_ptr<Node> node = weak.lock()) {
        node->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      }
    }));
  }
  return {n, cancelFunc(n)};
}

WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;  // a timeout of zero or less has passed already
  if (timeout > Clock::time_point::max() - now) {
    deadline = Clock::time_point::max();
  } else if (timeout > timeout.zero()) {
    deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  return WithDeadline(parent, deadline);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  return std::make_shared<ValueScope>(parent ? parent : Background(), std::move(key),
                                      std::move(value));
}

StopFunc AfterCancelInline(const Context& ctx, std::function<void()> fn) {
  return [r = registerOn(ctx, std::move(fn), true)]() mutable { return r.stop(); };
}

CancelWake::CancelWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  if (!ctx) return;
  stop_ = AfterCancelInline(ctx, [&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

CancelWake::~CancelWake() {
  if (stop_) stop_();
}

StopFunc AfterCancel(const Context& ctx, std::function<void()> fn) {
  return AfterCancelInline(ctx, [f = std::move(fn)]() mutable { Go(std::move(f)); });
}

std::size_t RegisteredCallbacks(const Context& ctx) {
  auto* scope = dynamic_cast<Scope*>(ctx.get());
  return scope == nullptr ? 0 : scope->Registered();
}

}  // namespace quenta::core
