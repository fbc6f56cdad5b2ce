#include "storage/src/deferred_sorted_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace brivak::storage {

// std::string_view compares through char_traits<char>, which orders bytes as unsigned
// char (like memcmp), and a prefix sorts before its extensions: unsigned byte order.
namespace {
bool key_less(const DeferredSortedIndex::Entry& a, const DeferredSortedIndex::Entry& b) {
  return a.key < b.key;
}

// An entry's place in the batch with the first 16 bytes of its key as two big-endian words
// (zero-padded). Words that differ order two keys as their bytes do (a shorter key padded
// with zeros differs from a longer one only where the longer has a non-zero byte, and is
// then its prefix), so a sort compares the bytes themselves only between keys that share
// 16 bytes or end within them. The words sit in the item, so sorting reads no key memory;
// the item names its entry by position rather than holding it, so the sort's two arrays
// take 24 bytes a key instead of 40 (a large sort touches fresh memory, which costs more
// than the sorting).
struct SortItem {
  uint64_t hi;
  uint64_t lo;
  uint32_t at;  // the entry's index in the batch
};

uint64_t big_endian_word(std::string_view key, size_t from) {
  if (key.size() >= from + 8) {
    uint64_t raw;
    std::memcpy(&raw, key.data() + from, 8);
    if constexpr (std::endian::native == std::endian::little) raw = __builtin_bswap64(raw);
    return raw;
  }
  uint64_t w = 0;
  const size_t end = std::min(key.size(), from + 8);
  for (size_t i = from; i < from + 8; ++i) {
    w = (w << 8) | (i < end ? static_cast<uint8_t>(key[i]) : 0u);
  }
  return w;
}

using SortItems = std::vector<SortItem, HugePageAllocator<SortItem>>;

bool same_prefix(const SortItem& a, const SortItem& b) { return a.hi == b.hi && a.lo == b.lo; }

// Byte `b` (0 the most significant) of an item's 16-byte prefix.
uint8_t prefix_byte(const SortItem& item, size_t b) {
  return static_cast<uint8_t>(b < 8 ? item.hi >> (8 * (7 - b)) : item.lo >> (8 * (15 - b)));
}

// `items` in order of their entries' keys in `batch`. Large batches (a replay, a bulk
// load) are put in order of their 16-byte prefixes by a least-significant-byte-first radix
// sort, which is stable and skips every byte position where all items agree (the shared
// "<table>/" of row keys, the padding of short keys); only items that share the whole
// prefix are then compared as keys.
void sort_items(SortItems& items, const DeferredSortedIndex::EntryList& batch) {
  auto item_less = [&](const SortItem& a, const SortItem& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return batch[a.at].key < batch[b.at].key;
  };
  constexpr size_t kRadixFrom = 512;
  const size_t n = items.size();
  if (n < kRadixFrom) {
    std::sort(items.begin(), items.end(), item_less);
    return;
  }
  std::vector<std::array<uint32_t, 256>> counts(16);
  for (std::array<uint32_t, 256>& c : counts) c.fill(0);
  for (const SortItem& item : items) {
    for (size_t b = 0; b < 16; ++b) ++counts[b][prefix_byte(item, b)];
  }
  // Made when a pass first needs it.
  SortItems spare;
  SortItem* from = items.data();
  SortItem* to = nullptr;
  for (size_t b = 16; b-- > 0;) {
    std::array<uint32_t, 256>& c = counts[b];
    if (std::find(c.begin(), c.end(), static_cast<uint32_t>(n)) != c.end()) continue;
    if (to == nullptr) {
      spare.resize(n);
      to = spare.data();
    }
    uint32_t at = 0;
    for (uint32_t& slot : c) at += std::exchange(slot, at);
    for (size_t i = 0; i < n; ++i) to[c[prefix_byte(from[i], b)]++] = from[i];
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && same_prefix(items[j], items[i])) ++j;
    if (j - i > 1) std::sort(items.begin() + i, items.begin() + j, item_less);
    i = j;
  }
}

}  // namespace

void DeferredSortedIndex::sort_unique(EntryList& batch) {
  const size_t n = batch.size();
  if (n > UINT32_MAX - 1) {  // beyond the items' positions (never reached: 4 billion keys)
    std::sort(batch.begin(), batch.end(), key_less);
    batch.erase(std::unique(batch.begin(), batch.end(),
                            [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                batch.end());
    return;
  }
  SortItems items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    items.push_back(SortItem{big_endian_word(batch[i].key, 0), big_endian_word(batch[i].key, 8),
                             static_cast<uint32_t>(i)});
  }
  sort_items(items, batch);
  // Moves each entry to its sorted place in `batch` itself, one cycle of the permutation
  // at a time: position i takes the entry that was at items[i].at.
  constexpr uint32_t kPlaced = UINT32_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (items[i].at == kPlaced) continue;
    const Entry first = batch[i];
    size_t to = i;
    for (;;) {
      const uint32_t from = std::exchange(items[to].at, kPlaced);
      if (from == i) {
        batch[to] = first;
        break;
      }
      batch[to] = batch[from];
      to = from;
    }
  }
  // Each key once: equal keys are neighbours now.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kept > 0 && same_prefix(items[i], items[i - 1]) && batch[i].key == batch[kept - 1].key) {
      continue;
    }
    batch[kept++] = batch[i];
  }
  batch.resize(kept);
}

DeferredSortedIndex::DeferredSortedIndex() {
  WriterLock lock(pending_mu_);
  pending_.reserve(kInitialPendingCapacity);
}

void DeferredSortedIndex::merge_sorted_runs(EntryList& batch,
                                            std::span<const uint32_t> run_starts) {
  const size_t k = run_starts.size();
  if (k <= 1) return;  // one strictly ascending run: in order, each key once
  // A k-way merge through a min-heap of the runs' next entries: each output key costs about
  // log2(k) comparisons, and each run is read front to back. A cursor holds the first 16
  // bytes of its key as two big-endian words (as SortItem), so comparisons between cursors
  // read no key memory unless those bytes tie.
  struct Cursor {
    const Entry* at;
    const Entry* end;
    uint64_t hi;
    uint64_t lo;

    void load() {
      hi = big_endian_word(at->key, 0);
      lo = big_endian_word(at->key, 8);
    }
    bool operator<(const Cursor& o) const {
      if (hi != o.hi) return hi < o.hi;
      if (lo != o.lo) return lo < o.lo;
      return at->key < o.at->key;
    }
  };
  std::vector<Cursor> heap(k);
  for (size_t i = 0; i < k; ++i) {
    const size_t end = i + 1 < k ? run_starts[i + 1] : batch.size();
    heap[i] = Cursor{batch.data() + run_starts[i], batch.data() + end, 0, 0};
    heap[i].load();
  }
  size_t m = k;
  auto sift_down = [&](size_t i) {
    const Cursor c = heap[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= m) break;
      if (child + 1 < m && heap[child + 1] < heap[child]) ++child;
      if (!(heap[child] < c)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = c;
  };
  for (size_t i = m / 2; i-- > 0;) sift_down(i);
  EntryList out;
  out.reserve(batch.size());
  uint64_t last_hi = 0, last_lo = 0;
  while (m > 0) {
    Cursor& top = heap[0];
    // Equal keys come out side by side; the first is kept.
    if (out.empty() || top.hi != last_hi || top.lo != last_lo || out.back().key != top.at->key) {
      out.push_back(*top.at);
      last_hi = top.hi;
      last_lo = top.lo;
    }
    if (++top.at == top.end) {
      top = heap[--m];
      if (m == 0) break;
    } else {
      // The keys sit in the memtable's entries: fetch the run's key a few places ahead.
      if (top.end - top.at > 8) __builtin_prefetch(top.at[8].key.data());
      top.load();
    }
    sift_down(0);
  }
  batch.swap(out);
}

void DeferredSortedIndex::push_pending_locked(const Entry& e) {
  const bool first = pending_.empty();
  // Whether `e` extends the last ascending stretch (asked only where the answer is used).
  const bool ascending =
      !first && (!pending_unordered_ || pending_back_is_max_) && pending_.back().key < e.key;
  // A key not above the last one begins a new ascending stretch.
  if (!pending_unordered_ && !ascending) {
    if (pending_runs_.size() == kMaxMergedRuns || pending_.size() >= UINT32_MAX) {
      pending_unordered_ = true;
      std::vector<uint32_t>().swap(pending_runs_);
    } else {
      pending_runs_.push_back(static_cast<uint32_t>(pending_.size()));
    }
  }
  if (first) {
    pending_min_ = pending_max_ = e.key;
    pending_back_is_max_ = true;
  } else if (ascending && pending_back_is_max_) {
    // Above the last key, which is the largest: the new largest, and not the smallest. An
    // ascending load settles its bounds with the one comparison above.
    pending_max_ = e.key;
  } else {
    if (e.key < pending_min_) pending_min_ = e.key;
    pending_back_is_max_ = !(e.key < pending_max_);
    if (pending_back_is_max_) pending_max_ = e.key;
  }
  pending_.push_back(e);
}

void DeferredSortedIndex::publish_pending_locked() {
  // A release store, not a fence per insert: a read that begins after this insert
  // finished has synchronized with the inserting thread (through whatever made it begin
  // after), so it sees this count or a later one. No load on this thread depends on it.
  pending_count_.store(pending_.size(), std::memory_order_release);
  if (pending_.size() >= kCompactionThreshold) needs_compaction_.store(true);
}

void DeferredSortedIndex::insert(std::string key) {
  WriterLock lock(pending_mu_);
  owned_keys_.push_back(std::move(key));
  push_pending_locked(Entry{owned_keys_.back(), nullptr});
  publish_pending_locked();
}

void DeferredSortedIndex::insert_stable(std::string_view key, const VersionChain* chain) {
  WriterLock lock(pending_mu_);
  push_pending_locked(Entry{key, chain});
  publish_pending_locked();
}

void DeferredSortedIndex::insert_stable(std::span<const Entry> entries) {
  WriterLock lock(pending_mu_);
  for (const Entry& e : entries) push_pending_locked(e);
  publish_pending_locked();
}

void DeferredSortedIndex::reserve(size_t keys) {
  WriterLock lock(pending_mu_);
  pending_.reserve(keys);
}

size_t DeferredSortedIndex::pending_size() const {
  ReaderLock lock(pending_mu_);
  return pending_.size();
}

size_t DeferredSortedIndex::sorted_size() const {
  ReaderLock lock(sorted_mu_);
  return main_.size() + delta_.size();
}

size_t DeferredSortedIndex::delta_size() const {
  ReaderLock lock(sorted_mu_);
  return delta_.size();
}

namespace {

// Drops from `batch` (ascending, duplicate-free) every key `run` holds. A batch small
// beside the run is looked up key by key; a large one is walked beside the run once.
void drop_known(DeferredSortedIndex::EntryList& batch,
                const DeferredSortedIndex::EntryList& run) {
  if (run.empty() || batch.empty()) return;
  DeferredSortedIndex::EntryList fresh;
  if (batch.size() < run.size() / 32) {
    for (const DeferredSortedIndex::Entry& e : batch) {
      if (!std::binary_search(run.begin(), run.end(), e, key_less)) fresh.push_back(e);
    }
  } else {
    std::set_difference(batch.begin(), batch.end(), run.begin(), run.end(),
                        std::back_inserter(fresh), key_less);
  }
  batch.swap(fresh);
}

// Two ascending runs that share no key, as one ascending run (so still duplicate-free).
DeferredSortedIndex::EntryList merged(std::span<const DeferredSortedIndex::Entry> a,
                                               std::span<const DeferredSortedIndex::Entry> b) {
  DeferredSortedIndex::EntryList out(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin(), key_less);
  return out;
}

// A delta of `delta` keys beside a main run of `main` keys is merged into it once
// delta^2 >= 4 * main (delta >= 2 sqrt(main)): a fold then copies O(sqrt(main)) keys, and
// each merge into the main run, O(main) keys, comes once per 2 sqrt(main) new keys, so
// a key costs O(sqrt(main)) copies either way instead of O(main) per fold.
bool delta_is_due(size_t delta, size_t main) {
  return static_cast<double>(delta) * static_cast<double>(delta) >= 4.0 * static_cast<double>(main);
}

}  // namespace

void DeferredSortedIndex::compact() {
  MutexLock compacting(compact_mu_);
  EntryList batch;
  std::vector<uint32_t> runs;
  bool unordered = false;
  {
    WriterLock lock(pending_mu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
    runs.swap(pending_runs_);
    unordered = std::exchange(pending_unordered_, false);
    compacting_.store(true);
    pending_count_.store(0);
  }
  if (unordered) {
    sort_unique(batch);
  } else {
    merge_sorted_runs(batch, runs);
  }

  // Only compactions (holding compact_mu_) change the sorted runs, so they are read here
  // without their lock, and the new runs are built outside it: readers wait only for the
  // swap. Keys already in a run are dropped, and a batch of known keys (the common case
  // of rewrites) leaves the runs untouched.
  drop_known(batch, main_);
  drop_known(batch, delta_);
  if (!batch.empty()) {
    EntryList delta = delta_.empty() ? std::move(batch) : merged(delta_, batch);
    if (delta_is_due(delta.size(), main_.size())) {
      EntryList main = main_.empty() ? std::move(delta) : merged(main_, delta);
      SlotWriterLock lock(sorted_mu_, swapping_, read_slots_);
      main_ = std::move(main);
      delta_.clear();
    } else {
      SlotWriterLock lock(sorted_mu_, swapping_, read_slots_);
      delta_ = std::move(delta);
    }
  }
  needs_compaction_.store(false);
  compacting_.store(false);
}

bool DeferredSortedIndex::must_fold(const KeyRange& range) const {
  ReaderLock lock(pending_mu_);
  // A compaction in flight holds keys that are in neither list yet.
  if (compacting_.load()) return true;
  if (pending_.empty()) return false;
  // The range is one stretch of the byte order: it misses [min, max] when max lies
  // before it, or min lies past it (min above `from` yet outside the range).
  if (pending_max_ < range.from) return false;
  if (pending_min_ > range.from && !range.holds(pending_min_)) return false;
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Entry& e) { return range.holds(e.key); });
}

void DeferredSortedIndex::fold_pending(const KeyRange& range) {
  // The count is read before the flag: a compaction raises the flag before it zeroes
  // the count.
  if (!needs_compaction_.load() && pending_count_.load() == 0 && !compacting_.load()) return;
  if (needs_compaction_.load() || must_fold(range)) compact();
}

DeferredSortedIndex::Runs DeferredSortedIndex::runs_locked(const KeyRange& range) const {
  auto part = [&](const EntryList& run) {
    auto first = std::lower_bound(run.begin(), run.end(), range.from,
                                  [](const Entry& a, std::string_view b) { return a.key < b; });
    // A prefix's keys are usually few next to the run: their end is found by a search
    // doubling its step from `first`, then a binary search within the last step, so a
    // short prefix costs a few comparisons near `first` instead of a search of the run.
    auto last = run.end();
    if (range.prefix_only) {
      auto in_prefix = [&](const Entry& e) { return e.key.starts_with(range.from); };
      auto lo = first;
      size_t step = 1;
      while (static_cast<size_t>(run.end() - lo) > step && in_prefix(lo[step])) {
        lo += step;
        step *= 2;
      }
      const auto hi = lo + std::min(step + 1, static_cast<size_t>(run.end() - lo));
      last = std::partition_point(lo, hi, in_prefix);
    }
    return std::span<const Entry>(first, last);
  };
  return Runs{part(main_), part(delta_)};
}

DeferredSortedIndex::EntryList DeferredSortedIndex::merge_runs(const Runs& runs) {
  return merged(runs.main, runs.delta);
}

std::vector<std::string> DeferredSortedIndex::range_from(std::string_view start) {
  std::vector<std::string> out;
  with_range(KeyRange{start, false}, [&](std::span<const Entry> entries) {
    out.reserve(entries.size());
    for (const Entry& e : entries) out.emplace_back(e.key);
  });
  return out;
}

std::vector<std::string> DeferredSortedIndex::range_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for_each_prefix(prefix, [&](std::string_view key) { out.emplace_back(key); });
  return out;
}

}  // namespace brivak::storage
