#pragma once
// Database: the facade of the persistent store (Parts 6.109, 6.110), as far as
// transactions go. It owns the DurableStorage of one data directory and adds begin,
// point reads, prefix scans, commit (through group commit or the inline sync policy) and
// abort, plus the orderly close. Tables and packed rows build on this API.
//
// Transactions:
//   begin_write -> get / put / del / scan_unchecked ... -> commit or abort   (serializable)
//   begin_read_only_fast -> get / scan_unchecked ... -> end_read_only        (read-only)
// A transaction reads one snapshot: everything committed before it began (every commit
// that returned before begin is visible) plus its own writes. The first writer of a key
// holds it until it ends ("Internal error: Write-write conflict detected"); a commit that
// would break serializability is refused with "Validation error: transaction aborted: SSI
// validation failed (serialization conflict) or transaction not found", after which the
// transaction is gone and its writes discarded. Read-only transactions and scans are not
// validated (storage/README.md).
//
// Durability: with group commit (start-up's setting) commit returns after a sync that
// covers the transaction's Commit record. Without it, sync_mode 2 syncs every commit;
// modes 0 and 1 acknowledge commits before they are on disk (1 syncs every few commits).
// A failed write or sync is sticky: that commit and every later one fail, and the log is
// cut back to its last synced length, so a commit reported failed does not come back.
//
// Close: dropping the last handle syncs the log (failure ignored), writes
// `.clean_shutdown` = "ok", then releases the store, whose shutdown syncs again and writes
// "clean"; the directory lock goes last.
//
// Thread safety: every operation may run on any thread, for any transaction; one
// transaction is used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/brivak_error.h"
#include "storage/src/durable_storage.h"
#include "storage/src/memtable.h"

namespace brivak::storage {

// The options of open, in the Part's field order; start-up's values are the defaults.
struct DatabaseConfig {
  uint64_t reserved_1 = 1;          // read by no operation
  uint64_t reserved_2 = 1000;       // read by no operation
  uint64_t reserved_3 = 10000;      // read by no operation
  uint64_t reserved_4 = 5000;       // read by no operation
  uint64_t reserved_5 = 67'108'864; // read by no operation
  // 1 or 2: hash memtable with the ordered key index; anything else: arena memtable.
  uint8_t memtable_mode = 1;
  // Without group commit: 0 never sync at commit, 1 adaptive, >= 2 every commit.
  uint8_t sync_mode = 1;
  // Non-zero: commits go through the group-commit queue.
  uint8_t group_commit = 1;
  uint8_t reserved_9 = 1;   // read by no operation
  uint8_t reserved_10 = 0;  // read by no operation
  uint8_t reserved_11 = 1;  // read by no operation
};

// Group-commit parameters the open installs (min 1, max 1000, wait 10 ms, alpha 0.1,
// target 10, rate 100/s, latency 5 ms).
GroupCommitParams default_group_commit_params();

class Database {
 public:
  // Opens the store at `path` and replays its log. Errors: the durable storage's open
  // errors (IO, Lock, Encryption, DataCorruption, ...) and replay errors; nothing is left
  // open after a failure.
  static BrivakResult<std::shared_ptr<Database>> open_with_config_and_encryption(
      const std::string& path, const DatabaseConfig& config, StorageEncryption encryption,
      FileSystem& fs = FileSystem::posix());

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A serializable write transaction (Begin record buffered). Errors: the log's.
  BrivakResult<uint64_t> begin_write();
  // A read-only transaction: (id, id). No log record; cannot fail.
  std::pair<uint64_t, uint64_t> begin_read_only_fast();
  // Ends a read-only transaction.
  void end_read_only(uint64_t txn_id);

  // The value the transaction sees under `key`, or nullopt. A serializable transaction
  // records the read. Error: Internal "Transaction not found".
  BrivakResult<std::optional<std::string>> get(uint64_t txn_id, std::string_view key);
  // Writes (an empty value is a deletion) and deletes of a write transaction; errors as
  // DurableStorage::write_refs.
  BrivakStatus put(uint64_t txn_id, std::string_view key, std::string_view value);
  BrivakStatus del(uint64_t txn_id, std::string_view key);
  // Every visible entry whose key begins with `prefix` (in byte order with the ordered
  // index, else in map order). Records nothing. Error: Internal "Transaction not found".
  BrivakResult<std::vector<KeyValue>> scan_unchecked(uint64_t txn_id, std::string_view prefix);

  // Commits: the buffered Write records into the log, validation and the commit
  // timestamp, the Commit record synced (group) or by the inline policy, then the
  // versions stamped. Returns the commit timestamp. Errors: the refusal (Validation); the
  // log's append errors (IO, ...); a failed group flush as Internal around the flush's
  // text ("Internal error: IO error: ..."); inline append/write/sync failures (IO). A
  // commit that fails after taking its timestamp has discarded the transaction's
  // versions and deregistered it.
  BrivakResult<uint64_t> commit(uint64_t txn_id);
  // Aborts a write transaction (DurableStorage::abort).
  BrivakStatus abort(uint64_t txn_id);

  const std::string& data_dir() const { return data_dir_; }
  const DatabaseConfig& config() const { return config_; }
  DurableStorage& storage() { return *storage_; }
  const RecoveryStats& recovery_stats() const { return recovery_; }

  struct Stats {
    std::atomic<uint64_t> txns_begun{0}, commits{0}, aborts{0}, scans{0}, bytes_written{0},
        bytes_read{0};
  };
  Stats& stats() { return stats_; }

 private:
  Database(std::string path, const DatabaseConfig& config, std::shared_ptr<DurableStorage> storage);
  // The Commit record without a group-commit queue, by the sync policy.
  BrivakStatus commit_inline(uint64_t txn_id);
  void close();

  const std::string data_dir_;
  const DatabaseConfig config_;
  std::shared_ptr<DurableStorage> storage_;
  RecoveryStats recovery_;
  Stats stats_;
};

}  // namespace brivak::storage
