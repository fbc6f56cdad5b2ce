#pragma once
// MvccManager: the transaction bookkeeping of the persistent store: commit
// timestamps, the registry of active transactions with their snapshots and the keys they
// read and wrote, the records of committed serializable transactions, and the
// serializable-snapshot-isolation check a serializable transaction passes to commit.
// It stores no data: versions live in the memtable (memtable.h), durability is the log's.
//
// Timestamps: commit timestamps are 1, 2, 3, ... taken in commit order; 0 marks an
// uncommitted version. A transaction sees the versions committed below its `start_ts`
// plus its own uncommitted writes.
//
// Invariants kept here (beyond the Part, see storage/README.md):
// - Commits do not overlap: copying T, validation, taking the timestamp, T's removal and
//   its committed record happen under one commit mutex.
// - Stable snapshots: the watermark W is the largest timestamp through which every
//   commit is stamped (`finish_commit`) or abandoned (`abandon_commit`). A transaction
//   begins with start_ts = W + 1, and `finish_commit` returns only once W has reached its
//   timestamp, so a transaction begun after a commit returned sees it and no snapshot
//   ever sees half of a commit. With none active the oldest snapshot is W + 1.
// - Begin reads W while it holds the write lock of its shard of the active map, and
//   `update_min_active_ts` reads W before it walks the shards, so a computed oldest
//   snapshot never exceeds the snapshot of a transaction it did not see: no prune drops
//   a record some transaction needs.
// - Serializable means serializable: among the committed records C with
//   C.commit_ts >= T.start_ts, T is refused when (a) C wrote a key T writes, (b) T read a
//   key some C wrote and some C read a key T writes, or (c) T read a key written by a C
//   whose own validation found such an out-conflict. Every committed serializable
//   transaction that read or wrote leaves a record. ReadOnly and Snapshot transactions,
//   range scans (they record no reads) and reads past the 10,000th key are outside it.
//
// Thread safety: every member function may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/src/brivak_error.h"
#include "core/src/mutex.h"
#include "core/src/sharded_map.h"
#include "storage/src/key_set.h"
#include "storage/src/ssi_bloom_filter.h"

namespace brivak::storage {

// The mode byte of a transaction; the value indexes the initial set capacities.
// Persisted nowhere, but named by the SQL layer; never renumber.
enum class TxnMode : uint8_t {
  kReadOnly = 0,      // reads a snapshot; nothing recorded
  kSnapshot = 1,      // writes recorded, reads not; never validated
  kSerializable = 2,  // writes and reads recorded; validated at commit
};

// Reads recorded per transaction at most; later reads of new keys are not tracked.
inline constexpr size_t kMaxRecordedReads = 10'000;
// Pruning of the committed records starts above 2 x this many.
inline constexpr size_t kCommittedRetention = 1000;
// Pruning also runs once the records hold this many more keys (read and written) than
// after the last prune, so a few large transactions (a bulk load) do not keep their key
// sets alive for 2,000 commits. It drops the same records as any prune: only those no
// active or future transaction validates against.
inline constexpr size_t kRetainedKeys = 16'384;

inline constexpr char kSsiRefusalText[] =
    "transaction aborted: SSI validation failed (serialization conflict) or transaction not found";

struct MvccTransaction {
  SsiBloomFilter write_filter;
  SsiBloomFilter read_filter;
  KeySet write_set;
  KeySet read_set;
  uint64_t txn_id = 0;
  uint64_t start_ts = 0;
  TxnMode mode = TxnMode::kReadOnly;

  // An empty transaction with the mode's set capacities (write 0/32/32, read 0/0/64).
  static MvccTransaction make(uint64_t txn_id, uint64_t start_ts, TxnMode mode);
};

struct CommittedTxnRecord {
  uint64_t txn_id = 0;
  uint64_t commit_ts = 0;
  SsiBloomFilter read_filter;
  SsiBloomFilter write_filter;
  KeySet read_set;
  // Shared with the commit's CommitDecision: the keys are held once, not copied per commit.
  std::shared_ptr<const KeySet> write_set;
  // The transaction's own validation found a committed transaction that wrote a key it
  // read (an anti-dependency out of it): rule (c).
  bool had_out_conflict = false;
};

// The outcome of the manager's side of a commit.
struct CommitDecision {
  enum class Kind : uint8_t { kCommitted, kRefused, kNotFound };
  Kind kind = Kind::kNotFound;
  // kCommitted: the timestamp taken. The caller stamps the memtable with it and then
  // calls finish_commit, or abandon_commit when it gives the commit up.
  uint64_t commit_ts = 0;
  // kCommitted, kRefused: every key T wrote (for stamping, or for discarding); never null
  // then. Read-only: a committed record may share it.
  std::shared_ptr<const KeySet> write_set;

  bool committed() const { return kind == Kind::kCommitted; }
};

class MvccManager {
 public:
  MvccManager() = default;
  MvccManager(const MvccManager&) = delete;
  MvccManager& operator=(const MvccManager&) = delete;

  // BrivakError Validation with kSsiRefusalText: a refused commit, or one of a
  // transaction that is not (or no longer) active.
  static BrivakError refusal_error() { return BrivakError::validation(kSsiRefusalText); }

  // Registers transaction `txn_id` with snapshot W + 1 and returns a (deep) copy of it.
  // An active transaction with the same id is replaced.
  MvccTransaction begin_with_mode(uint64_t txn_id, TxnMode mode);
  // Like begin_with_mode without building the copy; returns the snapshot.
  uint64_t begin(uint64_t txn_id, TxnMode mode);

  // Adds `key` to the write set and write filter of an active transaction; nothing for an
  // id that is not active.
  void record_write(uint64_t txn_id, std::string_view key);
  // Adds `key` to the read set and read filter of an active Serializable transaction
  // while it holds fewer than kMaxRecordedReads keys; nothing otherwise.
  void record_read(uint64_t txn_id, std::string_view key);
  // The snapshot (start_ts) of an active transaction, or nullopt.
  std::optional<uint64_t> snapshot_of(uint64_t txn_id) const;
  // The snapshot and mode of an active transaction, or nullopt.
  std::optional<std::pair<uint64_t, TxnMode>> snapshot_and_mode(uint64_t txn_id) const;
  // A copy of an active transaction, or nullopt.
  std::optional<MvccTransaction> get(uint64_t txn_id) const;

  // Whether T may commit against the committed records (rules (a), (b), (c) above).
  // Reads the records, changes nothing. Callers other than prepare_commit must not race
  // with commits if they want a stable answer.
  bool validate_ssi(const MvccTransaction& txn) const;

  // The manager's side of a commit, under the commit mutex: copy T, validate it
  // (Serializable only), take the commit timestamp, remove T from the active map, keep
  // its record, prune, update the oldest snapshot. A refused T is removed too; a missing
  // T gives kNotFound.
  CommitDecision prepare_commit(uint64_t txn_id);
  // Marks `commit_ts` stamped into the memtable and waits until the watermark has
  // reached it, so every snapshot taken afterwards sees this commit.
  void finish_commit(uint64_t commit_ts);
  // Gives up a taken timestamp (the commit failed after taking it): the watermark may
  // pass it. Does not wait.
  void abandon_commit(uint64_t commit_ts);
  // Takes a timestamp without any transaction (recovery's one replay commit); finish it
  // with finish_commit.
  uint64_t take_commit_ts();

  // Removes an active transaction (abort, end of a read-only transaction) and recomputes
  // the oldest snapshot. Returns the removed transaction, if it was active.
  std::optional<MvccTransaction> remove(uint64_t txn_id);

  // Recomputes min_active_ts: the smallest start_ts of the active transactions, or W + 1
  // with none active. Runs after every begin and removal except those of ReadOnly
  // transactions (which cannot make the stored value unsafe), after every commit, and
  // before every prune.
  void update_min_active_ts();

  uint64_t next_commit_ts() const { return next_commit_ts_.load(); }
  uint64_t min_active_ts() const { return min_active_ts_.load(); }
  // W: every timestamp up to it is stamped or abandoned.
  uint64_t watermark() const { return watermark_.load(std::memory_order_acquire); }
  size_t active_count() const { return active_txns_.size(); }
  size_t committed_count() const;
  bool has_committed_record(uint64_t txn_id) const;

 private:
  // Validation against the records; sets *out_conflict when T read a key a concurrent
  // committed transaction wrote.
  bool validate_locked(const MvccTransaction& txn, bool* out_conflict) const
      BRIVAK_REQUIRES(commit_mu_);
  void prune_locked() BRIVAK_REQUIRES(commit_mu_);
  // Marks `ts` finished and advances the watermark over finished timestamps.
  void finish_ts(uint64_t ts, bool wait);

  ShardedMap<uint64_t, MvccTransaction> active_txns_;
  std::atomic<uint64_t> next_commit_ts_{1};
  std::atomic<uint64_t> min_active_ts_{0};
  std::atomic<uint64_t> watermark_{0};

  // Commits do not overlap. The committed records are kept in commit order (a deque
  // rather than the Part's sharded map: only this mutex touches them), so validation visits
  // exactly the records committed at or after T's snapshot, and pruning pops the front.
  mutable Mutex commit_mu_;
  std::deque<CommittedTxnRecord> committed_ BRIVAK_GUARDED_BY(commit_mu_);
  // The keys of committed_'s read and write sets, and the count at which a prune is due.
  size_t retained_keys_ BRIVAK_GUARDED_BY(commit_mu_) = 0;
  size_t prune_at_keys_ BRIVAK_GUARDED_BY(commit_mu_) = kRetainedKeys;

  Mutex watermark_mu_;
  std::condition_variable watermark_cv_;
  std::set<uint64_t> finished_above_ BRIVAK_GUARDED_BY(watermark_mu_);
  size_t watermark_waiters_ BRIVAK_GUARDED_BY(watermark_mu_) = 0;
};

}  // namespace brivak::storage
