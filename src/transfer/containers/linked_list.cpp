// LinkedList: ordered unique job ids as a hash table of links with first and
// last; every change keeps first.prev and last.next empty and the next chain
// from first visiting each value once.
#include "transfer/containers/linked_list.h"

#include <mutex>
#include <utility>

namespace quenta::transfer {

// The caller holds mu_ exclusively. The entry stays in links_ with both neighbours cleared, ready
// to be erased or inserted elsewhere. An empty neighbour marks an end of the list, so first_ or
// last_ moves instead; for a sole entry both become empty.
void LinkedList::UnlinkLocked(Link& link) {
  if (link.prev.empty()) {
    first_ = link.next;
  } else {
    links_.find(link.prev)->second.next = link.next;
  }
  if (link.next.empty()) {
    last_ = link.prev;
  } else {
    links_.find(link.next)->second.prev = link.prev;
  }
  link.prev.clear();
  link.next.clear();
}

// Expects mu_ held, link detached, and prev and next adjacent to each other. An empty prev makes
// value the new first, an empty next the new last.
void LinkedList::InsertBetweenLocked(const std::string& value, Link& link,
                                     const std::string& prev, const std::string& next) {
  // prev and next may alias fields of the links changed below (or last_):
  // copy them before any write.
  std::string p = prev;
  std::string n = next;
  if (p.empty()) {
    first_ = value;
  } else {
    links_.find(p)->second.next = value;
  }
  if (n.empty()) {
    last_ = value;
  } else {
    links_.find(n)->second.prev = value;
  }
  link.prev = std::move(p);
  link.next = std::move(n);
}

void LinkedList::Add(std::string_view value) {
  std::unique_lock lock(mu_);
  // An empty id would be indistinguishable from the "no neighbour" mark. A duplicate keeps its
  // present position.
  if (value.empty() || links_.find(value) != links_.end()) return;
  auto [it, inserted] = links_.emplace(std::string(value), Link{});
  (void)inserted;
  InsertBetweenLocked(it->first, it->second, last_, std::string());
}

void LinkedList::Remove(std::string_view value) {
  std::unique_lock lock(mu_);
  auto it = links_.find(value);
  if (it == links_.end()) return;
  // Unlinking reads the neighbours from the entry, so it has to precede the erase.
  UnlinkLocked(it->second);
  links_.erase(it);
}

void LinkedList::MoveBefore(std::string_view value, std::string_view nextValue) {
  std::unique_lock lock(mu_);
  if (value == nextValue) return;
  auto it = links_.find(value);
  auto nextIt = links_.find(nextValue);
  if (it == links_.end() || nextIt == links_.end()) return;
  // Detaching first refreshes nextValue's prev. With a, b, c, moving a before b empties b.prev,
  // and a goes back to the front; a prev read earlier would be a itself and link it to itself.
  UnlinkLocked(it->second);
  InsertBetweenLocked(it->first, it->second, nextIt->second.prev, nextIt->first);
}

void LinkedList::MoveAfter(std::string_view value, std::string_view prevValue) {
  std::unique_lock lock(mu_);
  if (value == prevValue) return;
  auto it = links_.find(value);
  auto prevIt = links_.find(prevValue);
  if (it == links_.end() || prevIt == links_.end()) return;
  UnlinkLocked(it->second);
  InsertBetweenLocked(it->first, it->second, prevIt->first, prevIt->second.next);
}

// An empty value asks for the first id, so a walk can start and end with the empty string. An
// unknown id gives the same empty result as the last one.
std::string LinkedList::NextOf(std::string_view value) {
  std::unique_lock lock(mu_);
  if (value.empty()) return first_;
  auto it = links_.find(value);
  return it == links_.end() ? std::string() : it->second.next;
}

std::string LinkedList::PreviousOf(std::string_view value) {
  std::unique_lock lock(mu_);
  if (value.empty()) return last_;
  auto it = links_.find(value);
  return it == links_.end() ? std::string() : it->second.prev;
}

std::string LinkedList::Peek() const {
  std::shared_lock lock(mu_);
  return first_;
}

std::string LinkedList::Pop() {
  std::string head = Peek();
  if (!head.empty()) Remove(head);
  return head;
}

std::size_t LinkedList::Len() const {
  std::shared_lock lock(mu_);
  return links_.size();
}

std::string LinkedList::String() const {
  std::shared_lock lock(mu_);
  std::string out;
  std::size_t pos = 0;
  // The pos bound limits the walk to one step per stored link. Ids a and b give "0 a" and "1 b",
  // each ending in a newline.
  for (std::string v = first_; !v.empty() && pos < links_.size(); ++pos) {
    out += std::to_string(pos);
    out += ' ';
    out += v;
    out += '\n';
    v = links_.find(v)->second.next;
  }
  return out;
}

}  // namespace quenta::transfer
