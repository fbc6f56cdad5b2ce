#include "storage/src/deferred_sorted_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace brivak::storage {

// std::string_view compares through char_traits<char>, which orders bytes as unsigned
// char (like memcmp), and a prefix sorts before its extensions: unsigned byte order.
namespace {
bool key_less(const DeferredSortedIndex::Entry& a, const DeferredSortedIndex::Entry& b) {
  return a.key < b.key;
}

// An entry with the first 16 bytes of its key as two big-endian words (zero-padded). Words
// that differ order two keys as their bytes do (a shorter key padded with zeros differs
// from a longer one only where the longer has a non-zero byte, and is then its prefix),
// so a sort compares the bytes themselves only between keys that share 16 bytes or end
// within them. The words sit beside the entry, so sorting reads no key memory.
struct SortItem {
  uint64_t hi;
  uint64_t lo;
  DeferredSortedIndex::Entry entry;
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

bool item_less(const SortItem& a, const SortItem& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return a.entry.key < b.entry.key;
}

// Byte `b` (0 the most significant) of an item's 16-byte prefix.
uint8_t prefix_byte(const SortItem& item, size_t b) {
  return static_cast<uint8_t>(b < 8 ? item.hi >> (8 * (7 - b)) : item.lo >> (8 * (15 - b)));
}

// `items` in item_less order. Large batches (a replay, a bulk load) are put in order of
// their 16-byte prefixes by a least-significant-byte-first radix sort, which is stable
// and skips every byte position where all items agree (the shared "<table>/" of row
// keys, the padding of short keys); only items that share the whole prefix are then
// compared as keys.
void sort_items(std::vector<SortItem>& items) {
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
  std::vector<SortItem> spare(n);
  SortItem* from = items.data();
  SortItem* to = spare.data();
  for (size_t b = 16; b-- > 0;) {
    std::array<uint32_t, 256>& c = counts[b];
    if (std::find(c.begin(), c.end(), static_cast<uint32_t>(n)) != c.end()) continue;
    uint32_t at = 0;
    for (uint32_t& slot : c) at += std::exchange(slot, at);
    for (size_t i = 0; i < n; ++i) to[c[prefix_byte(from[i], b)]++] = from[i];
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && items[j].hi == items[i].hi && items[j].lo == items[i].lo) ++j;
    if (j - i > 1) std::sort(items.begin() + i, items.begin() + j, item_less);
    i = j;
  }
}

}  // namespace

void DeferredSortedIndex::sort_unique(std::vector<Entry>& batch) {
  std::vector<SortItem> items;
  items.reserve(batch.size());
  for (const DeferredSortedIndex::Entry& e : batch) {
    items.push_back(SortItem{big_endian_word(e.key, 0), big_endian_word(e.key, 8), e});
  }
  sort_items(items);
  batch.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && items[i].hi == items[i - 1].hi && items[i].lo == items[i - 1].lo &&
        items[i].entry.key == items[i - 1].entry.key) {
      continue;
    }
    batch.push_back(items[i].entry);
  }
}

DeferredSortedIndex::DeferredSortedIndex() {
  WriterLock lock(pending_mu_);
  pending_.reserve(kInitialPendingCapacity);
}

void DeferredSortedIndex::insert(std::string key) {
  WriterLock lock(pending_mu_);
  owned_keys_.push_back(std::move(key));
  pending_.push_back(Entry{owned_keys_.back(), nullptr});
  pending_count_.store(pending_.size());
  if (pending_.size() >= kCompactionThreshold) needs_compaction_.store(true);
}

void DeferredSortedIndex::insert_stable(std::string_view key, const VersionChain* chain) {
  WriterLock lock(pending_mu_);
  pending_.push_back(Entry{key, chain});
  pending_count_.store(pending_.size());
  if (pending_.size() >= kCompactionThreshold) needs_compaction_.store(true);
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
  return sorted_.size();
}

void DeferredSortedIndex::compact() {
  MutexLock compacting(compact_mu_);
  std::vector<Entry> batch;
  {
    WriterLock lock(pending_mu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
    compacting_.store(true);
    pending_count_.store(0);
  }
  sort_unique(batch);

  // Only compactions (holding compact_mu_) change `sorted_`, so it can be read here
  // without its lock. Keys already merged are dropped, and a batch of known keys (the
  // common case of rewrites) leaves the sorted list untouched. A batch small beside the
  // list is looked up key by key; a large one is walked beside the list once.
  {
    std::vector<Entry> fresh;
    {
      ReaderLock lock(sorted_mu_);
      if (sorted_.empty()) {
        fresh.swap(batch);
      } else if (batch.size() < sorted_.size() / 32) {
        for (const Entry& e : batch) {
          if (!std::binary_search(sorted_.begin(), sorted_.end(), e, key_less)) fresh.push_back(e);
        }
      } else {
        std::set_difference(batch.begin(), batch.end(), sorted_.begin(), sorted_.end(),
                            std::back_inserter(fresh), key_less);
      }
    }
    batch.swap(fresh);
  }
  if (!batch.empty()) {
    WriterLock lock(sorted_mu_);
    if (sorted_.empty()) {
      sorted_ = std::move(batch);
    } else {
      // `batch` holds no key of `sorted_`, so a plain merge keeps the list duplicate-free.
      std::vector<Entry> merged(sorted_.size() + batch.size());
      std::merge(sorted_.begin(), sorted_.end(), batch.begin(), batch.end(), merged.begin(),
                 key_less);
      sorted_ = std::move(merged);
    }
  }
  needs_compaction_.store(false);
  compacting_.store(false);
}

void DeferredSortedIndex::fold_pending() {
  if (needs_compaction_.load() || pending_count_.load() != 0 || compacting_.load()) compact();
}

std::vector<DeferredSortedIndex::Entry>::const_iterator DeferredSortedIndex::lower_bound_locked(
    std::string_view start) const {
  return std::lower_bound(sorted_.begin(), sorted_.end(), start,
                          [](const Entry& a, std::string_view b) { return a.key < b; });
}

std::vector<std::string> DeferredSortedIndex::range_from(std::string_view start) {
  fold_pending();
  ReaderLock lock(sorted_mu_);
  std::vector<std::string> out;
  for (auto it = lower_bound_locked(start); it != sorted_.cend(); ++it) out.emplace_back(it->key);
  return out;
}

std::vector<std::string> DeferredSortedIndex::range_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for_each_prefix(prefix, [&](std::string_view key) { out.emplace_back(key); });
  return out;
}

}  // namespace brivak::storage
