#include "storage/src/deferred_sorted_index.h"

#include <algorithm>
#include <utility>

namespace brivak::storage {

// std::string compares through char_traits<char>, which orders bytes as unsigned char
// (like memcmp), and a prefix sorts before its extensions: the Part's byte order.

DeferredSortedIndex::DeferredSortedIndex() {
  WriterLock lock(pending_mu_);
  pending_.reserve(kInitialPendingCapacity);
}

void DeferredSortedIndex::insert(std::string key) {
  WriterLock lock(pending_mu_);
  pending_.push_back(std::move(key));
  pending_count_.store(pending_.size());
  if (pending_.size() >= kCompactionThreshold) needs_compaction_.store(true);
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
  std::vector<std::string> batch;
  {
    WriterLock lock(pending_mu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
    compacting_.store(true);
    pending_count_.store(0);
  }
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());

  // Only compactions (holding compact_mu_) change `sorted_`, so it can be read here
  // without its lock. Keys already merged are dropped, and a batch of known keys (the
  // common case of rewrites) leaves the sorted list untouched.
  {
    std::vector<std::string> fresh;
    {
      ReaderLock lock(sorted_mu_);
      for (std::string& k : batch) {
        if (!std::binary_search(sorted_.begin(), sorted_.end(), k)) fresh.push_back(std::move(k));
      }
    }
    batch.swap(fresh);
  }
  if (!batch.empty()) {
    WriterLock lock(sorted_mu_);
    if (sorted_.empty()) {
      sorted_ = std::move(batch);
    } else {
      std::vector<std::string> merged;
      merged.reserve(sorted_.size() + batch.size());
      auto a = sorted_.begin();
      auto b = batch.begin();
      while (a != sorted_.end() && b != batch.end()) {
        if (*a < *b) {
          merged.push_back(std::move(*a++));
        } else if (*b < *a) {
          merged.push_back(std::move(*b++));
        } else {
          merged.push_back(std::move(*a++));
          ++b;
        }
      }
      std::move(a, sorted_.end(), std::back_inserter(merged));
      std::move(b, batch.end(), std::back_inserter(merged));
      sorted_ = std::move(merged);
    }
  }
  needs_compaction_.store(false);
  compacting_.store(false);
}

void DeferredSortedIndex::fold_pending() {
  if (needs_compaction_.load() || pending_count_.load() != 0 || compacting_.load()) compact();
}

std::vector<std::string>::const_iterator DeferredSortedIndex::lower_bound_locked(
    std::string_view start) const {
  return std::lower_bound(sorted_.begin(), sorted_.end(), start,
                          [](const std::string& a, std::string_view b) { return a < b; });
}

std::vector<std::string> DeferredSortedIndex::range_from(std::string_view start) {
  fold_pending();
  ReaderLock lock(sorted_mu_);
  return std::vector<std::string>(lower_bound_locked(start), sorted_.cend());
}

std::vector<std::string> DeferredSortedIndex::range_prefix(std::string_view prefix) {
  fold_pending();
  ReaderLock lock(sorted_mu_);
  auto it = lower_bound_locked(prefix);
  std::vector<std::string> out;
  for (; it != sorted_.end() && std::string_view(*it).starts_with(prefix); ++it) {
    out.push_back(*it);
  }
  return out;
}

}  // namespace brivak::storage
