#pragma once
// DurableStorage: the transactional byte-key store of one data directory. It
// takes the directory's lock, opens the keyring and `wal.log`, and holds the MVCC manager,
// the memtable and one write buffer per open transaction. The memtable lives in memory
// only: every open replays the whole log (`recover`). Commits and reads are the
// Database's (database.h), over the accessors below.
//
// Open, in order: create the directory (new directories are synced into their parents),
// take `.lock`, load or create the keyring, open `wal.log` and restore its counters
// (TxnWal::recover_state reads it up to its first unreadable record and moves the rest to
// a side file), check
// `wal.manifest` when present, build the manager and memtable, consume `.clean_shutdown`
// (never trusted: every open replays).
//
// Writes: only an active transaction that is not read-only writes. The memtable takes the
// version first (the first writer wins); only an accepted write enters the manager's
// write set and then, as a Write record, the transaction's buffer, so a refused write
// leaves nothing in the log and poisons no other transaction's commit. A put of an empty value is a deletion at once (the log
// records a deletion as an empty value, and replay reads it back as one).
//
// Destruction runs `shutdown` (failure ignored), releases everything, and releases the
// directory lock last.
//
// Thread safety: begin_transaction, write_refs, delete_key and abort may run on many
// threads at once; recover runs during open, before the store is shared.

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/brivak_error.h"
#include "core/src/sharded_map.h"
#include "storage/src/crypto.h"
#include "storage/src/database_lock.h"
#include "storage/src/file_system.h"
#include "storage/src/group_commit.h"
#include "storage/src/memtable.h"
#include "storage/src/mvcc_manager.h"
#include "storage/src/txn_wal.h"

namespace brivak::storage {

inline constexpr char kCleanShutdownFile[] = ".clean_shutdown";
inline constexpr size_t kTxnBufferCapacity = 32 * 1024;

// The at-rest key setting handed to open. The key is wiped when the setting is destroyed
// (SecretKey wipes itself); open takes it by value, so it is wiped when open returns.
struct StorageEncryption {
  std::string kek_source_id = "none";
  std::optional<SecretKey> kek;

  static StorageEncryption disabled() { return StorageEncryption{}; }
  static StorageEncryption with_key(std::string source_id, const SecretKey& key) {
    StorageEncryption e;
    e.kek_source_id = std::move(source_id);
    e.kek = key;
    return e;
  }
};

struct RecoveryStats {
  uint64_t replayed_txns = 0;    // transactions whose Commit record was found
  uint64_t replayed_writes = 0;  // writes applied to the memtable
  uint64_t commit_ts = 0;        // the one timestamp they became visible under
};

// Commit's inline sync policy state; used only when no group commit is
// installed.
struct CommitSyncState {
  std::atomic<uint64_t> sync_mode{1};  // 0 never, 1 adaptive, >= 2 every commit
  std::atomic<uint64_t> pending_syncs{0};
  std::atomic<uint64_t> arrival_rate{1'000'000};  // commits per second x 1000
  std::atomic<uint64_t> last_arrival_us{0};
  std::atomic<uint64_t> sync_latency_us{5000};
  // The clock of the policy's estimates, in microseconds: arrivals and sync latency. Empty:
  // the wall clock for arrivals, the steady clock for latency. Set before the first commit.
  std::function<uint64_t()> clock_us;
};

class DurableStorage {
 public:
  // Opens or creates the store in `path`. `arena` and `index` choose the memtable
  // (MemTableKind). Errors: IO (directory, files), Lock (the directory is held), the
  // keyring's Encryption errors, the log's DataCorruption/Encryption, the manifest's.
  static BrivakResult<std::unique_ptr<DurableStorage>> open_with_encryption(
      const std::string& path, bool arena, bool index, StorageEncryption encryption,
      FileSystem& fs = FileSystem::posix());

  // Removes `.clean_shutdown` when present (IO on failure) and answers true: the marker
  // is consumed, never trusted.
  static BrivakResult<bool> check_recovery_needed(const std::string& path,
                                                  FileSystem& fs = FileSystem::posix());

  ~DurableStorage();
  DurableStorage(const DurableStorage&) = delete;
  DurableStorage& operator=(const DurableStorage&) = delete;

  // A new serializable transaction: its id from the log's counter, a Begin record in the
  // log's buffer (no sync). A failed append returns its error; the id is used up.
  BrivakResult<uint64_t> begin_transaction();
  // Writes `value` under `key` for transaction `txn_id` (an empty value is a deletion).
  // The key enters the transaction's write set only once the memtable accepted it.
  // Errors, each leaving the store unchanged: InvalidArgument for a record too large to
  // read back, "Transaction {} is not active: it was never begun or has already ended"
  // and "Transaction {} is read-only: it cannot write or commit"; the log's sticky
  // failure; Internal "Write-write conflict detected" when another transaction holds the
  // key.
  BrivakStatus write_refs(uint64_t txn_id, std::string_view key, std::string_view value);
  // Deletes `key` for transaction `txn_id` (a tombstone; logged as an empty value).
  BrivakStatus delete_key(uint64_t txn_id, std::string_view key);
  // Ends a transaction without committing: drops its buffer, appends an Abort record when
  // it had written, discards its uncommitted versions and deregisters it. Discarding and
  // deregistering happen even when the Abort record cannot be appended; that error is
  // then returned.
  BrivakStatus abort(uint64_t txn_id);

  // Replays every committed transaction of the log into the memtable under one commit
  // timestamp (a later Commit record wins). Any read failure is an error (the unreadable rest
  // was cut at open). Returns zeros when no replay is due.
  BrivakResult<RecoveryStats> recover();
  // Syncs the log and writes `.clean_shutdown` = "clean".
  BrivakStatus shutdown();

  // ---- Used by the Database's commit path ----
  const std::string& path() const { return path_; }
  TxnWal& wal() { return *wal_; }
  const std::shared_ptr<TxnWal>& wal_handle() const { return wal_; }
  MvccManager& mvcc() { return *mvcc_; }
  MemTableKind& memtable() { return *memtable_; }
  FileSystem& fs() { return fs_; }
  // Takes the transaction's write buffer out of the map (null when it wrote nothing).
  std::unique_ptr<TxnWalBuffer> take_buffer(uint64_t txn_id);
  // Hands back a buffer taken by take_buffer once its records are in the log (or given
  // up), so a later transaction writes into its memory instead of growing a fresh one.
  // Up to kSpareBuffers of at most kSpareBufferBytes are kept; others are freed.
  void recycle_buffer(std::unique_ptr<TxnWalBuffer> buf);
  static constexpr size_t kSpareBuffers = 16;
  static constexpr size_t kSpareBufferBytes = 4 * 1024 * 1024;
  // Installs (replaces) the group-commit queue; call before the store is shared.
  void install_group_commit(std::shared_ptr<EventDrivenGroupCommit> gc) { group_commit_ = std::move(gc); }
  EventDrivenGroupCommit* group_commit() const { return group_commit_.get(); }
  CommitSyncState& sync_state() { return sync_; }
  bool needs_recovery() const { return needs_recovery_.load(); }
  // Success when `txn_id` is an active transaction that may write (not ReadOnly); else
  // the not-active or read-only InvalidArgument error.
  BrivakStatus check_writable(uint64_t txn_id) const;

 private:
  DurableStorage(std::string path, FileSystem& fs, DatabaseLock lock);
  BrivakStatus write(uint64_t txn_id, std::string_view key, std::optional<std::string_view> value);

  // Declared first, destroyed last: the directory stays locked until the log is synced
  // and the marker written.
  std::optional<DatabaseLock> lock_;
  const std::string path_;
  FileSystem& fs_;
  std::shared_ptr<TxnWal> wal_;
  std::unique_ptr<MvccManager> mvcc_;
  std::unique_ptr<MemTableKind> memtable_;
  ShardedMap<uint64_t, std::unique_ptr<TxnWalBuffer>> txn_buffers_;
  // Taken after a txn_buffers_ shard lock, never before one.
  Mutex spare_mu_;
  std::vector<std::unique_ptr<TxnWalBuffer>> spare_buffers_ BRIVAK_GUARDED_BY(spare_mu_);
  std::shared_ptr<EventDrivenGroupCommit> group_commit_;
  std::atomic<bool> needs_recovery_{false};
  CommitSyncState sync_;
};

// InvalidArgument "Transaction {} is not active: it was never begun or has already ended".
BrivakError inactive_transaction_error(uint64_t txn_id);
// InvalidArgument "Transaction {} is read-only: it cannot write or commit".
BrivakError read_only_transaction_error(uint64_t txn_id);

// The flush callback of a group commit over `wal`: a Commit record per id, then one
// sync (TxnWal::sync_shared, so concurrent leaders share fsyncs). Returns the failure's display text.
GroupFlushFn make_wal_flush_fn(std::shared_ptr<TxnWal> wal);

}  // namespace brivak::storage
