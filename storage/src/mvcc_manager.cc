#include "storage/src/mvcc_manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace brivak::storage {

namespace {

constexpr size_t kWriteCapacity[3] = {0, 32, 32};
constexpr size_t kReadCapacity[3] = {0, 0, 64};

size_t mode_index(TxnMode mode) {
  const auto i = static_cast<size_t>(mode);
  return i < 3 ? i : 0;
}

}  // namespace

MvccTransaction MvccTransaction::make(uint64_t txn_id, uint64_t start_ts, TxnMode mode) {
  MvccTransaction t;
  if (const size_t n = kWriteCapacity[mode_index(mode)]; n > 0) t.write_set.reserve(n);
  if (const size_t n = kReadCapacity[mode_index(mode)]; n > 0) t.read_set.reserve(n);
  t.txn_id = txn_id;
  t.start_ts = start_ts;
  t.mode = mode;
  return t;
}

uint64_t MvccManager::begin(uint64_t txn_id, TxnMode mode) {
  MvccTransaction fresh = MvccTransaction::make(txn_id, 0, mode);
  uint64_t start_ts = 0;
  // W is read under the shard's write lock: update_min_active_ts reads W before it locks
  // the shard, so either it sees this transaction or this snapshot is above what it read.
  active_txns_.upsert(txn_id, [&](MvccTransaction& slot) {
    start_ts = watermark() + 1;
    fresh.start_ts = start_ts;
    slot = std::move(fresh);
  });
  // A snapshot W + 1 is never below a computed oldest snapshot (each was computed from an
  // earlier W), so a read-only begin skips the walk over every shard; see remove().
  if (mode != TxnMode::kReadOnly) update_min_active_ts();
  return start_ts;
}

MvccTransaction MvccManager::begin_with_mode(uint64_t txn_id, TxnMode mode) {
  const uint64_t start_ts = begin(txn_id, mode);
  auto copy = get(txn_id);
  if (copy) return std::move(*copy);
  // Ended by another thread already; return what was registered.
  return MvccTransaction::make(txn_id, start_ts, mode);
}

void MvccManager::record_write(uint64_t txn_id, std::string_view key) {
  active_txns_.with_write(txn_id, [&](MvccTransaction* t) {
    if (t == nullptr) return;
    if (key_set_insert(t->write_set, key)) t->write_filter.insert(key);
  });
}

void MvccManager::record_read(uint64_t txn_id, std::string_view key) {
  active_txns_.with_write(txn_id, [&](MvccTransaction* t) {
    if (t == nullptr || t->mode != TxnMode::kSerializable) return;
    if (t->read_set.size() >= kMaxRecordedReads) return;
    if (key_set_insert(t->read_set, key)) t->read_filter.insert(key);
  });
}

std::optional<uint64_t> MvccManager::snapshot_of(uint64_t txn_id) const {
  return active_txns_.with_read(txn_id, [](const MvccTransaction* t) -> std::optional<uint64_t> {
    if (t == nullptr) return std::nullopt;
    return t->start_ts;
  });
}

std::optional<std::pair<uint64_t, TxnMode>> MvccManager::snapshot_and_mode(uint64_t txn_id) const {
  return active_txns_.with_read(
      txn_id, [](const MvccTransaction* t) -> std::optional<std::pair<uint64_t, TxnMode>> {
        if (t == nullptr) return std::nullopt;
        return std::make_pair(t->start_ts, t->mode);
      });
}

std::optional<MvccTransaction> MvccManager::get(uint64_t txn_id) const {
  return active_txns_.get(txn_id);
}

bool MvccManager::validate_ssi(const MvccTransaction& txn) const {
  MutexLock lock(commit_mu_);
  bool out_conflict = false;
  return validate_locked(txn, &out_conflict);
}

namespace {

bool sets_intersect(const KeySet& a, const KeySet& b) {
  const KeySet& small = a.size() <= b.size() ? a : b;
  const KeySet& large = a.size() <= b.size() ? b : a;
  for (const InlineKey& k : small) {
    if (large.find(k.view()) != large.end()) return true;
  }
  return false;
}

// The first key of `keys` that `filter` may hold and `set` holds.
bool any_key_in(const KeySet& keys, const SsiBloomFilter& filter, const KeySet& set) {
  if (set.empty()) return false;
  for (const InlineKey& k : keys) {
    if (filter.may_contain(k.view()) && set.find(k.view()) != set.end()) return true;
  }
  return false;
}

}  // namespace

bool MvccManager::validate_locked(const MvccTransaction& t, bool* out_conflict) const {
  *out_conflict = false;
  if (committed_.empty()) return true;
  // Records are in commit-timestamp order: start at the first one committed at or after
  // T's snapshot (those below it were visible to T and take no part).
  auto first = std::lower_bound(
      committed_.begin(), committed_.end(), t.start_ts,
      [](const CommittedTxnRecord& c, uint64_t ts) { return c.commit_ts < ts; });
  bool in_conflict = false;
  for (auto it = first; it != committed_.end(); ++it) {
    const CommittedTxnRecord& c = *it;
    // Quick pass: filters only.
    const bool maybe_ww = t.write_filter.intersects(c.write_filter);
    const bool maybe_out = c.write_filter.intersects(t.read_filter);
    const bool maybe_in = t.write_filter.intersects(c.read_filter);
    if (!maybe_ww && !maybe_out && !maybe_in) continue;
    // (a) a lost update: C wrote a key T writes, and committed first.
    if (maybe_ww && sets_intersect(t.write_set, *c.write_set)) return false;
    // T read a key that C wrote: an anti-dependency from T to C.
    if (maybe_out && any_key_in(t.read_set, c.write_filter, *c.write_set)) {
      // (c) C itself read a key an earlier concurrent committer wrote: T -> C -> earlier.
      if (c.had_out_conflict) return false;
      *out_conflict = true;
    }
    // C read a key that T writes: an anti-dependency from C to T.
    if (maybe_in && !in_conflict && any_key_in(c.read_set, t.write_filter, t.write_set)) {
      in_conflict = true;
    }
    // (b) T in the middle of two anti-dependencies.
    if (*out_conflict && in_conflict) return false;
  }
  return true;
}

CommitDecision MvccManager::prepare_commit(uint64_t txn_id) {
  CommitDecision d;
  MutexLock lock(commit_mu_);
  // Removing T first takes its state without a deep copy; under the commit mutex no other
  // commit can look for it in between.
  std::optional<MvccTransaction> t = active_txns_.erase(txn_id);
  if (!t) {
    d.kind = CommitDecision::Kind::kNotFound;
    return d;
  }
  const bool serializable = t->mode == TxnMode::kSerializable;
  bool out_conflict = false;
  if (serializable && !validate_locked(*t, &out_conflict)) {
    update_min_active_ts();
    d.kind = CommitDecision::Kind::kRefused;
    d.write_set = std::make_shared<const KeySet>(std::move(t->write_set));
    return d;
  }
  const uint64_t ts = next_commit_ts_.fetch_add(1);
  d.write_set = std::make_shared<const KeySet>(std::move(t->write_set));
  if (serializable && (!t->read_set.empty() || !d.write_set->empty())) {
    CommittedTxnRecord rec;
    rec.txn_id = txn_id;
    rec.commit_ts = ts;
    rec.read_filter = std::move(t->read_filter);
    rec.write_filter = t->write_filter;
    rec.read_set = std::move(t->read_set);
    rec.write_set = d.write_set;
    rec.had_out_conflict = out_conflict;
    retained_keys_ += rec.read_set.size() + rec.write_set->size();
    committed_.push_back(std::move(rec));
    if (committed_.size() > 2 * kCommittedRetention || retained_keys_ >= prune_at_keys_) prune_locked();
  }
  update_min_active_ts();
  d.kind = CommitDecision::Kind::kCommitted;
  d.commit_ts = ts;
  return d;
}

void MvccManager::prune_locked() {
  update_min_active_ts();
  const uint64_t min_active = min_active_ts_.load();
  while (!committed_.empty() && committed_.front().commit_ts < min_active) {
    const CommittedTxnRecord& front = committed_.front();
    retained_keys_ -= front.read_set.size() + front.write_set->size();
    committed_.pop_front();
  }
  // A prune that an old snapshot holds back is not retried at every commit.
  prune_at_keys_ = retained_keys_ + kRetainedKeys;
}

uint64_t MvccManager::take_commit_ts() {
  MutexLock lock(commit_mu_);
  return next_commit_ts_.fetch_add(1);
}

void MvccManager::finish_commit(uint64_t commit_ts) { finish_ts(commit_ts, /*wait=*/true); }

void MvccManager::abandon_commit(uint64_t commit_ts) { finish_ts(commit_ts, /*wait=*/false); }

void MvccManager::finish_ts(uint64_t ts, bool wait) {
  std::unique_lock<std::mutex> lock(watermark_mu_.native());
  uint64_t w = watermark_.load(std::memory_order_relaxed);
  if (ts == w + 1) {
    ++w;
    for (auto it = finished_above_.begin(); it != finished_above_.end() && *it == w + 1;) {
      ++w;
      it = finished_above_.erase(it);
    }
    // Release: a snapshot taken at W + 1 sees every stamp made before this store.
    watermark_.store(w, std::memory_order_release);
    if (watermark_waiters_ > 0) watermark_cv_.notify_all();
  } else if (ts > w) {
    finished_above_.insert(ts);
  }
  if (!wait) return;
  while (watermark_.load(std::memory_order_relaxed) < ts) {
    ++watermark_waiters_;
    watermark_cv_.wait(lock);
    --watermark_waiters_;
  }
}

std::optional<MvccTransaction> MvccManager::remove(uint64_t txn_id) {
  auto t = active_txns_.erase(txn_id);
  // The end of a read-only transaction only leaves min_active_ts lower than it could be,
  // which keeps records longer and is safe; the next other change or prune recomputes it.
  if (!t || t->mode != TxnMode::kReadOnly) update_min_active_ts();
  return t;
}

void MvccManager::update_min_active_ts() {
  // W first, then the shards: see begin().
  uint64_t m = watermark() + 1;
  active_txns_.for_each([&](const uint64_t&, const MvccTransaction& t) {
    m = std::min(m, t.start_ts);
  });
  min_active_ts_.exchange(m);
}

size_t MvccManager::committed_count() const {
  MutexLock lock(commit_mu_);
  return committed_.size();
}

bool MvccManager::has_committed_record(uint64_t txn_id) const {
  MutexLock lock(commit_mu_);
  return std::any_of(committed_.begin(), committed_.end(),
                     [&](const CommittedTxnRecord& c) { return c.txn_id == txn_id; });
}

}  // namespace brivak::storage
