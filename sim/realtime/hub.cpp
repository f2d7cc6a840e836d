// The hub: the registry of open connections and their topics, counters,
// and the broadcasts and faults that reach every connection.
#include "realtime/hub_impl.h"
#include "realtime/wire.h"

namespace sim::realtime {

using nlohmann::json;

std::uint64_t Hub::Impl::Open(SessionPtr session, std::string token) {
  std::lock_guard lock(mu);
  // Ids start at 1 and are not reused, so the 0 a Connection holds before it is opened matches no
  // entry.
  const std::uint64_t id = nextId++;
  // Last seen starts at the opening, so a client that never sends anything still runs into the
  // idle limit.
  connections.emplace(id, Entry{std::move(session), std::move(token), Clock::now(), {}});
  counters.connections += 1;
  return id;
}

void Hub::Impl::Forget(std::uint64_t id) {
  // Locals are destroyed in reverse order, so declaring this before the lock means the mutex is
  // free when the reference is dropped. Swapping the two lines would run a session's destructor
  // under mu.
  SessionPtr session;  // released outside the lock
  std::lock_guard lock(mu);
  if (auto it = connections.find(id); it != connections.end()) {
    session = std::move(it->second.session);
    connections.erase(it);
  }
}

void Hub::Impl::Touch(std::uint64_t id) {
  std::lock_guard lock(mu);
  // Uses find, as indexing the map would bring back an entry that was already removed.
  if (auto it = connections.find(id); it != connections.end()) it->second.lastSeen = Clock::now();
}

std::optional<json> Hub::Impl::Join(std::uint64_t id, const std::string& topic, json joinRef, bool& open) {
  std::lock_guard lock(mu);
  const auto it = connections.find(id);
  open = it != connections.end();
  if (!open) return std::nullopt;
  counters.joins += 1;
  std::optional<json> previous;
  // The old reference is moved out before the next line overwrites it. A repeated join still
  // counts as a join.
  if (auto t = it->second.topics.find(topic); t != it->second.topics.end()) previous = std::move(t->second);
  it->second.topics[topic] = std::move(joinRef);
  return previous;
}

std::optional<json> Hub::Impl::Leave(std::uint64_t id, const std::string& topic) {
  std::lock_guard lock(mu);
  const auto it = connections.find(id);
  if (it == connections.end()) return std::nullopt;
  const auto t = it->second.topics.find(topic);
  if (t == it->second.topics.end()) return std::nullopt;
  json joinRef = std::move(t->second);
  it->second.topics.erase(t);
  // Reached only when the topic was really joined, so stray leaves are not counted.
  counters.leaves += 1;
  return joinRef;
}

std::optional<json> Hub::Impl::JoinRefOf(std::uint64_t id, const std::string& topic) const {
  std::lock_guard lock(mu);
  const auto it = connections.find(id);
  if (it == connections.end()) return std::nullopt;
  const auto t = it->second.topics.find(topic);
  if (t == it->second.topics.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released, even if the topic is left
  // meanwhile.
  return t->second;
}

// Looks through the connections until the first member. The answer can be outdated as soon as the
// lock is released, so it suits skipping work, as announce does, but not guarding a send.
bool Hub::Impl::HasMembers(const std::string& topic) const {
  std::lock_guard lock(mu);
  for (const auto& [id, entry] : connections) {
    if (entry.topics.contains(topic)) return true;
  }
  return false;
}

void Hub::Impl::CountHeartbeat() {
  std::lock_guard lock(mu);
  counters.heartbeats += 1;
}

void Hub::Impl::CountPush(const std::string& event) {
  std::lock_guard lock(mu);
  counters.pushes[event] += 1;
}

void Hub::Impl::SendToTopic(const std::string& topic, const std::string& text) {
  // Sessions are collected under the lock and sent to after it. The shared pointers keep them
  // alive if they are forgotten in between, and a send that led back into the hub would otherwise
  // lock mu twice.
  std::vector<SessionPtr> members;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, entry] : connections) {
      if (entry.topics.contains(topic)) members.push_back(entry.session);
    }
  }
  for (const auto& session : members) session->Send(text);
}

std::vector<Hub::Impl::SessionPtr> Hub::Impl::TakeAll() {
  std::vector<SessionPtr> sessions;
  std::lock_guard lock(mu);
  for (auto& [id, entry] : connections) sessions.push_back(std::move(entry.session));
  // With the entries gone, a later Forget for one of these connections finds nothing and does no
  // harm.
  connections.clear();
  return sessions;
}

std::vector<std::pair<std::uint64_t, Hub::Impl::Ending>> Hub::Impl::Review(Clock::duration idleLimit) {
  std::vector<std::pair<std::uint64_t, Ending>> out;
  // Taken before the lock, so a Touch that slips in can leave lastSeen later than now. The
  // difference is then negative and the connection is kept.
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  for (auto it = connections.begin(); it != connections.end();) {
    // Reaching the limit exactly counts as idle: with a limit of 60 seconds, one last seen 60
    // seconds ago is ended.
    const bool idle = now - it->second.lastSeen >= idleLimit;
    // Copied out before the next line may erase the entry it reads from.
    out.emplace_back(it->first, Ending{it->second.session, it->second.token, idle});
    it = idle ? connections.erase(it) : std::next(it);
  }
  return out;
}

Hub::Hub() : impl_(std::make_unique<Impl>()) {}

Hub::~Hub() = default;

void Hub::Broadcast(const std::string& topic, const std::string& event, const json& payload) {
  // The message is formatted once and the same text goes to all members.
  impl_->SendToTopic(topic, FormatFrame(nullptr, nullptr, topic, event, payload));
}

void Hub::DropAll() {
  // TakeAll releases the lock before returning, so sessions are ended without holding it.
  for (const auto& session : impl_->TakeAll()) session->Abort();
}

void Hub::CloseAll(int code) {
  for (const auto& session : impl_->TakeAll()) session->Close(code, "");
}

Counters Hub::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

void Hub::ResetCounters() {
  std::lock_guard lock(impl_->mu);
  // Only the counts restart. Connections stay registered, so the connection count can be 0 while
  // some are open.
  impl_->counters = Counters{};
}

}  // namespace sim::realtime
