#pragma once
// DeferredSortedIndex: the ordered key index of the hash memtable. It knows
// every key ever written and hands out, in unsigned byte order, the keys from a start
// key on. A write only appends its key to an unsorted pending list (one short lock);
// sorting is deferred to the next ordered read, which merges the pending keys into a
// sorted, duplicate-free list. Keys only: readers decide visibility in the memtable.
//
// Complete scans: a compaction holds `compact_mu_` from taking `pending` until its merge
// is in `sorted`, and an ordered read that finds pending keys or a compaction in flight
// waits for it. So a range read returns every key whose insert finished before the read
// began.
//
// Thread safety: every member function may be called from any thread. `pending` and
// `sorted` have their own reader-writer locks and no operation holds both at once.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/mutex.h"

namespace brivak::storage {

class DeferredSortedIndex {
 public:
  static constexpr size_t kCompactionThreshold = 10'000;
  static constexpr size_t kInitialPendingCapacity = 1'000;

  DeferredSortedIndex();
  DeferredSortedIndex(const DeferredSortedIndex&) = delete;
  DeferredSortedIndex& operator=(const DeferredSortedIndex&) = delete;

  // Appends `key` to the pending list; sets needs_compaction once the list holds
  // kCompactionThreshold keys. Never compacts.
  void insert(std::string key);

  // Every key not smaller than `start`, ascending, after folding the pending keys in.
  std::vector<std::string> range_from(std::string_view start);
  // Every key that begins with `prefix`, ascending (range_from stopped at the end of the
  // prefix, without copying the tail beyond it).
  std::vector<std::string> range_prefix(std::string_view prefix);
  // Calls fn(std::string_view key) for every key that begins with `prefix`, ascending,
  // under the sorted list's read lock (no copies). `fn` must not call into this index.
  template <typename F>
  void for_each_prefix(std::string_view prefix, F&& fn) {
    fold_pending();
    ReaderLock lock(sorted_mu_);
    for (auto it = lower_bound_locked(prefix);
         it != sorted_.end() && std::string_view(*it).starts_with(prefix); ++it) {
      fn(std::string_view(*it));
    }
  }

  // Merges the pending keys into the sorted list.
  void compact();

  bool needs_compaction() const { return needs_compaction_.load(); }
  size_t pending_size() const;
  size_t sorted_size() const;

 private:
  std::vector<std::string>::const_iterator lower_bound_locked(std::string_view start) const
      BRIVAK_REQUIRES_SHARED(sorted_mu_);
  // Compacts when keys are pending or a compaction is in flight (then waits for it).
  void fold_pending();

  mutable SharedMutex pending_mu_;
  std::vector<std::string> pending_ BRIVAK_GUARDED_BY(pending_mu_);
  // Written under pending_mu_, read without it by fold_pending: the pending count, and
  // whether a compaction has taken `pending` and not yet merged it. A compaction sets
  // `compacting_` before it zeroes the count, so a reader that sees the zero also sees
  // the compaction and waits for it.
  std::atomic<size_t> pending_count_{0};
  std::atomic<bool> compacting_{false};

  mutable SharedMutex sorted_mu_;
  // Written only by a compaction, which also holds compact_mu_.
  std::vector<std::string> sorted_ BRIVAK_GUARDED_BY(sorted_mu_);

  Mutex compact_mu_;
  std::atomic<bool> needs_compaction_{false};
};

}  // namespace brivak::storage
