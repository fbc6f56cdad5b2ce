#pragma once
// TxnWal: the transaction write-ahead log `wal.log`, the only data file of the store.
//
// Record (plain log; integers little-endian):
//   0   u32  length = 29 + key_len + value_len (bytes after this field)
//   4   u8   entry_type (TxnWalEntryType)
//   5   u64  txn_id
//   13  u64  timestamp_us (microseconds since the Unix epoch)
//   21  u32  key_len
//   25  u32  value_len
//   29  key, then value
//   ..  u32  CRC-32 (zlib) of bytes 4 .. end of value
// The record without its length field is the record body.
//
// Encrypted log: each record body is sealed into a frame: u32 N, then an N-byte blob of
// the EncryptionEngine (N = body + 29). The associated data of frame i is
//   kFrameAadDomain (1 byte), db_uuid (16), key_epoch (u32 LE), i (u64 LE)
// so a frame read at another position, or under another store or epoch, fails to open.
//
// Durability contract:
// - A record is on stable storage only after a `sync` that follows it returned success.
// - After any failed write or sync the log is failed: every later append, commit and
//   sync returns that error until the store is reopened (after a failed fsync the kernel
//   may have dropped the dirty pages; a retried fsync could report them durable).
// - The first failed write or sync cuts the file back (best effort: ftruncate, fsync) to
//   its length at the last successful sync, so records of commits reported failed do not
//   come back at the next open.
// - The first failed write or sync logs one ERROR line with its cause.
// - Before a sync reports success, the file must still have a directory entry: a log
//   unlinked under a live store (its data directory removed) fails the log, since nothing
//   written to it could be found again.
// - At open a plain log is read up to the first record that cannot be read: a torn tail
//   (fewer than 4 bytes left, a length running past the end of the file) or a damaged
//   record (a length above kMaxRecordLength, tested first, or below 29, a bad type, inner
//   lengths or checksum). An encrypted log
//   is read likewise up to a torn tail (also a last frame that fails authentication,
//   unless it is the only frame); any other bad frame fails the open and leaves the file
//   as it was. Whatever follows the last readable record is first copied to a side file
//   `wal.log.cut-<offset>` (".1", ".2", ... when that exists) beside the log, fsynced and
//   published, then cut from the log (truncate + fsync) before anything is appended, so
//   new records stay reachable and no byte is destroyed. One WARN line names the log, the
//   offset, the cause, the byte count and the side file.
// - A plain log reserves its file ahead of its writes (fallocate, in steps that grow with
//   the log), so a sync inside the reserved space changes no file size and uses fdatasync;
//   a sync after the size changed (a reservation, or a write past it where the file system
//   cannot reserve) uses fsync. The reserved space reads as zeros, so at open a log
//   whose bytes from a record's start to the end of the file are all zero ends there:
//   nothing is cut or copied and no line is logged, and appends continue at that offset.
//   A real record never starts with a zero length, and any nonzero byte after the last
//   readable record is treated as above. For an encrypted log a frame that fails
//   authentication with nothing but zeros after it counts as its last frame. A record
//   torn inside the reserved space is judged as if the file ended at its last nonzero
//   byte (the cause a torn tail at the end of a file gives), and the side file keeps the
//   bytes up to that one, not the reserved zeros after it. An encrypted log reserves
//   nothing and grows by its appends: in a crash part-way through a flush, pages written
//   into reserved space can reach the disk out of order (zeros before written frames),
//   which an encrypted log cannot tell from tampering, so it would refuse to open.
// - Records that could not be read back (body over kMaxRecordLength, key or value over
//   32 bits) are refused with InvalidArgument before anything is buffered.
//
// Thread safety: appends, syncs and commits are serialised by one writer mutex; frame
// indices are taken under it, so every frame's index is its position. Counters are
// atomics. `read_record` works on the caller's reader and takes no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/src/brivak_error.h"
#include "core/src/mutex.h"
#include "storage/src/crypto.h"
#include "storage/src/encryption_engine.h"
#include "storage/src/file_system.h"
#include "storage/src/keyring.h"

namespace brivak::storage {

inline constexpr char kWalFile[] = "wal.log";
// The logger target of the log's WARN and ERROR lines.
inline constexpr char kWalLogTarget[] = "brivak_storage::txn_wal";
// Largest record body (plain) or frame blob (encrypted) a reader accepts.
inline constexpr uint32_t kMaxRecordLength = 536'870'912;
// Body layout: entry_type .. value_len (25 bytes), key, value, checksum (4 bytes).
inline constexpr size_t kBodyHeaderSize = 25;
inline constexpr size_t kMinBodySize = kBodyHeaderSize + 4;  // 29
inline constexpr size_t kWalWriteBufferSize = 256 * 1024;
inline constexpr size_t kWalReadBufferSize = 64 * 1024;
// Opens the associated data of every frame. Never change: existing logs would not open.
inline constexpr uint8_t kFrameAadDomain = 0x57;

// Persisted; never renumber.
enum class TxnWalEntryType : uint8_t {
  kWrite = 1,
  kBegin = 16,
  kCommit = 17,
  kAbort = 18,
};

// The written types, plus types that are accepted when read and ignored (2, 3, 19, 20,
// 21, 32, 33, 48, 64, 80, 81, 96, 97). Every other byte is refused.
bool is_accepted_entry_type(uint8_t type);

// One record decoded in place: `key` and `value` point into the body it was parsed from
// and live as long as those bytes.
struct TxnWalRecordView {
  uint8_t entry_type = 0;
  uint64_t txn_id = 0;
  uint64_t timestamp_us = 0;
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

// The buffers a record view points into, reused from record to record: the record (or
// encrypted frame) as read, and an opened frame's plaintext.
struct TxnWalScratch {
  Bytes frame;
  Bytes plain;
};

struct TxnWalEntry {
  uint8_t entry_type = 0;
  uint64_t txn_id = 0;
  uint64_t timestamp_us = 0;
  Bytes key;
  Bytes value;

  static TxnWalEntry make(TxnWalEntryType type, uint64_t txn_id, uint64_t timestamp_us,
                          Bytes key = {}, Bytes value = {});

  // The whole record, length field first.
  Bytes to_bytes() const;
  // The record without its length field.
  Bytes body_bytes() const;
  // CRC-32 of the stored form of entry_type .. value.
  uint32_t checksum() const;
  // Decodes and checks one body. Errors: IO unexpected end of data ("failed to fill whole
  // buffer") for a body that ends early; Corruption "Invalid record type: {}",
  // "WAL record length mismatch: ..." (bytes after the checksum) and
  // "WAL checksum mismatch for txn_id {}: expected {}, got {}".
  static BrivakResult<TxnWalEntry> parse_body(std::span<const uint8_t> body);
  // The record a view shows, with its own copies of key and value.
  static TxnWalEntry copy_of(const TxnWalRecordView& view);

  friend bool operator==(const TxnWalEntry&, const TxnWalEntry&) = default;
};

// TxnWalEntry::parse_body without copies, with the same checks (checksum included) and
// errors.
BrivakResult<TxnWalRecordView> parse_record_body(std::span<const uint8_t> body);

// Refuses a record whose body could not be read back; InvalidArgument.
BrivakStatus check_record_size(size_t key_len, size_t value_len, bool encrypted);

// The Write records of one transaction, encoded once in the plain record format.
// Thread safety: owned by one transaction; no internal locking.
class TxnWalBuffer {
 public:
  explicit TxnWalBuffer(uint64_t txn_id);

  // Appends a Write record (a delete has an empty value), stamped with cached_now_us.
  // Fails only with InvalidArgument for a record too large to read back; then nothing is
  // appended.
  BrivakStatus append(std::span<const uint8_t> key, std::span<const uint8_t> value);

  // Empties the buffer for transaction `txn_id`, keeping its capacity, so a buffer
  // reused from transaction to transaction grows (and touches fresh memory) only once.
  void reset(uint64_t txn_id);

  uint64_t txn_id() const { return txn_id_; }
  uint64_t record_count() const { return record_count_; }
  const Bytes& buf() const { return buf_; }
  size_t capacity() const { return buf_.capacity(); }

 private:
  Bytes buf_;
  uint64_t txn_id_;
  uint64_t record_count_ = 0;
};

// Reads `wal.log` sequentially through a 64 KiB buffer (a read call per 64 KiB, not per
// 8 KiB: an open reads the whole log twice).
class WalReader {
 public:
  static BrivakResult<WalReader> open(const std::string& path,
                                      FileSystem& fs = FileSystem::posix());
  // Reads exactly out.size() bytes; IO unexpected end of data when the file ends first.
  BrivakStatus read_exact(std::span<uint8_t> out);
  // Bytes consumed so far.
  uint64_t offset() const { return offset_; }

 private:
  WalReader(FileSystem& fs, UniqueFd fd);

  FileSystem* fs_;
  UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
};

class TxnWal {
 public:
  // Opens (creating when missing, mode 0666 less the umask, and then syncing the
  // directory) `path`, with the store's engine and identity; `recover_state` must run
  // before anything else uses the log.
  static BrivakResult<std::unique_ptr<TxnWal>> open(
      const std::string& path, std::shared_ptr<const EncryptionEngine> engine,
      const DbUuid& db_uuid, uint32_t key_epoch, FileSystem& fs = FileSystem::posix());

  // Writes out what is still buffered (failures ignored) and closes without fsync.
  ~TxnWal();
  TxnWal(const TxnWal&) = delete;
  TxnWal& operator=(const TxnWal&) = delete;

  // Scans the log once: sets next_txn_id, record_count and frame_index, and moves what
  // follows the last readable record to a side file (see above). Errors: IO; for an
  // encrypted log DataCorruption for a bad frame length before the tail and Encryption
  // for a frame that fails to open before it (or the only frame).
  BrivakStatus recover_state();

  // Buffers one record (or frame) and returns its sequence number: record_count before
  // it. Nothing is flushed.
  BrivakResult<uint64_t> append(const TxnWalEntry& entry);
  BrivakResult<uint64_t> append_no_flush(const TxnWalEntry& entry);
  // Writes all records of a transaction buffer (one frame each when encrypted).
  BrivakStatus append_buffer(const TxnWalBuffer& buffer);
  // Writes the buffer to the file and fsyncs it (under the writer mutex).
  BrivakStatus sync();
  // Like sync, for many concurrent callers (the group-commit flush): writes the buffer out,
  // then makes durable every byte written before the call, sharing fsyncs: the fsync runs
  // outside the writer mutex (appends go on meanwhile), one at a time, and a caller whose
  // bytes a finished fsync already covered returns without one of its own. An fsync
  // reports durable only the bytes written before it began.
  BrivakStatus sync_shared();

  // The log's sticky failure, if it has failed.
  std::optional<BrivakError> failure() const;
  // Fails the log (sticky) when its file has no directory entry left; returns the failure.
  BrivakStatus check_linked();

  // One encrypted frame (length field included) of a record body at `frame_index`.
  BrivakResult<Bytes> encrypt_frame(std::span<const uint8_t> body, uint64_t frame_index) const;
  // Reads the next record (plain) or frame (encrypted) and advances `index` by one.
  BrivakResult<TxnWalEntry> read_record(WalReader& reader, uint64_t& index) const;
  // read_record without copies: the record's body (or opened frame) goes into `scratch`,
  // which the view points into until the next call. Every record is checksummed.
  BrivakResult<TxnWalRecordView> read_record_view(WalReader& reader, uint64_t& index,
                                                  TxnWalScratch& scratch) const;

  // The next transaction id, taken by fetch-and-add.
  uint64_t take_txn_id() { return next_txn_id_.fetch_add(1); }
  uint64_t next_txn_id() const { return next_txn_id_.load(); }
  uint64_t record_count() const { return record_count_.load(); }
  uint64_t unsynced_bytes() const { return unsynced_bytes_.load(); }
  // Bytes of records in the file (the reserved space after them not counted).
  uint64_t length() const;
  uint64_t frame_index() const { return frame_index_.load(); }
  bool encrypted() const { return engine_->enabled(); }
  const std::string& path() const { return path_; }

 private:
  TxnWal(std::string path, std::shared_ptr<const EncryptionEngine> engine, const DbUuid& db_uuid,
         uint32_t key_epoch, FileSystem& fs, UniqueFd fd);

  Bytes frame_aad(uint64_t frame_index) const;
  // Writes the frame (4 + body.size() + 29 bytes) to `out`.
  BrivakStatus encrypt_frame_to(std::span<const uint8_t> body, uint64_t frame_index,
                                uint8_t* out) const;
  // Copies bytes into the write buffer, writing the buffer out when they do not fit.
  BrivakStatus write_locked(std::span<const uint8_t> bytes) BRIVAK_REQUIRES(mu_);
  BrivakStatus flush_locked() BRIVAK_REQUIRES(mu_);
  // Writes `bytes` at the end of the records, reserving room ahead of them first.
  BrivakStatus write_out_locked(std::span<const uint8_t> bytes) BRIVAK_REQUIRES(mu_);
  // fdatasync, or fsync when the file's size changed since the last full sync.
  BrivakStatus sync_fd_locked() BRIVAK_REQUIRES(mu_);
  // The end of the last nonzero byte of the log in [offset, size); `offset` when none is.
  BrivakResult<uint64_t> data_end(uint64_t offset, uint64_t size);
  // Copies bytes [offset, size) of the log to a new side file beside it; returns its path.
  BrivakResult<std::string> preserve_tail(uint64_t offset, uint64_t size);
  // Fails the log when its file was unlinked (link count 0).
  BrivakStatus check_linked_locked() BRIVAK_REQUIRES(mu_);
  // Marks the log failed with `error` (logging it once at ERROR) and returns it.
  BrivakError fail_locked(BrivakError error) BRIVAK_REQUIRES(mu_);
  BrivakResult<uint64_t> append_locked(const TxnWalEntry& entry) BRIVAK_REQUIRES(mu_);

  // Immutable after construction.
  const std::string path_;
  const std::shared_ptr<const EncryptionEngine> engine_;
  const DbUuid db_uuid_;
  const uint32_t key_epoch_;
  FileSystem& fs_;

  std::atomic<uint64_t> next_txn_id_{1};
  std::atomic<uint64_t> record_count_{0};
  std::atomic<uint64_t> unsynced_bytes_{0};
  std::atomic<uint64_t> frame_index_{0};

  // Held by sync_shared around its fsync; taken before mu_, never while holding it.
  Mutex sync_mu_;
  mutable Mutex mu_;
  UniqueFd fd_ BRIVAK_GUARDED_BY(mu_);
  std::unique_ptr<uint8_t[]> buf_ BRIVAK_GUARDED_BY(mu_);
  size_t used_ BRIVAK_GUARDED_BY(mu_) = 0;
  Bytes scratch_ BRIVAK_GUARDED_BY(mu_);  // the body of a record being sealed
  // Bytes written to the file, and the file length at the last successful sync (or at
  // recover_state); a failure cuts the file back to the latter.
  uint64_t file_length_ BRIVAK_GUARDED_BY(mu_) = 0;
  uint64_t synced_length_ BRIVAK_GUARDED_BY(mu_) = 0;
  // The file's size: file_length_ plus the space reserved after the records.
  uint64_t allocated_ BRIVAK_GUARDED_BY(mu_) = 0;
  // False once the file system refused a reservation.
  bool reserve_ahead_ BRIVAK_GUARDED_BY(mu_) = true;
  // The file's size changed since the last full sync finished: the next one must be an
  // fsync. size_changes_ counts the changes, so that a sync_shared() whose fsync ran
  // unlocked clears the flag only when nothing changed the size meanwhile.
  bool size_changed_ BRIVAK_GUARDED_BY(mu_) = true;
  uint64_t size_changes_ BRIVAK_GUARDED_BY(mu_) = 0;
  // Set by the first failed write or sync; returned by every later write.
  std::unique_ptr<BrivakError> failed_ BRIVAK_GUARDED_BY(mu_);
  // Set with failed_, read without the mutex on the write path.
  std::atomic<bool> has_failed_{false};
};

// Microseconds since the Unix epoch from a per-thread cache: the wall clock is read at
// most once per millisecond per thread, the monotonic clock in between. A wall clock set
// before 1970 gives 0.
uint64_t cached_now_us();

}  // namespace brivak::storage
