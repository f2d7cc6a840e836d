// Set: an unordered set of texts shared between tasks. Owns one
// reader-writer lock; each call is atomic, sequences of calls are not.
#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quenta::transfer {

class Set {
 public:
  // Adding a present text or removing an absent one is harmless.
  void Add(std::string_view value);
  void Remove(std::string_view value);

  std::size_t Length() const;

  // Calls visitor for each text, in no defined order, until it returns
  // false. The shared lock is held meanwhile: the visitor must not change
  // this set.
  void Iterate(const std::function<bool(const std::string&)>& visitor) const;

  // A copy of all texts, in no defined order.
  std::vector<std::string> List() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;  // guards items_
  std::unordered_set<std::string, Hash, std::equal_to<>> items_;
};

}  // namespace quenta::transfer
