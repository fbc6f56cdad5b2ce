#pragma once
// DeferredSortedIndex: the ordered key index of the hash memtable. It knows
// every key ever written and hands out, in unsigned byte order, the keys from a start
// key on. A write only appends its key to an unsorted pending list (one short lock).
// Sorting is deferred to the next ordered read whose range holds a pending key: that read
// folds the pending keys into a small sorted run (the delta) beside the large sorted run
// (the main run); a read whose range holds none leaves them pending. The delta is merged
// into the main run once it holds about twice the square root of the main run's keys, so
// a fold copies about that many keys rather than every key of the store. A read walks
// the part of each run inside its range and, when both have keys there, a merged copy of
// those two parts only. Each key may carry the address of its version chain, so an
// ordered read reaches the chain without a hash lookup; readers decide visibility in the
// memtable.
//
// Sorted runs in the pending list: keys mostly arrive in ascending stretches (the row keys
// of a table appended in id order, one stretch per number of digits). The list remembers
// where each ascending stretch begins; while it holds at most kMaxMergedRuns of them, a
// compaction merges the stretches in one pass into the new run instead of sorting the keys.
//
// Complete scans: a compaction holds `compact_mu_` from taking `pending` until its keys
// are in the sorted runs, and an ordered read that finds a pending key inside its range,
// or a compaction in flight, waits for it. So a range read returns every key whose
// insert finished before the read began.
//
// Thread safety: every member function may be called from any thread. `pending` and the
// sorted runs have their own reader-writer locks and no operation holds both at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/mutex.h"
#include "storage/src/huge_page_allocator.h"
#include "storage/src/internal/reader_slots.h"

namespace brivak::storage {

struct VersionChain;

class DeferredSortedIndex {
 public:
  static constexpr size_t kCompactionThreshold = 10'000;
  static constexpr size_t kInitialPendingCapacity = 1'000;
  // The most ascending stretches of pending keys a compaction merges; beyond, it sorts.
  static constexpr size_t kMaxMergedRuns = 64;

  // One key of the index: its bytes and the chain it names (null when inserted without).
  struct Entry {
    std::string_view key;
    const VersionChain* chain = nullptr;
  };
  // A list of entries. A large one (a load's pending keys, the main run) takes huge pages:
  // it is filled once, and its page faults would cost more than its writes.
  using EntryList = std::vector<Entry, HugePageAllocator<Entry>>;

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

  // Every key not smaller than `start`, ascending.
  std::vector<std::string> range_from(std::string_view start);
  // Every key that begins with `prefix`, ascending (range_from stopped at the end of the
  // prefix, without copying the tail beyond it).
  std::vector<std::string> range_prefix(std::string_view prefix);
  // Calls fn(std::string_view key) for every key that begins with `prefix`, ascending,
  // under the sorted runs' read lock (no copies of the key bytes). `fn` must not call
  // into this index.
  template <typename F>
  void for_each_prefix(std::string_view prefix, F&& fn) {
    with_prefix(prefix, [&](std::span<const Entry> entries) {
      for (const Entry& e : entries) fn(e.key);
    });
  }
  // Calls fn(std::span<const Entry>) once with every entry whose key begins with `prefix`,
  // ascending, each key once, under the sorted runs' read lock. `fn` must not call into
  // this index.
  template <typename F>
  void with_prefix(std::string_view prefix, F&& fn) {
    with_range(KeyRange{prefix, true}, std::forward<F>(fn));
  }

  // Folds every pending key into the sorted runs.
  void compact();

  // Puts `entries` in unsigned byte order of their keys, each key once (one of the
  // entries of an equal key kept). Compares integers built from the first 16 bytes of each key, and
  // the bytes only where those tie; a radix pass for 512 entries or more.
  static void sort_unique(EntryList& entries);
  // `entries` made of ascending runs beginning at `run_starts` (ascending, the first 0;
  // each run strictly ascending), in unsigned byte order, each key once. One pass merging
  // the runs, without sorting.
  static void merge_sorted_runs(EntryList& entries, std::span<const uint32_t> run_starts);

  bool needs_compaction() const { return needs_compaction_.load(); }
  size_t pending_size() const;
  // The keys of both sorted runs.
  size_t sorted_size() const;
  // The keys of the delta run alone.
  size_t delta_size() const;

 private:
  // The keys a read asks for: those not smaller than `from`, and with `prefix_only` only
  // those that begin with it (a contiguous stretch of the byte order).
  struct KeyRange {
    std::string_view from;
    bool prefix_only = false;

    bool holds(std::string_view key) const {
      return prefix_only ? key.starts_with(from) : key >= from;
    }
  };
  // The part of each sorted run inside a range.
  struct Runs {
    std::span<const Entry> main;
    std::span<const Entry> delta;
  };

  // Calls fn(std::span<const Entry>) once with the range's entries, ascending.
  // The runs are read in a reader slot while no compaction is swapping them in, else
  // under their read lock (ReaderSlots' protocol): concurrent readers share no lock word.
  template <typename F>
  void with_range(const KeyRange& range, F&& fn) BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
    fold_pending(range);
    {
      const size_t slot = read_slots_.enter();
      struct Leave {
        const ReaderSlots& slots;
        size_t slot;
        ~Leave() { slots.leave(slot); }
      } leave{read_slots_, slot};
      if (!swapping_.raised()) {
        visit_runs(runs_locked(range), fn);
        return;
      }
    }
    ReaderLock lock(sorted_mu_);
    visit_runs(runs_locked(range), fn);
  }
  template <typename F>
  static void visit_runs(const Runs& runs, F& fn) {
    if (runs.delta.empty()) {
      fn(runs.main);
    } else if (runs.main.empty()) {
      fn(runs.delta);
    } else {
      const EntryList merged = merge_runs(runs);
      fn(std::span<const Entry>(merged));
    }
  }
  Runs runs_locked(const KeyRange& range) const BRIVAK_REQUIRES_SHARED(sorted_mu_);
  // The two parts in one ascending list (the runs share no key).
  static EntryList merge_runs(const Runs& runs);
  // Compacts when a key inside `range` is pending, a compaction is in flight (then waits
  // for it), or the pending list has reached kCompactionThreshold.
  void fold_pending(const KeyRange& range);
  // Whether a compaction is in flight or a pending key falls inside `range`.
  bool must_fold(const KeyRange& range) const;
  // Appends `e` to the pending list and widens the pending bounds to its key.
  void push_pending_locked(const Entry& e) BRIVAK_REQUIRES(pending_mu_);
  // Publishes the pending count, and sets needs_compaction at the threshold.
  void publish_pending_locked() BRIVAK_REQUIRES(pending_mu_);

  mutable SharedMutex pending_mu_;
  EntryList pending_ BRIVAK_GUARDED_BY(pending_mu_);
  // The smallest and largest pending key (meaningful while `pending_` is not empty): a
  // range outside them holds no pending key, found without walking the list.
  std::string_view pending_min_ BRIVAK_GUARDED_BY(pending_mu_);
  std::string_view pending_max_ BRIVAK_GUARDED_BY(pending_mu_);
  // Whether the last pending key is not below any other (equals pending_max_ as bytes).
  bool pending_back_is_max_ BRIVAK_GUARDED_BY(pending_mu_) = false;
  // Where each strictly ascending stretch of `pending_` begins, while there are at most
  // kMaxMergedRuns of them; empty (and `pending_unordered_`) once there are more.
  std::vector<uint32_t> pending_runs_ BRIVAK_GUARDED_BY(pending_mu_);
  bool pending_unordered_ BRIVAK_GUARDED_BY(pending_mu_) = false;
  // The bytes of keys given by `insert`; a deque never moves what it holds.
  std::deque<std::string> owned_keys_ BRIVAK_GUARDED_BY(pending_mu_);
  // Written under pending_mu_, read without it by fold_pending: the pending count, and
  // whether a compaction has taken `pending` and not yet merged it. A compaction sets
  // `compacting_` before it zeroes the count, so a reader that sees the zero also sees
  // the compaction and waits for it.
  std::atomic<size_t> pending_count_{0};
  std::atomic<bool> compacting_{false};

  mutable SharedMutex sorted_mu_;
  ReaderSlots read_slots_;
  WriterFlag swapping_;  // raised while a compaction changes the sorted runs
  // Both runs ascending and duplicate-free, and no key in both. Written only by a
  // compaction, which also holds compact_mu_.
  EntryList main_ BRIVAK_GUARDED_BY(sorted_mu_);
  EntryList delta_ BRIVAK_GUARDED_BY(sorted_mu_);

  Mutex compact_mu_;
  std::atomic<bool> needs_compaction_{false};
};

}  // namespace brivak::storage
