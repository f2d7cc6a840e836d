// LinkedList: the ordered list of unique job ids, kept as a hash table from
// each id to its neighbours plus the first and last id. Owns one
// reader-writer lock; each call is atomic, sequences of calls are not.
#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenta::transfer {

class LinkedList {
 public:
  // Appends value at the tail. The empty text and values already present
  // change nothing.
  void Add(std::string_view value);

  // Unlinks and deletes value; an absent value changes nothing.
  void Remove(std::string_view value);

  // Puts value directly in front of nextValue. Nothing changes when either is
  // absent or both are the same value.
  void MoveBefore(std::string_view value, std::string_view nextValue);

  // Puts value directly behind prevValue. Nothing changes when either is
  // absent or both are the same value.
  void MoveAfter(std::string_view value, std::string_view prevValue);

  // The value after value: the head for "", "" at the tail or for an absent
  // value.
  std::string NextOf(std::string_view value);

  // The value before value: the tail for "", "" at the head or for an absent
  // value.
  std::string PreviousOf(std::string_view value);

  // The head, or "" when empty.
  std::string Peek() const;

  // Takes the head: Peek, then Remove of that value, as two separate steps.
  std::string Pop();

  std::size_t Len() const;

  // One line "<position> <value>\n" per value from the head, positions from 0.
  std::string String() const;

 private:
  struct Link {
    std::string next;
    std::string prev;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Links = std::unordered_map<std::string, Link, Hash, std::equal_to<>>;

  // Both require mu_ held exclusively. Unlink joins link's neighbours and
  // clears it; InsertBetween places value (owning link) between prev and next.
  void UnlinkLocked(Link& link);
  void InsertBetweenLocked(const std::string& value, Link& link, const std::string& prev,
                           const std::string& next);

  mutable std::shared_mutex mu_;  // guards links_, first_, last_
  Links links_;
  std::string first_;
  std::string last_;
};

}  // namespace quenta::transfer
