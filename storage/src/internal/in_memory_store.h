#pragma once
// InMemoryStore: the MVCC manager and a memtable without a log, for tests and benchmarks
// of the in-memory layer. Its steps are those of Database's begin, get, write, scan,
// commit and abort, minus the log records and their syncs.
// Thread safety: every member function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/brivak_error.h"
#include "storage/src/memtable.h"
#include "storage/src/mvcc_manager.h"

namespace brivak::storage {

class InMemoryStore {
 public:
  explicit InMemoryStore(uint8_t memtable_mode = 1) : memtable_(MemTableKind::from_mode(memtable_mode)) {}

  uint64_t begin(TxnMode mode = TxnMode::kSerializable) {
    const uint64_t id = next_id_.fetch_add(1);
    mvcc_.begin(id, mode);
    return id;
  }

  // The value the transaction sees; records the read (Serializable only).
  BrivakResult<std::optional<std::string>> get(uint64_t txn, std::string_view key) {
    auto snap = mvcc_.snapshot_and_mode(txn);
    if (!snap) return make_err(BrivakError::internal("Transaction not found"));
    if (snap->second == TxnMode::kSerializable) mvcc_.record_read(txn, key);
    return memtable_.read(key, txn, snap->first);
  }

  // As the durable store writes: only a write the memtable accepted enters the write set.
  BrivakStatus put(uint64_t txn, std::string_view key, std::string value) {
    BRIVAK_TRY(memtable_.write(key, std::move(value), txn));
    mvcc_.record_write(txn, key);
    return ok_status<BrivakError>();
  }

  BrivakStatus del(uint64_t txn, std::string_view key) {
    BRIVAK_TRY(memtable_.write(key, std::nullopt, txn));
    mvcc_.record_write(txn, key);
    return ok_status<BrivakError>();
  }

  BrivakResult<std::vector<KeyValue>> scan(uint64_t txn, std::string_view prefix) {
    auto snap = mvcc_.snapshot_of(txn);
    if (!snap) return make_err(BrivakError::internal("Transaction not found"));
    return memtable_.scan_prefix(prefix, txn, *snap);
  }

  // `after_ts` runs between taking the commit timestamp and stamping the versions.
  BrivakResult<uint64_t> commit(uint64_t txn,
                                const std::function<void(uint64_t)>& after_ts = {}) {
    CommitDecision d = mvcc_.prepare_commit(txn);
    if (d.kind == CommitDecision::Kind::kRefused) memtable_.discard_keys(txn, *d.write_set);
    if (!d.committed()) return make_err(MvccManager::refusal_error());
    if (after_ts) after_ts(d.commit_ts);
    memtable_.commit(txn, d.commit_ts, *d.write_set);
    mvcc_.finish_commit(d.commit_ts);
    return d.commit_ts;
  }

  void abort(uint64_t txn) {
    auto t = mvcc_.remove(txn);
    if (t) memtable_.discard_keys(txn, t->write_set);
  }

  // Ends a read-only transaction.
  void end(uint64_t txn) { mvcc_.remove(txn); }

  MvccManager& mvcc() { return mvcc_; }
  MemTableKind& memtable() { return memtable_; }

 private:
  std::atomic<uint64_t> next_id_{1};
  MvccManager mvcc_;
  MemTableKind memtable_;
};

}  // namespace brivak::storage
