// Tally: a job's counts of items by state and the sum of their bytes, moved
// by the items themselves each time their state or bytes change, so that a
// report of the job costs the same whatever the number of its items.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "transfer/progress.h"
#include "transfer/state.h"

namespace quenta::transfer {

// What one item adds to its job's tally: one count in its state's column
// (folders and files apart) and its bytes.
struct ItemShare {
  bool isFolder = false;
  State state = PendingState;
  int64_t bytes = 0;
};

// The counts of a job's items and the sum of their bytes.
struct Statistics {
  transfer::Statistic Statistic;  // Unverified left empty: see UnverifiedAssets
  int64_t Bytes = 0;              // the sum of every item's progress bytes
};

// Thread-safe; its lock is taken last (under an item's lock or the job's)
// and nothing is called while it is held.
class Tally {
 public:
  void Add(const ItemShare& share);
  void Remove(const ItemShare& share);
  // The item that held `before` now holds `after`.
  void Move(const ItemShare& before, const ItemShare& after);
  Statistics Read() const;

 private:
  mutable std::mutex mu_;
  Statistics counts_;  // guarded by mu_
};

using TallyPtr = std::shared_ptr<Tally>;

// An item's share of a tally, kept beside the fields it is taken from and
// moved under the same lock as they change.
class TallyShare {
 public:
  // Leaves the tally it was in (with its share) and joins tally (which may
  // be null) with share.
  void Join(TallyPtr tally, const ItemShare& share);
  // The item's state or bytes changed: its share becomes share.
  void Update(const ItemShare& share);

 private:
  TallyPtr tally_;
  ItemShare share_;
};

}  // namespace quenta::transfer
