/*
 * Opens a data directory, runs transactions against it and keeps the table registry in step with
 * definitions stored as ordinary keys. Opening replays the log before it rebuilds the registry,
 * because the definitions are read back through a normal snapshot scan. Reads resolve a
 * transaction's snapshot and then consult the memtable; writes go to the durable storage under the
 * transaction id. Commit is the delicate path: it moves the buffered writes to the log, has the
 * transaction validated, gets its Commit record accepted, and only then stamps the versions and
 * completes the timestamp. Scans share one templated walk, and row inserts depend on the packed
 * schema that registration placed in memory.
 */
#include "storage/src/database.h"

#include <fcntl.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/src/checked_math.h"
#include "core/src/unicode.h"

namespace brivak::storage {

namespace {

// Microseconds since the Unix epoch; a system clock set before the epoch gives 0, so the cast to
// unsigned cannot wrap to a huge value.
uint64_t wall_now_us() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

GroupCommitParams default_group_commit_params() {
  GroupCommitParams p;
  p.min_batch = 1;
  p.max_batch = 1000;
  p.max_wait_us = 10'000;
  p.unused = 5000;
  p.ewma_alpha = 0.1;
  p.target_batch = 10;
  // The rate is held in thousandths of a commit per second, so 100'000 means 100 commits per
  // second; commit_inline keeps its own arrival rate in the same unit.
  p.arrival_rate = 100'000;
  p.flush_latency_us = 5000;
  return p;
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::kInt:
      return "Int";
    case ColumnType::kUInt:
      return "UInt";
    case ColumnType::kFloat:
      return "Float";
    case ColumnType::kText:
      return "Text";
    case ColumnType::kBinary:
      return "Binary";
    case ColumnType::kBool:
      return "Bool";
  }
  // Reached only when the byte behind `t` is none of the enumerators, for instance after a cast
  // from a raw number. Such a value is named "Int" here, while to_packed_schema maps it to kNull.
  return "Int";
}

Database::Database(std::string path, const DatabaseConfig& config,
                   std::shared_ptr<DurableStorage> storage)
    : data_dir_(std::move(path)),
      config_(config),
      storage_(std::move(storage)),
      catalog_(std::make_shared<LockedCatalog>()),
      index_registry_(std::make_shared<TableIndexRegistry>()) {
  index_registry_->default_policy = config.memtable_mode;
  // The catalog field is declared as guarded by this mutex, so the lock is taken even though the
  // object is still under construction.
  WriterLock lock(catalog_->mu);
  catalog_->catalog.name = "brivak";
}

BrivakResult<std::shared_ptr<Database>> Database::open_with_config_and_encryption(
    const std::string& path, const DatabaseConfig& config, StorageEncryption encryption,
    FileSystem& fs) {
  // The two layouts exclude each other: an indexed mode turns the arena off, and any other mode
  // turns it on.
  const bool index = MemTableKind::mode_has_index(config.memtable_mode);
  auto opened =
      DurableStorage::open_with_encryption(path, /*arena=*/!index, index, std::move(encryption), fs);
  if (opened.is_err()) return make_err(std::move(opened).error());
  std::shared_ptr<DurableStorage> storage(std::move(*opened));
  if (config.group_commit != 0) {
    storage->install_group_commit(std::make_shared<EventDrivenGroupCommit>(
        make_wal_flush_fn(storage->wal_handle()), default_group_commit_params()));
  }
  storage->sync_state().sync_mode.store(config.sync_mode);
  // The constructor is private, which rules out std::make_shared here. From this point the handle
  // owns the storage, so an early return below releases it through the destructor.
  std::shared_ptr<Database> db(new Database(path, config, std::move(storage)));
  auto recovered = db->storage_->recover();
  if (recovered.is_err()) return make_err(std::move(recovered).error());
  db->recovery_ = *recovered;
  // This has to follow recover(): the definitions are ordinary entries of the store, and the scan
  // finds them only once the log has been replayed into the memtable.
  BRIVAK_TRY(db->load_table_definitions());
  return db;
}

Database::~Database() { close(); }

void Database::close() {
  // A null storage means the close has already run, which makes a second call do nothing.
  if (storage_ == nullptr) return;
  (void)storage_->wal().sync();
  // The file system is reached through the storage, so the marker file has to be written before
  // the storage handle is dropped below.
  FileSystem& fs = storage_->fs();
  auto fd = open_file(fs, join_path(data_dir_, kCleanShutdownFile), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The marker is best effort: a failure to open, write or close it is ignored, and the storage is
  // released either way.
  if (fd.is_ok()) {
    static constexpr uint8_t kOk[] = {'o', 'k'};
    (void)write_all(fs, fd->get(), kOk);
    (void)fd->close();
  }
  storage_.reset();
}

BrivakResult<uint64_t> Database::begin_write() {
  stats_.txns_begun.fetch_add(1);
  return storage_->begin_transaction();
}

std::pair<uint64_t, uint64_t> Database::begin_read_only_fast() {
  const uint64_t id = storage_->wal().take_txn_id();
  storage_->mvcc().begin(id, TxnMode::kReadOnly);
  return {id, id};
}

void Database::end_read_only(uint64_t txn_id) { storage_->mvcc().remove(txn_id); }

// Resolves the snapshot first, then reads the newest version that this transaction may see. A
// serializable read is recorded before the lookup and whether or not a value turns up, so
// validation also learns of keys that were found missing.
BrivakResult<std::optional<std::string>> Database::get(uint64_t txn_id, std::string_view key) {
  MvccManager& mvcc = storage_->mvcc();
  auto snap = mvcc.snapshot_and_mode(txn_id);
  if (!snap) return make_err(BrivakError::internal("Transaction not found"));
  if (snap->second == TxnMode::kSerializable) mvcc.record_read(txn_id, key);
  std::optional<std::string> v = storage_->memtable().read(key, txn_id, snap->first);
  if (v) stats_.bytes_read.fetch_add(v->size());
  return v;
}

BrivakStatus Database::put(uint64_t txn_id, std::string_view key, std::string_view value) {
  return storage_->write_refs(txn_id, key, value);
}

BrivakStatus Database::del(uint64_t txn_id, std::string_view key) {
  return storage_->delete_key(txn_id, key);
}

// The walk behind scan_unchecked, visit_unchecked and visit_path. Sizes are summed in a local and
// added to the shared counter once at the end, so a long scan does not touch the atomic for each
// entry. Key and value are counted before `fn` runs, so entries that `fn` then skips, such as the
// non-UTF-8 keys in visit_path, still count as bytes read.
template <typename F, typename Expect>
BrivakStatus Database::visit_visible(uint64_t txn_id, std::string_view prefix, F&& fn,
                                     Expect&& expect) {
  auto snap = storage_->mvcc().snapshot_of(txn_id);
  if (!snap) return make_err(BrivakError::internal("Transaction not found"));
  uint64_t bytes = 0;
  storage_->memtable().visit_visible(prefix, txn_id, *snap,
                                     [&](std::string_view key, std::string_view value) {
                                       bytes += key.size() + value.size();
                                       fn(key, value);
                                     },
                                     expect);
  stats_.bytes_read.fetch_add(bytes);
  return ok_status<BrivakError>();
}

BrivakResult<std::vector<KeyValue>> Database::scan_unchecked(uint64_t txn_id,
                                                            std::string_view prefix) {
  // The key count passed to the second callback is used only to size the vector ahead of time. It
  // is capped at kScanReserveLimit, so a large count cannot force a large allocation up front;
  // beyond the cap the vector grows as usual.
  std::vector<KeyValue> out;
  auto visited = visit_visible(
      txn_id, prefix,
      [&](std::string_view key, std::string_view value) {
        out.push_back({std::string(key), std::string(value)});
      },
      [&](size_t keys) { out.reserve(std::min(keys, kScanReserveLimit)); });
  if (visited.is_err()) return make_err(std::move(visited).error());
  return out;
}

BrivakStatus Database::visit_unchecked(uint64_t txn_id, std::string_view prefix,
                                       const ScanVisitor& visit) {
  return visit_visible(txn_id, prefix, visit);
}

BrivakStatus Database::visit_path(uint64_t txn_id, std::string_view prefix,
                                  const ScanVisitor& visit) {
  // Counted before the prefix is checked, so a call refused for a short prefix still adds one
  // scan.
  stats_.scans.fetch_add(1);
  if (prefix.size() < 2) {
    return make_err(BrivakError::invalid_argument(fmt::format(
        "Prefix too short: {} bytes (minimum {} required). Use scan_unchecked() for "
        "unrestricted scans.",
        prefix.size(), 2)));
  }
  return visit_visible(txn_id, prefix, [&](std::string_view key, std::string_view value) {
    if (is_valid_utf8(key)) visit(key, value);
  });
}

BrivakResult<std::vector<KeyValue>> Database::scan_path(uint64_t txn_id, std::string_view prefix) {
  std::vector<KeyValue> out;
  auto visited = visit_path(txn_id, prefix, [&](std::string_view key, std::string_view value) {
    out.push_back({std::string(key), std::string(value)});
  });
  if (visited.is_err()) return make_err(std::move(visited).error());
  return out;
}

std::optional<TableSchema> Database::table(std::string_view name) const {
  // The callback receives null for an unknown name. The clone is made inside it, while the shard
  // lock is held, so the caller gets a copy that a later redefinition cannot change.
  return tables_.with_read(name, [](const TableSchema* s) -> std::optional<TableSchema> {
    if (s == nullptr) return std::nullopt;
    return s->clone();
  });
}

std::optional<PackedTableSchema> Database::packed_schema(std::string_view name) const {
  return packed_schemas_.get(name);
}

PackedTableSchema Database::to_packed_schema(const TableSchema& schema) {
  // ColumnType byte t -> PackedColumnType byte.
  static constexpr PackedColumnType kPacked[] = {
      PackedColumnType::kInt,  PackedColumnType::kUInt,   PackedColumnType::kFloat,
      PackedColumnType::kText, PackedColumnType::kBinary, PackedColumnType::kBool,
  };
  PackedTableSchema out;
  out.name = schema.name;
  out.columns.reserve(schema.columns.size());
  for (const ColumnDef& c : schema.columns) {
    // The column type is used as an index into the table above, whose order must therefore follow
    // the numbering of ColumnType: kText is 3 and picks the fourth entry. A value past the end
    // becomes kNull instead of reading out of bounds.
    const auto t = static_cast<size_t>(c.column_type);
    out.columns.push_back(
        {c.name, c.nullable, t < std::size(kPacked) ? kPacked[t] : PackedColumnType::kNull});
  }
  return out;
}

namespace {

// register_table's refusals.
BrivakStatus check_table_schema(const TableSchema& schema) {
  BRIVAK_TRY(check_table_name(schema.name));
  // A row key is "<name>/<id>" and queries take the name up to the first '/': an empty
  // name or one holding '/' would store rows that no query of the table can read.
  if (schema.name.empty() || schema.name.find('/') != std::string::npos) {
    return make_err(BrivakError::invalid_argument(fmt::format(
        "Invalid table name '{}': it must be non-empty and hold no '/'", schema.name)));
  }
  // put_table_definition and define_table run this check before they write, so the column count is
  // known to fit the limit that the decoder enforces when the definition is read back.
  if (schema.columns.size() > kMaxTableColumns) {
    return make_err(BrivakError::invalid_argument(fmt::format(
        "Table '{}' has {} columns (maximum {})", schema.name, schema.columns.size(),
        kMaxTableColumns)));
  }
  return ok_status<BrivakError>();
}

// Appends the lowest byte first, whatever the machine's byte order: 300 becomes the bytes 2C 01 00
// 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads the stored form of a definition front to back; every read is checked.
class DefinitionReader {
 public:
  explicit DefinitionReader(std::string_view bytes) : rest_(bytes) {}

  // Like the other readers, returns false when too few bytes are left, and moves past what it has
  // read on success.
  bool byte(uint8_t* out) {
    if (rest_.empty()) return false;
    *out = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t* out) {
    if (rest_.size() < 4) return false;
    *out = 0;
    // Goes from the highest byte down to undo put_u32: for 2C 01 00 00 the value runs 0, 0, 1, and
    // then 1 * 256 + 44 = 300.
    for (int i = 3; i >= 0; --i) *out = (*out << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  bool text(std::string* out) {
    uint32_t n = 0;
    // The length is compared with the bytes that remain after it, so a damaged length cannot lead
    // to an oversized copy. When the text is short the four length bytes are already consumed; the
    // decoder gives up at the first false, so the reader is not used further.
    if (!u32(&n) || rest_.size() < n) return false;
    out->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The first byte of each stored definition. The decoder refuses every other value, so raising this
// number without also accepting the old one would make existing stores fail to open.
constexpr uint8_t kDefinitionFormat = 1;

}  // namespace

std::string Database::table_definition_key(std::string_view name) {
  std::string key(kTableDefinitionPrefix);
  key.append(name);
  return key;
}

// The layout must stay in step with decode_table_definition. A table "t" with one nullable Int
// column "a" takes 17 bytes: 1 for the format, 4 + 1 for the table name, 4 for the column count,
// then 4 + 1 for the column name, 1 for nullable and 1 for the type.
std::string Database::encode_table_definition(const TableSchema& schema) {
  std::string out(1, static_cast<char>(kDefinitionFormat));
  put_text(out, schema.name);
  put_u32(out, static_cast<uint32_t>(schema.columns.size()));
  for (const ColumnDef& c : schema.columns) {
    put_text(out, c.name);
    out.push_back(c.nullable ? 1 : 0);
    out.push_back(static_cast<char>(c.column_type));
  }
  return out;
}

// Accepts only the exact layout and reports anything else as corruption. The rules for table names
// are not checked here; load_table_definitions gets them applied by passing the result to
// register_table.
BrivakResult<TableSchema> Database::decode_table_definition(std::string_view bytes) {
  auto unreadable = [](std::string_view why) {
    return make_err(BrivakError::corruption(fmt::format("Stored table definition cannot be read: {}", why)));
  };
  DefinitionReader r(bytes);
  uint8_t format = 0;
  if (!r.byte(&format)) return unreadable("it is empty");
  if (format != kDefinitionFormat) return unreadable(fmt::format("unknown format {}", format));
  TableSchema schema;
  uint32_t count = 0;
  if (!r.text(&schema.name) || !r.u32(&count)) return unreadable("it is cut short");
  // Each column takes at least 6 bytes, which bounds the count before anything is sized.
  if (count > kMaxTableColumns) return unreadable(fmt::format("{} columns", count));
  for (uint32_t i = 0; i < count; ++i) {
    ColumnDef c;
    uint8_t nullable = 0, type = 0;
    if (!r.text(&c.name) || !r.byte(&nullable) || !r.byte(&type)) return unreadable("it is cut short");
    // Checked before the conversion below, so a decoded column always holds a declared ColumnType
    // and its nullable byte was exactly 0 or 1.
    if (nullable > 1 || type > static_cast<uint8_t>(ColumnType::kBool)) {
      return unreadable(fmt::format("column '{}' has flags {} and type {}", c.name, nullable, type));
    }
    c.nullable = nullable == 1;
    c.column_type = static_cast<ColumnType>(type);
    schema.columns.push_back(std::move(c));
  }
  // Leftover bytes are an error too, so a damaged column count that is too small does not silently
  // drop columns.
  if (!r.at_end()) return unreadable("bytes follow the last column");
  return schema;
}

// Only the stored form is written. The in-memory registry stays as it was, so a caller using its
// own transaction has to call register_table after the commit succeeds.
BrivakStatus Database::put_table_definition(uint64_t txn_id, const TableSchema& schema) {
  BRIVAK_TRY(check_table_schema(schema));
  return put(txn_id, table_definition_key(schema.name), encode_table_definition(schema));
}

BrivakStatus Database::delete_table_definition(uint64_t txn_id, std::string_view name) {
  return del(txn_id, table_definition_key(name));
}

BrivakStatus Database::define_table(const TableSchema& schema) {
  // put_table_definition repeats this check, but doing it here refuses a bad schema before a
  // transaction is begun.
  BRIVAK_TRY(check_table_schema(schema));
  auto txn = begin_write();
  if (txn.is_err()) return make_err(std::move(txn).error());
  // The abort's own result is dropped so that the caller sees why the write failed.
  if (auto put = put_table_definition(*txn, schema); put.is_err()) {
    (void)abort(*txn);
    return put;
  }
  auto committed = commit(*txn);
  if (committed.is_err()) return make_err(std::move(committed).error());
  // Registration waits for the commit, so no reader finds a table whose definition failed to be
  // stored.
  return register_table(schema);
}

BrivakStatus Database::load_table_definitions() {
  const uint64_t txn = begin_read_only_fast().first;
  auto stored = scan_unchecked(txn, kTableDefinitionPrefix);
  // Ended before the scan result is examined, so the error return below does not leave the
  // read-only transaction registered.
  end_read_only(txn);
  if (stored.is_err()) return make_err(std::move(stored).error());
  for (const KeyValue& kv : *stored) {
    // The scan returned only keys that begin with the prefix, so the cut stays within the key.
    const std::string_view name = std::string_view(kv.key).substr(kTableDefinitionPrefix.size());
    auto schema = decode_table_definition(kv.value);
    if (schema.is_err()) {
      return make_err(BrivakError::corruption(fmt::format("{} (key {})", schema.error().text(), kv.key)));
    }
    // The name is held both in the key and in the value, and the two must agree: a value naming
    // "b" under "/schema/a" stops the open instead of registering the table under the wrong name.
    if (schema->name != name) {
      return make_err(BrivakError::corruption(fmt::format(
          "Stored table definition cannot be read: it names table '{}' (key {})", schema->name, kv.key)));
    }
    BRIVAK_TRY(register_table(*schema));
  }
  return ok_status<BrivakError>();
}

BrivakStatus Database::register_table(const TableSchema& schema) {
  BRIVAK_TRY(check_table_schema(schema));
  // The two maps are updated one after the other, not as a single step. During a redefinition a
  // reader that consults both can meet the new packed schema beside the old definition.
  packed_schemas_.insert_or_assign(schema.name, to_packed_schema(schema));
  tables_.insert_or_assign(schema.name, schema.clone());
  return ok_status<BrivakError>();
}

bool Database::remove_table(std::string_view name) {
  // The definition goes first, so a reader that finds it still finds its packed form.
  const bool had = tables_.erase(name).has_value();
  packed_schemas_.erase(name);
  return had;
}

BrivakStatus Database::insert_row(uint64_t txn_id, std::string_view table, uint64_t row_id,
                                  const RowValues& values) {
  // The length is checked before the row key is built, since RowKey takes names of at most 43
  // bytes. The longest key is then 43 bytes of name, the slash and 20 digits of row id, 64 bytes
  // in total.
  BRIVAK_TRY(check_table_name(table));
  return packed_schemas_.with_read(table, [&](const PackedTableSchema* schema) -> BrivakStatus {
    if (schema == nullptr) {
      return make_err(
          BrivakError::invalid_argument(fmt::format("Table '{}' not found", table)));
    }
    // The key's slot in the memtable is fetched while the row is packed.
    const RowKey key(table, row_id);
    storage_->memtable().prefetch(key.view());
    auto packed = pack_row(*schema, values);
    if (packed.is_err()) return make_err(std::move(packed).error());
    // Counted before the write is attempted, so a row refused by a write conflict is included.
    // Plain put calls do not add to this counter.
    stats_.bytes_written.fetch_add(key.view().size() + packed->size());
    return storage_->write_refs(txn_id, key.view(), *packed);
  });
}

// Turns a transaction's private writes into visible ones. The order matters: the writes enter the
// log ahead of the Commit record, and versions are stamped only after that record has been
// accepted, so a failed append or sync never makes them visible. The commits counter is raised on
// entry and so counts attempts, including refused ones.
BrivakResult<uint64_t> Database::commit(uint64_t txn_id) {
  stats_.commits.fetch_add(1);
  // A transaction that is not active or began read-only is refused before anything
  // changes: its commit would otherwise write a Commit record or take a timestamp.
  BRIVAK_TRY(storage_->check_writable(txn_id));
  TxnWal& wal = storage_->wal();
  // Taking the buffer removes it from the storage, so it has to be handed back. That happens
  // before the append result is examined, which returns the buffer on failure as well. An empty
  // buffer skips the append.
  if (std::unique_ptr<TxnWalBuffer> buf = storage_->take_buffer(txn_id); buf != nullptr) {
    BrivakStatus appended = buf->buf().empty() ? ok_status<BrivakError>() : wal.append_buffer(*buf);
    storage_->recycle_buffer(std::move(buf));
    BRIVAK_TRY(std::move(appended));
  }
  MvccManager& mvcc = storage_->mvcc();
  MemTableKind& memtable = storage_->memtable();
  CommitDecision d = mvcc.prepare_commit(txn_id);
  // A refused transaction may have written versions, which have to leave the memtable here because
  // the caller will not abort it afterwards. The caller gets the same error for every decision
  // that is not a commit.
  if (d.kind == CommitDecision::Kind::kRefused) memtable.discard_keys(txn_id, *d.write_set);
  if (!d.committed()) return make_err(MvccManager::refusal_error());

  // With a queue installed the group's flush decides the outcome; otherwise the inline policy
  // does, and its modes 0 and 1 can return before a sync.
  BrivakStatus recorded = storage_->group_commit() != nullptr
                              ? storage_->group_commit()->submit(txn_id)
                              : commit_inline(txn_id);
  if (recorded.is_err()) {
    // As abort does: T is already deregistered; drop its versions and let the watermark
    // pass the timestamp it took.
    memtable.discard_keys(txn_id, *d.write_set);
    mvcc.abandon_commit(d.commit_ts);
    return make_err(std::move(recorded).error());
  }
  // Every snapshot in use or still to come is at or above min_active_ts, so the versions
  // this commit replaces for good go now: a rewritten row keeps its chain short.
  memtable.commit(txn_id, d.commit_ts, *d.write_set, mvcc.min_active_ts());
  // Comes last so that the timestamp is completed only once its versions carry it. Each timestamp
  // taken by prepare_commit must end in this call or in abandon_commit, or the watermark could not
  // move past it.
  mvcc.finish_commit(d.commit_ts);
  return d.commit_ts;
}

// Appends the Commit record and then decides whether this commit pays for a sync. Mode 0 does not
// sync, mode 1 syncs once enough commits have gathered, and higher modes sync each time. The
// arrival rate and sync latency are running averages that feed the choice in mode 1.
BrivakStatus Database::commit_inline(uint64_t txn_id) {
  CommitSyncState& s = storage_->sync_state();
  // Yields the number of commits counted since the last sync, not including this one.
  const uint64_t pending = s.pending_syncs.fetch_add(1);
  const uint64_t now = s.clock_us ? s.clock_us() : wall_now_us();
  const uint64_t prev = s.last_arrival_us.exchange(now);
  // The first commit has no predecessor, a clock that stood still or went back gives no usable
  // gap, and a pause of ten seconds or more would distort the average; in these cases the old rate
  // stays.
  if (prev != 0 && now > prev && now - prev < 10'000'000) {
    // A gap in microseconds becomes thousandths of a commit per second, and the new sample weighs
    // one tenth. A gap of 2000 gives 500'000; with an old rate of 100'000 the result is (500'000 +
    // 900'000) / 10 = 140'000.
    s.arrival_rate.store((1'000'000'000 / (now - prev) + 9 * s.arrival_rate.load()) / 10);
  }
  TxnWal& wal = storage_->wal();
  auto appended =
      wal.append_no_flush(TxnWalEntry::make(TxnWalEntryType::kCommit, txn_id, cached_now_us()));
  if (appended.is_err()) return make_err(std::move(appended).error());
  const uint64_t mode = s.sync_mode.load();
  // A log unlinked under the store is noticed before any commit is acknowledged, even by
  // the modes that do not sync now (the syncing path checks after its fsync).
  if (mode == 0) return wal.check_linked();
  if (mode == 1) {
    const double rate = static_cast<double>(s.arrival_rate.load()) / 1000.0;
    const double latency = static_cast<double>(s.sync_latency_us.load()) / 1'000'000.0;
    // Used while either the rate or the latency is still zero and no estimate can be made.
    uint64_t batch = 100;
    if (rate > 0 && latency > 0) {
      // The batch grows with the square root of rate times latency and is capped at 1000. At 5000
      // commits per second and 10 ms per sync it is sqrt(2 * 5000 * 0.01) = 10. At 10 per second
      // and 5 ms the root is about 0.3, which truncates to 0 and is raised to 1.
      batch = std::min<uint64_t>(saturating_cast<uint64_t>(std::sqrt(2.0 * rate * latency)), 1000);
      if (batch == 0) batch = 1;
    }
    // With a batch of 10 the commits that see counts 0 to 9 return here, and the one that sees 10
    // goes on to sync.
    if (pending < batch) return wal.check_linked();
  }
  // Durations are measured on the steady clock, so an adjustment of the system time does not
  // distort the latency; a clock installed in the sync state replaces it.
  const auto steady_us = [&s]() -> uint64_t {
    if (s.clock_us) return s.clock_us();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
  };
  const uint64_t t0 = steady_us();
  // A failed sync returns here, leaving the latency average and the pending count untouched.
  BRIVAK_TRY(wal.sync());  // writes the buffer out, then fsyncs
  const uint64_t t1 = steady_us();
  // The new measurement again weighs one tenth: an average of 5000 and a sync of 10'000
  // microseconds give 5500.
  s.sync_latency_us.store((9 * s.sync_latency_us.load() + (t1 > t0 ? t1 - t0 : 0)) / 10);
  s.pending_syncs.store(0);
  return ok_status<BrivakError>();
}

BrivakStatus Database::abort(uint64_t txn_id) {
  // Counts calls to this method only; a commit that validation refuses does not add to it.
  stats_.aborts.fetch_add(1);
  return storage_->abort(txn_id);
}

}  // namespace brivak::storage
