#include "storage/src/durable_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/src/keyring.h"
#include "storage/src/wal_manifest.h"

namespace brivak::storage {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// create_dir_all, then fsync the parent of every directory it created, so the new
// entries survive a power loss.
BrivakStatus create_dir_all_synced(FileSystem& fs, const std::string& path) {
  std::vector<std::string> missing;
  for (std::string p = path; !p.empty() && p != "/" && p != "." && !path_exists(fs, p);
       p = parent_of(p)) {
    missing.push_back(p);
  }
  BRIVAK_TRY(create_dir_all(fs, path));
  // Deepest first: each new entry is made durable in its parent.
  for (const std::string& dir : missing) BRIVAK_TRY(sync_dir(fs, parent_of(dir)));
  return ok_status<BrivakError>();
}

}  // namespace

DurableStorage::DurableStorage(std::string path, FileSystem& fs, DatabaseLock lock)
    : lock_(std::move(lock)), path_(std::move(path)), fs_(fs) {}

BrivakResult<bool> DurableStorage::check_recovery_needed(const std::string& path,
                                                         FileSystem& fs) {
  const std::string marker = join_path(path, kCleanShutdownFile);
  if (path_exists(fs, marker) && fs.unlink(marker) != 0) {
    return make_err(BrivakError::io_errno(errno));
  }
  return true;
}

BrivakResult<std::unique_ptr<DurableStorage>> DurableStorage::open_with_encryption(
    const std::string& path, bool arena, bool index, StorageEncryption encryption,
    FileSystem& fs) {
  BRIVAK_TRY(create_dir_all_synced(fs, path));
  auto lock = DatabaseLock::acquire(path);
  if (lock.is_err()) return make_err(lock.error().to_brivak());

  const std::string wal_path = join_path(path, kWalFile);
  const bool is_new = !path_exists(fs, wal_path);
  auto state = load_or_init(path, encryption.kek ? &*encryption.kek : nullptr,
                            encryption.kek_source_id, is_new, fs);
  if (state.is_err()) return make_err(std::move(state).error());

  std::unique_ptr<DurableStorage> s(new DurableStorage(path, fs, std::move(*lock)));
  auto wal = TxnWal::open(wal_path, state->engine(), state->db_uuid, state->key_epoch, fs);
  if (wal.is_err()) return make_err(std::move(wal).error());
  s->wal_ = std::shared_ptr<TxnWal>(std::move(*wal));
  BRIVAK_TRY(s->wal_->recover_state());
  if (WalManifest::exists(path, fs)) {
    auto manifest = WalManifest::load(path, fs);
    if (manifest.is_err()) return make_err(std::move(manifest).error());
  }
  s->mvcc_ = std::make_unique<MvccManager>();
  s->memtable_ = std::make_unique<MemTableKind>(arena, index);
  auto needed = check_recovery_needed(path, fs);
  if (needed.is_err()) return make_err(std::move(needed).error());
  s->needs_recovery_.store(*needed);
  return s;
}

DurableStorage::~DurableStorage() {
  if (wal_ != nullptr) (void)shutdown();
  group_commit_.reset();
  txn_buffers_.clear();
  {
    MutexLock lock(spare_mu_);
    spare_buffers_.clear();
  }
  memtable_.reset();
  mvcc_.reset();
  wal_.reset();
  lock_.reset();
}

BrivakResult<uint64_t> DurableStorage::begin_transaction() {
  const uint64_t id = wal_->take_txn_id();
  auto appended =
      wal_->append(TxnWalEntry::make(TxnWalEntryType::kBegin, id, cached_now_us()));
  if (appended.is_err()) return make_err(std::move(appended).error());
  mvcc_->begin(id, TxnMode::kSerializable);
  return id;
}

BrivakStatus DurableStorage::write(uint64_t txn_id, std::string_view key,
                                   std::optional<std::string_view> value) {
  // The key's slot in the memtable is fetched while the write is checked.
  memtable_->prefetch(key);
  // Refuse what the log could not read back before anything changes.
  BRIVAK_TRY(check_record_size(key.size(), value ? value->size() : 0, /*encrypted=*/true));
  BRIVAK_TRY(check_writable(txn_id));
  // A failed log refuses writes at once rather than at commit.
  if (auto failed = wal_->failure()) return make_err(std::move(*failed));
  // Memtable first: a write refused by the first-writer rule leaves nothing in the log
  // and nothing in the write set, so the refusal cannot make this transaction's commit
  // look like a conflict with the key's holder. The memtable's version copies the bytes
  // (an empty value is a deletion).
  StoredValue stored;
  if (value && !value->empty()) stored = StoredValue::kept_elsewhere(*value);
  BRIVAK_TRY(memtable_->write(key, std::move(stored), txn_id));
  mvcc_->record_write(txn_id, key);
  return txn_buffers_.upsert(txn_id, [&](std::unique_ptr<TxnWalBuffer>& buf) {
    if (buf == nullptr) {
      {
        MutexLock lock(spare_mu_);
        if (!spare_buffers_.empty()) {
          buf = std::move(spare_buffers_.back());
          spare_buffers_.pop_back();
        }
      }
      if (buf != nullptr) {
        buf->reset(txn_id);
      } else {
        buf = std::make_unique<TxnWalBuffer>(txn_id);
      }
    }
    return buf->append(bytes_of(key), bytes_of(value ? *value : std::string_view()));
  });
}

BrivakError inactive_transaction_error(uint64_t txn_id) {
  return BrivakError::invalid_argument(fmt::format(
      "Transaction {} is not active: it was never begun or has already ended", txn_id));
}

BrivakError read_only_transaction_error(uint64_t txn_id) {
  return BrivakError::invalid_argument(
      fmt::format("Transaction {} is read-only: it cannot write or commit", txn_id));
}

BrivakStatus DurableStorage::check_writable(uint64_t txn_id) const {
  auto snap = mvcc_->snapshot_and_mode(txn_id);
  if (!snap) return make_err(inactive_transaction_error(txn_id));
  if (snap->second == TxnMode::kReadOnly) return make_err(read_only_transaction_error(txn_id));
  return ok_status<BrivakError>();
}

BrivakStatus DurableStorage::write_refs(uint64_t txn_id, std::string_view key,
                                        std::string_view value) {
  return write(txn_id, key, value);
}

BrivakStatus DurableStorage::delete_key(uint64_t txn_id, std::string_view key) {
  return write(txn_id, key, std::nullopt);
}

std::unique_ptr<TxnWalBuffer> DurableStorage::take_buffer(uint64_t txn_id) {
  auto buf = txn_buffers_.erase(txn_id);
  return buf ? std::move(*buf) : nullptr;
}

void DurableStorage::recycle_buffer(std::unique_ptr<TxnWalBuffer> buf) {
  if (buf == nullptr || buf->capacity() > kSpareBufferBytes) return;
  MutexLock lock(spare_mu_);
  if (spare_buffers_.size() < kSpareBuffers) spare_buffers_.push_back(std::move(buf));
}

BrivakStatus DurableStorage::abort(uint64_t txn_id) {
  std::unique_ptr<TxnWalBuffer> buf = take_buffer(txn_id);
  BrivakStatus status = ok_status<BrivakError>();
  if (buf != nullptr) {
    auto appended =
        wal_->append(TxnWalEntry::make(TxnWalEntryType::kAbort, txn_id, cached_now_us()));
    if (appended.is_err()) status = make_err(std::move(appended).error());
  }
  std::optional<MvccTransaction> t = mvcc_->remove(txn_id);
  if (t) {
    // The write set holds every key whose version the memtable accepted.
    memtable_->discard_keys(txn_id, t->write_set);
  } else if (buf != nullptr) {
    memtable_->discard(txn_id);
  }
  recycle_buffer(std::move(buf));
  return status;
}

BrivakResult<RecoveryStats> DurableStorage::recover() {
  RecoveryStats stats;
  if (!needs_recovery_.load()) return stats;
  const std::string wal_path = join_path(path_, kWalFile);
  // The records end where the open's check found their end, before any space reserved
  // ahead of them.
  const uint64_t size = wal_->length();
  auto reader = WalReader::open(wal_path, fs_);
  if (reader.is_err()) return make_err(std::move(reader).error());

  // The one recovery transaction and its timestamp, taken up front: every replayed
  // version is placed already stamped (MemTableKind::replay_put), which gives what writing
  // them uncommitted and committing every replayed key would, in one step per record. The
  // store is not shared yet, and nobody sees the timestamp before finish_commit.
  // The memtable is sized from the log once, instead of rehashing as replay fills it: a
  // Write record takes at least 33 bytes around its key and value, so 64 bytes a key is
  // near the count for small rows and a bounded overestimate otherwise.
  memtable_->reserve(static_cast<size_t>(std::min<uint64_t>(size / 64, uint64_t{1} << 26)));
  const uint64_t recovery_txn = wal_->take_txn_id();
  stats.commit_ts = mvcc_->take_commit_ts();
  // Each open transaction's writes, packed one after another as [u32 key length]
  // [u32 value length][key][value] in one buffer; buffers of ended transactions are reused.
  std::unordered_map<uint64_t, Bytes> open_txns;
  std::vector<Bytes> spare;
  auto pending_of = [&](uint64_t txn_id) -> Bytes& {
    auto [it, added] = open_txns.try_emplace(txn_id);
    if (added && !spare.empty()) {
      it->second = std::move(spare.back());
      spare.pop_back();
    }
    return it->second;
  };
  auto release = [&](std::unordered_map<uint64_t, Bytes>::iterator it) {
    it->second.clear();
    spare.push_back(std::move(it->second));
    open_txns.erase(it);
  };
  TxnWalScratch scratch;
  std::vector<ReplayWrite> writes;  // one committed transaction's, reused
  uint64_t index = 0;
  while (reader->offset() < size) {
    auto entry = wal_->read_record_view(*reader, index, scratch);
    if (entry.is_err()) {
      // needs_recovery stays set and the open fails; the timestamp is given up.
      mvcc_->abandon_commit(stats.commit_ts);
      return make_err(std::move(entry).error());
    }
    const TxnWalRecordView& e = *entry;
    switch (e.entry_type) {
      case static_cast<uint8_t>(TxnWalEntryType::kBegin):
        pending_of(e.txn_id).clear();
        break;
      case static_cast<uint8_t>(TxnWalEntryType::kWrite): {
        Bytes& b = pending_of(e.txn_id);
        const size_t at = b.size();
        b.resize(at + 8 + e.key.size() + e.value.size());
        uint8_t* p = b.data() + at;
        const uint32_t lens[2] = {static_cast<uint32_t>(e.key.size()),
                                  static_cast<uint32_t>(e.value.size())};
        std::memcpy(p, lens, 8);
        if (!e.key.empty()) std::memcpy(p + 8, e.key.data(), e.key.size());
        if (!e.value.empty()) std::memcpy(p + 8 + e.key.size(), e.value.data(), e.value.size());
        break;
      }
      case static_cast<uint8_t>(TxnWalEntryType::kCommit): {
        auto it = open_txns.find(e.txn_id);
        if (it == open_txns.end()) break;
        // In log order: a later Commit record's write replaces an earlier one.
        const Bytes& b = it->second;
        writes.clear();
        for (size_t at = 0; at < b.size();) {
          uint32_t lens[2];
          std::memcpy(lens, b.data() + at, 8);
          const char* k = reinterpret_cast<const char*>(b.data() + at + 8);
          std::optional<std::string_view> value;
          if (lens[1] != 0) value.emplace(k + lens[0], lens[1]);
          writes.push_back({std::string_view(k, lens[0]), value});
          at += 8 + size_t{lens[0]} + lens[1];
        }
        memtable_->replay_puts(writes, recovery_txn, stats.commit_ts);
        stats.replayed_writes += writes.size();
        ++stats.replayed_txns;
        release(it);
        break;
      }
      case static_cast<uint8_t>(TxnWalEntryType::kAbort):
        if (auto it = open_txns.find(e.txn_id); it != open_txns.end()) release(it);
        break;
      default:
        break;
    }
  }
  mvcc_->finish_commit(stats.commit_ts);
  needs_recovery_.store(false);
  return stats;
}

BrivakStatus DurableStorage::shutdown() {
  BRIVAK_TRY(wal_->sync());
  auto fd = open_file(fs_, join_path(path_, kCleanShutdownFile), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd.is_err()) return make_err(std::move(fd).error());
  BRIVAK_TRY(write_all(fs_, fd->get(), bytes_of("clean")));
  return fd->close();
}

GroupFlushFn make_wal_flush_fn(std::shared_ptr<TxnWal> wal) {
  return [wal = std::move(wal)](const std::vector<uint64_t>& ids) -> std::optional<std::string> {
    for (uint64_t id : ids) {
      auto appended =
          wal->append(TxnWalEntry::make(TxnWalEntryType::kCommit, id, cached_now_us()));
      if (appended.is_err()) return appended.error().to_string();
    }
    auto synced = wal->sync_shared();
    if (synced.is_err()) return synced.error().to_string();
    return std::nullopt;
  };
}

}  // namespace brivak::storage
