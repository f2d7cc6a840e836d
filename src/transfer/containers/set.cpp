// Set: texts in a hash set behind a reader-writer lock; changes take it
// exclusively, reads and iteration shared.
#include "transfer/containers/set.h"

#include <mutex>

namespace quenta::transfer {

void Set::Add(std::string_view value) {
  std::unique_lock lock(mu_);
  if (items_.find(value) == items_.end()) items_.emplace(value);
}

void Set::Remove(std::string_view value) {
  std::unique_lock lock(mu_);
  auto it = items_.find(value);
  if (it != items_.end()) items_.erase(it);
}

std::size_t Set::Length() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

void Set::Iterate(const std::function<bool(const std::string&)>& visitor) const {
  std::shared_lock lock(mu_);
  for (const std::string& v : items_) {
    if (!visitor(v)) return;
  }
}

std::vector<std::string> Set::List() const {
  std::shared_lock lock(mu_);
  return {items_.begin(), items_.end()};
}

}  // namespace quenta::transfer
