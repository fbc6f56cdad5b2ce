#pragma once
// Database: the table facade of the persistent store. It owns the DurableStorage of one
// data directory and adds begin, point reads, prefix scans, commit (through group commit
// or the inline sync policy) and abort, the orderly close, and the table registry with
// packed rows under row keys "<table>/<id>" (packed_row.h). Queries over tables are
// query_builder.h.
//
// Tables: the registry (`tables`, `packed_schemas`) is held in memory and rebuilt at open
// from the table definitions stored in the store itself, under "/schema/<name>": every row
// key begins with a non-empty table name, so no table's rows share a key with a
// definition. Definitions are written inside the transaction that changes the table
// (`put_table_definition`, `delete_table_definition`, `define_table`), so a table and its
// rows change together. A store written before definitions were stored opens with an
// empty registry; registering a name again (CREATE TABLE) makes its rows reachable.
// Registration writes the packed schema first, then the definition, so whoever finds a
// definition also finds its packed form. Names are at most 43 bytes and tables at most
// 65,535 columns, so every row key holds the whole name and any row id.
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/brivak_error.h"
#include "core/src/mutex.h"
#include "core/src/sharded_map.h"
#include "storage/src/cdc_log.h"
#include "storage/src/durable_storage.h"
#include "storage/src/memtable.h"
#include "storage/src/packed_row.h"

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

// The type of a table column. Never renumber: the SQL layer stores these bytes.
enum class ColumnType : uint8_t {
  kInt = 0,
  kUInt = 1,
  kFloat = 2,
  kText = 3,
  kBinary = 4,
  kBool = 5,
};

// "Int", "UInt", "Float", "Text", "Binary", "Bool".
std::string_view column_type_name(ColumnType t);

struct ColumnDef {
  std::string name;
  bool nullable = true;  // false: the column carries NOT NULL
  ColumnType column_type = ColumnType::kInt;

  bool operator==(const ColumnDef&) const = default;
};

// A table definition: its name and its columns in order.
struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;

  // A deep copy (name and every column).
  TableSchema clone() const { return *this; }
  bool operator==(const TableSchema&) const = default;
};

// The key prefix of stored table definitions. Table names are non-empty, so no row key
// ("<name>/<id>") begins with '/'.
inline constexpr std::string_view kTableDefinitionPrefix = "/schema/";

// Most columns a table may have: a packed row counts its columns in 16 bits.
inline constexpr size_t kMaxTableColumns = 65'535;

// The database-wide catalog built at open ("brivak", counter 1). Kept for the layers
// above; nothing in the store reads or changes it after open.
struct Catalog {
  std::string name;
  std::map<std::string, uint64_t> tables;
  std::map<std::string, uint64_t> indexes;
  uint64_t next_id = 1;
};

// The catalog behind its reader-writer lock.
struct LockedCatalog {
  mutable SharedMutex mu;
  Catalog catalog BRIVAK_GUARDED_BY(mu);
};

struct TableIndexConfig {
  uint8_t policy = 0;
};

// Per-table index configuration, empty at open; its default policy is the memtable mode.
// Nothing registers or reads a table's configuration yet.
struct TableIndexRegistry {
  ShardedMap<std::string, TableIndexConfig> configs;
  uint64_t version = 0;
  uint8_t default_policy = 0;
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
  // The entries of scan_unchecked, in the same order, handed to `visit` by view instead of
  // copied: the views are valid only during each call, and `visit` runs under the
  // memtable's locks, so it must not call into this Database (see ScanVisitor). Records
  // nothing; counts the bytes read as scan_unchecked does. Error: Internal "Transaction not
  // found" (then `visit` is never called).
  BrivakStatus visit_unchecked(uint64_t txn_id, std::string_view prefix, const ScanVisitor& visit);

  // Every visible entry of scan_unchecked whose key begins with `prefix` (at least 2
  // bytes), keys as text: entries whose key is not valid UTF-8 are left out, the others
  // keep their order. Counts one scan. Errors: InvalidArgument "Prefix too short: {}
  // bytes (minimum {} required). Use scan_unchecked() for unrestricted scans."; Internal
  // "Transaction not found".
  BrivakResult<std::vector<KeyValue>> scan_path(uint64_t txn_id, std::string_view prefix);
  // The entries of scan_path, in the same order, handed to `visit` by view as
  // visit_unchecked does (same lifetime and locking rules). Counts one scan; errors as
  // scan_path (then `visit` is never called).
  BrivakStatus visit_path(uint64_t txn_id, std::string_view prefix, const ScanVisitor& visit);

  // ---- Tables ----

  // A copy of the table's definition, or nothing.
  std::optional<TableSchema> table(std::string_view name) const;
  // A copy of the table's packed schema, or nothing.
  std::optional<PackedTableSchema> packed_schema(std::string_view name) const;
  // Registers or redefines `schema.name` (packed schema first, then the definition); a
  // definition of the same name is replaced. Checking that a name is free is the caller's
  // business. Errors: InvalidArgument "Table name too long: {} bytes (maximum 43)",
  // "Invalid table name '{}': it must be non-empty and hold no '/'" and "Table '{}' has {}
  // columns (maximum 65535)"; nothing is registered then.
  BrivakStatus register_table(const TableSchema& schema);
  // Removes the definition and its packed schema from the registry; the rows and the
  // stored definition stay in the store. Returns whether a definition was there.
  bool remove_table(std::string_view name);
  // Writes `schema` as the stored definition of its table inside write transaction
  // `txn_id` (replacing one of the same name); the registry changes only through
  // register_table. Errors: register_table's refusals of the schema, then the write's.
  BrivakStatus put_table_definition(uint64_t txn_id, const TableSchema& schema);
  // Deletes the stored definition of `name` inside write transaction `txn_id`.
  BrivakStatus delete_table_definition(uint64_t txn_id, std::string_view name);
  // Stores `schema` in a transaction of its own, then registers it: a table that
  // survives a restart. Errors: register_table's refusals, the store's begin, write and
  // commit errors; nothing is registered then.
  BrivakStatus define_table(const TableSchema& schema);
  // The key of the stored definition of table `name`: "/schema/<name>".
  static std::string table_definition_key(std::string_view name);
  // The stored form of a definition: version byte 1, u32 name length and name, u32
  // column count, then per column u32 name length, name, nullable byte (0/1), type byte.
  static std::string encode_table_definition(const TableSchema& schema);
  // The definition of its stored form. Error: Corruption "Stored table definition
  // cannot be read: {}" for anything encode_table_definition does not write.
  static BrivakResult<TableSchema> decode_table_definition(std::string_view bytes);
  // The packed form of a definition: names and nullability copied, types mapped
  // Int->1, UInt->2, Float->3, Text->4, Binary->5, Bool->0.
  static PackedTableSchema to_packed_schema(const TableSchema& schema);
  // The key of row `row_id` of `table` ("users/42"); the one row-key function of the
  // store and the SQL layer. `table` must be at most 43 bytes.
  static RowKey row_key(std::string_view table, uint64_t row_id) { return RowKey(table, row_id); }

  // Packs `values` by the table's packed schema and writes the row under its row key in
  // write transaction `txn_id`, replacing a row of the same id. The packed schema's shard
  // read lock is held through the write, so a redefinition of the table waits for it.
  // Columns missing from `values` (or Null) are null; names the table lacks are ignored.
  // Errors, with nothing written: InvalidArgument "Table name too long: {} bytes (maximum
  // 43)", "Table '{}' not found", "Column '{}' of type {} cannot hold a value of kind {}";
  // the storage's write errors (e.g. the write-write conflict).
  BrivakStatus insert_row(uint64_t txn_id, std::string_view table, uint64_t row_id,
                          const RowValues& values);

  // The maps themselves, for readers that hold an entry's shard lock while they work
  // (ShardedMap::with_read). Change them only through register_table / remove_table.
  const ShardedMap<std::string, TableSchema>& tables() const { return tables_; }
  const ShardedMap<std::string, PackedTableSchema>& packed_schemas() const {
    return packed_schemas_;
  }

  // Commits: refused first, with nothing changed, for a transaction that is not active
  // or began read-only (DurableStorage::check_writable); then the buffered Write records into the log, validation and the commit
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

  // Kept for the layers above; see Catalog and TableIndexRegistry.
  const std::shared_ptr<LockedCatalog>& catalog() const { return catalog_; }
  const std::shared_ptr<TableIndexRegistry>& index_registry() const { return index_registry_; }
  // The change log the store publishes to: left empty at open, so nothing is published.
  const std::shared_ptr<CdcLog>& change_log() const { return change_log_; }

 private:
  Database(std::string path, const DatabaseConfig& config, std::shared_ptr<DurableStorage> storage);
  // Registers every stored table definition (open, after replay). Error: Corruption for
  // a definition that cannot be read or is stored under another table's key.
  BrivakStatus load_table_definitions();
  // The walk of visit_unchecked with `fn` (fn(std::string_view key, std::string_view
  // value)) inlined into the memtable's scan, and `expect` as MvccMemTable::visit_visible
  // takes it; defined and used in database.cc only.
  template <typename F, typename Expect = IgnoreCount>
  BrivakStatus visit_visible(uint64_t txn_id, std::string_view prefix, F&& fn,
                             Expect&& expect = Expect());
  // The Commit record without a group-commit queue, by the sync policy.
  BrivakStatus commit_inline(uint64_t txn_id);
  void close();

  const std::string data_dir_;
  const DatabaseConfig config_;
  std::shared_ptr<DurableStorage> storage_;
  RecoveryStats recovery_;
  std::shared_ptr<LockedCatalog> catalog_;
  ShardedMap<std::string, TableSchema> tables_;
  ShardedMap<std::string, PackedTableSchema> packed_schemas_;
  std::shared_ptr<TableIndexRegistry> index_registry_;
  Stats stats_;
  std::shared_ptr<CdcLog> change_log_;
};

}  // namespace brivak::storage
