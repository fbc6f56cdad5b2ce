#pragma once
// DeferredSortedIndex: the ordered key index of the hash memtable. It knows
// every key ever written and hands out, in unsigned byte order, the keys from a start
// key on. A write only appends its key to an unsorted pending list (one short lock);
// sorting is deferred to the next ordered read, which merges the pending keys into a
// sorted, duplicate-free list. Each key may carry the address of its version chain, so
// an ordered read reaches the chain without a hash lookup; readers decide visibility in
// the memtable.
//
// Complete scans: a compaction holds `compact_mu_` from taking `pending` until its merge
// is in `sorted`, and an ordered read that finds pending keys or a compaction in flight
// waits for it. So a range read returns every key whose insert finished before the read
// began.
//
// Thread safety: every member function may be called from any thread. `pending` and
// `sorted` have their own reader-writer locks and no operation holds both at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/mutex.h"

namespace brivak::storage {

struct VersionChain;

class DeferredSortedIndex {
 public:
  static constexpr size_t kCompactionThreshold = 10'000;
  static constexpr size_t kInitialPendingCapacity = 1'000;

  // One key of the index: its bytes and the chain it names (null when inserted without).
  struct Entry {
    std::string_view key;
    const VersionChain* chain = nullptr;
  };

  DeferredSortedIndex();
  DeferredSortedIndex(const DeferredSortedIndex&) = delete;
  DeferredSortedIndex& operator=(const DeferredSortedIndex&) = delete;

  // Appends `key` to the pending list (the index keeps its own copy); sets
  // needs_compaction once the list holds kCompactionThreshold keys. Never compacts.
  void insert(std::string key);
  // Like insert, without a copy: `key` and `chain` must outlive the index and never move
  // (the memtable's map keys and chains).
  void insert_stable(std::string_view key, const VersionChain* chain);
  // insert_stable of every entry, under one lock.
  void insert_stable(std::span<const Entry> entries);
  // Makes room for `keys` pending keys.
  void reserve(size_t keys);

  // Every key not smaller than `start`, ascending, after folding the pending keys in.
  std::vector<std::string> range_from(std::string_view start);
  // Every key that begins with `prefix`, ascending (range_from stopped at the end of the
  // prefix, without copying the tail beyond it).
  std::vector<std::string> range_prefix(std::string_view prefix);
  // Calls fn(std::string_view key) for every key that begins with `prefix`, ascending,
  // under the sorted list's read lock (no copies). `fn` must not call into this index.
  template <typename F>
  void for_each_prefix(std::string_view prefix, F&& fn) {
    with_prefix(prefix, [&](std::span<const Entry> entries) {
      for (const Entry& e : entries) fn(e.key);
    });
  }
  // Calls fn(std::span<const Entry>) once with every entry whose key begins with `prefix`,
  // ascending, under the sorted list's read lock. `fn` must not call into this index.
  template <typename F>
  void with_prefix(std::string_view prefix, F&& fn) {
    fold_pending();
    ReaderLock lock(sorted_mu_);
    auto first = lower_bound_locked(prefix);
    auto last = std::partition_point(first, sorted_.cend(),
                                     [&](const Entry& e) { return e.key.starts_with(prefix); });
    fn(std::span<const Entry>(first, last));
  }

  // Merges the pending keys into the sorted list.
  void compact();

  // Puts `entries` in unsigned byte order of their keys, each key once (one of the
  // entries of an equal key kept). Compares integers built from the first 16 bytes of each key, and
  // the bytes only where those tie; a radix pass for 512 entries or more.
  static void sort_unique(std::vector<Entry>& entries);

  bool needs_compaction() const { return needs_compaction_.load(); }
  size_t pending_size() const;
  size_t sorted_size() const;

 private:
  std::vector<Entry>::const_iterator lower_bound_locked(std::string_view start) const
      BRIVAK_REQUIRES_SHARED(sorted_mu_);
  // Compacts when keys are pending or a compaction is in flight (then waits for it).
  void fold_pending();

  mutable SharedMutex pending_mu_;
  std::vector<Entry> pending_ BRIVAK_GUARDED_BY(pending_mu_);
  // The bytes of keys given by `insert`; a deque never moves what it holds.
  std::deque<std::string> owned_keys_ BRIVAK_GUARDED_BY(pending_mu_);
  // Written under pending_mu_, read without it by fold_pending: the pending count, and
  // whether a compaction has taken `pending` and not yet merged it. A compaction sets
  // `compacting_` before it zeroes the count, so a reader that sees the zero also sees
  // the compaction and waits for it.
  std::atomic<size_t> pending_count_{0};
  std::atomic<bool> compacting_{false};

  mutable SharedMutex sorted_mu_;
  // Written only by a compaction, which also holds compact_mu_.
  std::vector<Entry> sorted_ BRIVAK_GUARDED_BY(sorted_mu_);

  Mutex compact_mu_;
  std::atomic<bool> needs_compaction_{false};
};

}  // namespace brivak::storage
