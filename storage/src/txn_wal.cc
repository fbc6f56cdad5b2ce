#include "storage/src/txn_wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "core/src/logger.h"

namespace brivak::storage {
namespace {

// Little-endian fields: one unaligned store or load where the CPU is little-endian (every
// record's header is written once and read back at each open), byte by byte elsewhere.
template <typename T>
void put_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
template <typename T>
T get_le(const uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = sizeof v; i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
  }
  return v;
}
void put_u32(uint8_t* p, uint32_t v) { put_le(p, v); }
void put_u64(uint8_t* p, uint64_t v) { put_le(p, v); }
uint32_t get_u32(const uint8_t* p) { return get_le<uint32_t>(p); }
uint64_t get_u64(const uint8_t* p) { return get_le<uint64_t>(p); }

uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t n) {
  // zlib answers a null buffer with the initial value, not with `crc`.
  if (n == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, data, n));
}

// Header fields of a body in stored form.
void encode_header(uint8_t* h, uint8_t type, uint64_t txn_id, uint64_t ts, uint32_t key_len,
                   uint32_t value_len) {
  h[0] = type;
  put_u64(h + 1, txn_id);
  put_u64(h + 9, ts);
  put_u32(h + 17, key_len);
  put_u32(h + 21, value_len);
}

// Writes a whole plain record (length field first) to `p`, which has room for
// 4 + kMinBodySize + key.size() + value.size() bytes.
void encode_record_to(uint8_t* p, uint8_t type, uint64_t txn_id, uint64_t ts,
                      std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const size_t body = kMinBodySize + key.size() + value.size();
  put_u32(p, static_cast<uint32_t>(body));
  encode_header(p + 4, type, txn_id, ts, static_cast<uint32_t>(key.size()),
                static_cast<uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(p + 4 + kBodyHeaderSize, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + 4 + kBodyHeaderSize + key.size(), value.data(), value.size());
  const uint32_t crc = crc_update(0, p + 4, kBodyHeaderSize + key.size() + value.size());
  put_u32(p + 4 + body - 4, crc);
}

// Appends a whole plain record to `out`.
void encode_record(Bytes& out, uint8_t type, uint64_t txn_id, uint64_t ts,
                   std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const size_t start = out.size();
  out.resize(start + 4 + kMinBodySize + key.size() + value.size());
  encode_record_to(out.data() + start, type, txn_id, ts, key, value);
}

BrivakError unexpected_eof() { return BrivakError::io(IoError::unexpected_eof()); }

const char kCorruptionAdvice[] =
    "restore the data directory from a backup; wal.log was left unchanged";

}  // namespace

bool is_accepted_entry_type(uint8_t t) {
  switch (t) {
    case 1: case 16: case 17: case 18:                       // written
    case 2: case 3: case 19: case 20: case 21: case 32:      // accepted and ignored
    case 33: case 48: case 64: case 80: case 81: case 96: case 97:
      return true;
    default:
      return false;
  }
}

BrivakStatus check_record_size(size_t key_len, size_t value_len, bool encrypted) {
  const uint64_t limit = kMaxRecordLength - (encrypted ? kBlobOverhead : 0);
  if (key_len > UINT32_MAX || value_len > UINT32_MAX ||
      uint64_t{key_len} + value_len > limit - kMinBodySize) {
    return make_err(BrivakError::invalid_argument(fmt::format(
        "WAL record with a key of {} bytes and a value of {} bytes exceeds the maximum record "
        "size of {} bytes",
        key_len, value_len, limit)));
  }
  return ok_status<BrivakError>();
}

// ---------------------------------------------------------------------------------------
// TxnWalEntry

TxnWalEntry TxnWalEntry::make(TxnWalEntryType type, uint64_t txn_id, uint64_t timestamp_us,
                              Bytes key, Bytes value) {
  TxnWalEntry e;
  e.entry_type = static_cast<uint8_t>(type);
  e.txn_id = txn_id;
  e.timestamp_us = timestamp_us;
  e.key = std::move(key);
  e.value = std::move(value);
  return e;
}

Bytes TxnWalEntry::to_bytes() const {
  Bytes out;
  encode_record(out, entry_type, txn_id, timestamp_us, key, value);
  return out;
}

Bytes TxnWalEntry::body_bytes() const {
  Bytes out = to_bytes();
  out.erase(out.begin(), out.begin() + 4);
  return out;
}

uint32_t TxnWalEntry::checksum() const {
  uint8_t h[kBodyHeaderSize];
  encode_header(h, entry_type, txn_id, timestamp_us, static_cast<uint32_t>(key.size()),
                static_cast<uint32_t>(value.size()));
  uint32_t crc = crc_update(0, h, sizeof(h));
  crc = crc_update(crc, key.data(), key.size());
  return crc_update(crc, value.data(), value.size());
}

BrivakResult<TxnWalRecordView> parse_record_body(std::span<const uint8_t> body) {
  if (body.empty()) return make_err(unexpected_eof());
  if (!is_accepted_entry_type(body[0])) {
    return make_err(BrivakError::corruption(fmt::format("Invalid record type: {}", body[0])));
  }
  if (body.size() < kBodyHeaderSize) return make_err(unexpected_eof());
  TxnWalRecordView e;
  e.entry_type = body[0];
  e.txn_id = get_u64(body.data() + 1);
  e.timestamp_us = get_u64(body.data() + 9);
  const uint64_t key_len = get_u32(body.data() + 17);
  const uint64_t value_len = get_u32(body.data() + 21);
  size_t pos = kBodyHeaderSize;
  if (key_len > body.size() - pos) return make_err(unexpected_eof());
  e.key = body.subspan(pos, key_len);
  pos += key_len;
  if (value_len > body.size() - pos) return make_err(unexpected_eof());
  e.value = body.subspan(pos, value_len);
  pos += value_len;
  if (body.size() - pos < 4) return make_err(unexpected_eof());
  // The stored form of entry_type .. value is the body up to here, in one piece.
  const uint32_t stored = get_u32(body.data() + pos);
  const uint32_t computed = crc_update(0, body.data(), pos);
  if (stored != computed) {
    return make_err(BrivakError::corruption(
        fmt::format("WAL checksum mismatch for txn_id {}: expected {}, got {}", e.txn_id,
                    computed, stored)));
  }
  pos += 4;
  if (pos != body.size()) {
    // The record's own lengths must account for every byte the outer length covers.
    return make_err(BrivakError::corruption(fmt::format(
        "WAL record length mismatch: the record holds {} bytes but its length field says {}",
        pos, body.size())));
  }
  return e;
}

TxnWalEntry TxnWalEntry::copy_of(const TxnWalRecordView& view) {
  TxnWalEntry e;
  e.entry_type = view.entry_type;
  e.txn_id = view.txn_id;
  e.timestamp_us = view.timestamp_us;
  e.key.assign(view.key.begin(), view.key.end());
  e.value.assign(view.value.begin(), view.value.end());
  return e;
}

BrivakResult<TxnWalEntry> TxnWalEntry::parse_body(std::span<const uint8_t> body) {
  auto view = parse_record_body(body);
  if (view.is_err()) return make_err(std::move(view).error());
  return copy_of(*view);
}

// ---------------------------------------------------------------------------------------
// TxnWalBuffer

TxnWalBuffer::TxnWalBuffer(uint64_t txn_id) : txn_id_(txn_id) { buf_.reserve(32 * 1024); }

void TxnWalBuffer::reset(uint64_t txn_id) {
  buf_.clear();
  txn_id_ = txn_id;
  record_count_ = 0;
}

BrivakStatus TxnWalBuffer::append(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  // The buffer may later be sealed frame by frame; refuse what an encrypted log could not
  // read back, whichever log it goes to.
  BRIVAK_TRY(check_record_size(key.size(), value.size(), /*encrypted=*/true));
  encode_record(buf_, static_cast<uint8_t>(TxnWalEntryType::kWrite), txn_id_, cached_now_us(),
                key, value);
  ++record_count_;
  return ok_status<BrivakError>();
}

// ---------------------------------------------------------------------------------------
// WalReader

WalReader::WalReader(FileSystem& fs, UniqueFd fd)
    : fs_(&fs), fd_(std::move(fd)), buf_(new uint8_t[kWalReadBufferSize]) {}

BrivakResult<WalReader> WalReader::open(const std::string& path, FileSystem& fs) {
  auto fd = open_file(fs, path, O_RDONLY);
  if (fd.is_err()) return make_err(std::move(fd).error());
  return WalReader(fs, std::move(*fd));
}

BrivakStatus WalReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      const size_t want = out.size() - done;
      if (want >= kWalReadBufferSize) {
        // Large reads bypass the buffer.
        auto got = read_up_to(*fs_, fd_.get(), out.subspan(done));
        if (got.is_err()) return make_err(std::move(got).error());
        offset_ += *got;
        done += *got;
        if (done < out.size()) return make_err(unexpected_eof());
        break;
      }
      ssize_t n;
      do {
        n = fs_->read(fd_.get(), buf_.get(), kWalReadBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return make_err(BrivakError::io_errno(errno));
      if (n == 0) return make_err(unexpected_eof());
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buf_.get() + begin_, n);
    begin_ += n;
    done += n;
    offset_ += n;
  }
  return ok_status<BrivakError>();
}

// ---------------------------------------------------------------------------------------
// TxnWal

TxnWal::TxnWal(std::string path, std::shared_ptr<const EncryptionEngine> engine,
               const DbUuid& db_uuid, uint32_t key_epoch, FileSystem& fs, UniqueFd fd)
    : path_(std::move(path)), engine_(std::move(engine)), db_uuid_(db_uuid),
      key_epoch_(key_epoch), fs_(fs), fd_(std::move(fd)),
      buf_(new uint8_t[kWalWriteBufferSize]) {
  // Pages written into reserved space can reach the disk out of order in a crash part-way
  // through a flush, leaving zeros before written frames; an encrypted log cannot tell
  // that from tampering and would refuse to open, so it grows by its appends instead.
  MutexLock lock(mu_);
  reserve_ahead_ = !engine_->enabled();
}

BrivakResult<std::unique_ptr<TxnWal>> TxnWal::open(const std::string& path,
                                                   std::shared_ptr<const EncryptionEngine> engine,
                                                   const DbUuid& db_uuid, uint32_t key_epoch,
                                                   FileSystem& fs) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  BRIVAK_TRY(create_dir_all(fs, dir));
  // Writes go at the end of the records (the fd's offset), which may lie before the end of
  // the file's reserved space: no O_APPEND.
  auto created = open_file(fs, path, O_RDWR | O_CREAT | O_EXCL, 0666);
  UniqueFd fd;
  if (created.is_ok()) {
    fd = std::move(*created);
    // A new log must not vanish with its directory entry after a crash.
    BRIVAK_TRY(sync_dir(fs, dir));
  } else {
    const IoError* io = created.error().io_error();
    if (io == nullptr || io->os_errno() != EEXIST) return make_err(std::move(created).error());
    auto existing = open_file(fs, path, O_RDWR);
    if (existing.is_err()) return make_err(std::move(existing).error());
    fd = std::move(*existing);
  }
  if (engine == nullptr) engine = EncryptionEngine::disabled();
  return std::unique_ptr<TxnWal>(
      new TxnWal(path, std::move(engine), db_uuid, key_epoch, fs, std::move(fd)));
}

TxnWal::~TxnWal() {
  MutexLock lock(mu_);
  if (failed_ == nullptr) (void)flush_locked();
}

Bytes TxnWal::frame_aad(uint64_t frame_index) const {
  Bytes aad(1 + 16 + 4 + 8);
  aad[0] = kFrameAadDomain;
  std::memcpy(aad.data() + 1, db_uuid_.data(), 16);
  put_u32(aad.data() + 17, key_epoch_);
  put_u64(aad.data() + 21, frame_index);
  return aad;
}

BrivakResult<Bytes> TxnWal::encrypt_frame(std::span<const uint8_t> body,
                                          uint64_t frame_index) const {
  Bytes frame(4 + body.size() + kBlobOverhead);
  BRIVAK_TRY(encrypt_frame_to(body, frame_index, frame.data()));
  return frame;
}

BrivakStatus TxnWal::encrypt_frame_to(std::span<const uint8_t> body, uint64_t frame_index,
                                      uint8_t* out) const {
  const size_t blob_size = body.size() + kBlobOverhead;
  put_u32(out, static_cast<uint32_t>(blob_size));
  auto sealed = engine_->encrypt_with_aad_to(body, frame_aad(frame_index),
                                             std::span<uint8_t>(out + 4, blob_size));
  if (sealed.is_err()) return make_err(sealed.error().to_brivak());
  return ok_status<BrivakError>();
}

BrivakError TxnWal::fail_locked(BrivakError error) {
  if (failed_ == nullptr) {
    failed_ = std::make_unique<BrivakError>(error);
    has_failed_.store(true, std::memory_order_release);
    logger(kWalLogTarget)
        .error("Write-ahead log {} failed: {}; every later write is refused until the store "
               "is reopened",
               path_, error.to_string());
    // Cut the file back (best effort) to its length at the last successful sync, so that
    // records of commits reported failed do not come back at the next open. Whatever the
    // buffer still holds is dropped with them.
    used_ = 0;
    if (fs_.ftruncate(fd_.get(), static_cast<off_t>(synced_length_)) == 0) {
      (void)fs_.fsync(fd_.get());
      file_length_ = synced_length_;
      allocated_ = synced_length_;
    }
  }
  return error;
}

BrivakStatus TxnWal::write_out_locked(std::span<const uint8_t> bytes) {
  const uint64_t end = file_length_ + bytes.size();
  if (end > allocated_) {
    // The write or the reservation moves the file's size.
    size_changed_ = true;
    ++size_changes_;
    if (reserve_ahead_) {
      // A quarter of the log ahead, from 1 MiB to 64 MiB: few reservations (each costs an
      // fsync) and little unused space.
      constexpr uint64_t kMinStep = uint64_t{1} << 20;
      constexpr uint64_t kMaxStep = uint64_t{64} << 20;
      const uint64_t want = end + std::clamp<uint64_t>(end / 4, kMinStep, kMaxStep);
      if (fs_.fallocate(fd_.get(), static_cast<off_t>(allocated_),
                        static_cast<off_t>(want - allocated_)) == 0) {
        allocated_ = want;
      } else {
        reserve_ahead_ = false;  // the log then grows by its writes, every sync an fsync
      }
    }
  }
  auto written = write_all(fs_, fd_.get(), bytes);
  if (written.is_err()) return make_err(fail_locked(std::move(written).error()));
  file_length_ = end;
  allocated_ = std::max(allocated_, end);
  return ok_status<BrivakError>();
}

BrivakStatus TxnWal::sync_fd_locked() {
  const bool full = size_changed_;
  size_changed_ = false;
  const int rc = full ? fs_.fsync(fd_.get()) : fs_.fdatasync(fd_.get());
  if (rc != 0) return make_err(fail_locked(BrivakError::io_errno(errno)));
  return ok_status<BrivakError>();
}

uint64_t TxnWal::length() const {
  MutexLock lock(mu_);
  return file_length_;
}

BrivakStatus TxnWal::flush_locked() {
  if (used_ == 0) return ok_status<BrivakError>();
  BRIVAK_TRY(write_out_locked(std::span<const uint8_t>(buf_.get(), used_)));
  used_ = 0;
  return ok_status<BrivakError>();
}

BrivakStatus TxnWal::write_locked(std::span<const uint8_t> bytes) {
  if (bytes.size() > kWalWriteBufferSize - used_) {
    BRIVAK_TRY(flush_locked());
    if (bytes.size() > kWalWriteBufferSize) return write_out_locked(bytes);
  }
  std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return ok_status<BrivakError>();
}

BrivakResult<uint64_t> TxnWal::append_locked(const TxnWalEntry& entry) {
  if (failed_ != nullptr) return make_err(*failed_);
  const bool enc = engine_->enabled();
  BRIVAK_TRY(check_record_size(entry.key.size(), entry.value.size(), enc));
  const size_t record_size = 4 + kMinBodySize + entry.key.size() + entry.value.size();
  const size_t size = record_size + (enc ? kBlobOverhead : 0);
  // Encode in place when the record fits in the write buffer; else build it apart.
  if (size > kWalWriteBufferSize - used_) {
    BRIVAK_TRY(flush_locked());
  }
  uint8_t* dst;
  Bytes apart;
  if (size <= kWalWriteBufferSize) {
    dst = buf_.get() + used_;
  } else {
    apart.resize(size);
    dst = apart.data();
  }
  if (enc) {
    scratch_.resize(record_size);
    encode_record_to(scratch_.data(), entry.entry_type, entry.txn_id, entry.timestamp_us,
                     entry.key, entry.value);
    BRIVAK_TRY(encrypt_frame_to(std::span<const uint8_t>(scratch_).subspan(4),
                                frame_index_.load(), dst));
  } else {
    encode_record_to(dst, entry.entry_type, entry.txn_id, entry.timestamp_us, entry.key,
                     entry.value);
  }
  if (apart.empty()) {
    used_ += size;
  } else {
    BRIVAK_TRY(write_out_locked(apart));
  }
  if (enc) frame_index_.fetch_add(1);
  const uint64_t seq = record_count_.fetch_add(1);
  unsynced_bytes_.fetch_add(size);
  return seq;
}

BrivakResult<uint64_t> TxnWal::append(const TxnWalEntry& entry) {
  MutexLock lock(mu_);
  return append_locked(entry);
}

BrivakResult<uint64_t> TxnWal::append_no_flush(const TxnWalEntry& entry) {
  MutexLock lock(mu_);
  return append_locked(entry);
}

BrivakStatus TxnWal::append_buffer(const TxnWalBuffer& buffer) {
  MutexLock lock(mu_);
  if (failed_ != nullptr) return make_err(*failed_);
  const Bytes& buf = buffer.buf();
  size_t written = 0;
  if (!engine_->enabled()) {
    BRIVAK_TRY(write_locked(buf));
    written = buf.size();
  } else {
    size_t off = 0;
    while (buf.size() - off >= 4) {
      const uint64_t len = get_u32(buf.data() + off);
      if (off + 4 + len > buf.size()) {
        return make_err(
            BrivakError::corruption("txn buffer truncated mid-record during encrypted flush"));
      }
      const size_t size = 4 + len + kBlobOverhead;
      if (size > kWalWriteBufferSize - used_) BRIVAK_TRY(flush_locked());
      const std::span<const uint8_t> body(buf.data() + off + 4, len);
      if (size <= kWalWriteBufferSize) {
        BRIVAK_TRY(encrypt_frame_to(body, frame_index_.load(), buf_.get() + used_));
        used_ += size;
      } else {
        auto frame = encrypt_frame(body, frame_index_.load());
        if (frame.is_err()) return make_err(std::move(frame).error());
        BRIVAK_TRY(write_locked(*frame));
      }
      frame_index_.fetch_add(1);
      written += size;
      off += 4 + len;
    }
  }
  record_count_.fetch_add(buffer.record_count());
  unsynced_bytes_.fetch_add(written);
  return ok_status<BrivakError>();
}

BrivakStatus TxnWal::check_linked_locked() {
  // The link count alone: a query that read the timestamps would make every commit's
  // fdatasync write the inode too.
  const int64_t links = fs_.link_count(fd_.get());
  if (links < 0) return make_err(fail_locked(BrivakError::io_errno(errno)));
  if (links == 0) {
    return make_err(fail_locked(BrivakError::io(IoError::other(
        fmt::format("{} was removed from the data directory; nothing written to it can be "
                    "found again",
                    path_)))));
  }
  return ok_status<BrivakError>();
}

BrivakStatus TxnWal::check_linked() {
  MutexLock lock(mu_);
  if (failed_ != nullptr) return make_err(*failed_);
  return check_linked_locked();
}

std::optional<BrivakError> TxnWal::failure() const {
  if (!has_failed_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lock(mu_);
  return *failed_;
}

BrivakStatus TxnWal::sync() {
  MutexLock lock(mu_);
  if (failed_ != nullptr) return make_err(*failed_);
  BRIVAK_TRY(flush_locked());
  BRIVAK_TRY(sync_fd_locked());
  BRIVAK_TRY(check_linked_locked());
  synced_length_ = file_length_;
  unsynced_bytes_.store(0);
  return ok_status<BrivakError>();
}

BrivakStatus TxnWal::sync_shared() {
  uint64_t target;
  {
    MutexLock lock(mu_);
    if (failed_ != nullptr) return make_err(*failed_);
    BRIVAK_TRY(flush_locked());
    target = file_length_;
    if (synced_length_ >= target) return ok_status<BrivakError>();
  }
  MutexLock one_fsync(sync_mu_);
  uint64_t covered;
  int fd;
  bool full;
  uint64_t changes;
  {
    MutexLock lock(mu_);
    if (failed_ != nullptr) return make_err(*failed_);
    // An fsync that finished while this caller waited may have covered its bytes.
    if (synced_length_ >= target) return ok_status<BrivakError>();
    // Whatever other callers wrote meanwhile rides along on this fsync.
    BRIVAK_TRY(flush_locked());
    covered = file_length_;
    fd = fd_.get();  // the descriptor never changes while the log is open
    full = size_changed_;
    changes = size_changes_;
  }
  // No retry on failure: after a failed sync the kernel may have dropped the dirty pages.
  const int rc = full ? fs_.fsync(fd) : fs_.fdatasync(fd);
  const int err = errno;
  MutexLock lock(mu_);
  if (rc != 0) return make_err(fail_locked(BrivakError::io_errno(err)));
  // A failure meanwhile cut the file back, possibly below `covered`: report it.
  if (failed_ != nullptr) return make_err(*failed_);
  // Only a finished fsync settles the size, and only when it did not change meanwhile: until
  // then a concurrent sync() still sees it changed and does a full fsync itself.
  if (full && size_changes_ == changes) size_changed_ = false;
  BRIVAK_TRY(check_linked_locked());
  synced_length_ = std::max(synced_length_, covered);
  if (synced_length_ == file_length_ && used_ == 0) unsynced_bytes_.store(0);
  return ok_status<BrivakError>();
}

BrivakResult<TxnWalEntry> TxnWal::read_record(WalReader& reader, uint64_t& index) const {
  TxnWalScratch scratch;
  auto view = read_record_view(reader, index, scratch);
  if (view.is_err()) return make_err(std::move(view).error());
  return TxnWalEntry::copy_of(*view);
}

BrivakResult<TxnWalRecordView> TxnWal::read_record_view(WalReader& reader, uint64_t& index,
                                                        TxnWalScratch& scratch) const {
  uint8_t len_bytes[4];
  BRIVAK_TRY(reader.read_exact(len_bytes));
  const uint32_t n = get_u32(len_bytes);
  const bool enc = engine_->enabled();
  if (!enc && n < kMinBodySize) return make_err(BrivakError::corruption("WAL entry too short"));
  if (n > kMaxRecordLength) {
    return make_err(BrivakError::corruption(fmt::format("{} length {} exceeds maximum {}",
                                                        enc ? "encrypted WAL frame" : "WAL entry",
                                                        n, kMaxRecordLength)));
  }
  // Grown, never shrunk: one buffer serves every record of a replay.
  if (scratch.frame.size() < n) scratch.frame.resize(n);
  const std::span<uint8_t> body(scratch.frame.data(), n);
  BRIVAK_TRY(reader.read_exact(body));
  if (!enc) {
    // Every record is checksummed again: the bytes read here are not the ones the open
    // checked, and the file may have changed or failed to read since.
    auto view = parse_record_body(body);
    if (view.is_ok()) ++index;
    return view;
  }
  auto plain = engine_->decrypt_with_aad(body, frame_aad(index));
  if (plain.is_err()) return make_err(plain.error().to_brivak());
  // The plaintext has its own buffer, so the frame buffer keeps its size for the next frame.
  scratch.plain = std::move(*plain);
  auto view = parse_record_body(scratch.plain);
  if (view.is_ok()) ++index;
  return view;
}

BrivakResult<uint64_t> TxnWal::data_end(uint64_t offset, uint64_t size) {
  auto in = open_file(fs_, path_, O_RDONLY);
  if (in.is_err()) return make_err(std::move(in).error());
  Bytes chunk(static_cast<size_t>(std::min<uint64_t>(size - offset, 64 * 1024)));
  for (uint64_t end = size; end > offset;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - offset, chunk.size()));
    if (fs_.lseek(in->get(), static_cast<off_t>(end - want), SEEK_SET) < 0) {
      return make_err(BrivakError::io_errno(errno));
    }
    BRIVAK_TRY(read_exact(fs_, in->get(), std::span<uint8_t>(chunk.data(), want)));
    for (size_t i = want; i > 0; --i) {
      if (chunk[i - 1] != 0) return end - want + i;
    }
    end -= want;
  }
  return offset;
}

BrivakResult<std::string> TxnWal::preserve_tail(uint64_t offset, uint64_t size) {
  // The directory lock is held during open, so the fixed temporary name is ours alone.
  const std::string base = fmt::format("{}.cut-{}", path_, offset);
  const std::string temp = base + ".tmp";
  auto copy = [&]() -> BrivakStatus {
    auto out = open_file(fs_, temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out.is_err()) return make_err(std::move(out).error());
    auto in = open_file(fs_, path_, O_RDONLY);
    if (in.is_err()) return make_err(std::move(in).error());
    if (fs_.lseek(in->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return make_err(BrivakError::io_errno(errno));
    }
    Bytes chunk(64 * 1024);
    for (uint64_t left = size - offset; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      BRIVAK_TRY(read_exact(fs_, in->get(), std::span<uint8_t>(chunk.data(), want)));
      BRIVAK_TRY(write_all(fs_, out->get(), std::span<const uint8_t>(chunk.data(), want)));
      left -= want;
    }
    BRIVAK_TRY(fsync_fd(fs_, out->get()));
    return out->close();
  };
  // A copy that failed half-way leaves no temporary file behind.
  if (auto copied = copy(); copied.is_err()) {
    (void)fs_.unlink(temp);
    return make_err(std::move(copied).error());
  }
  // Never replace an earlier side file: a second cut at the same offset gets a suffix.
  std::string side = base;
  for (int n = 1; fs_.rename_noreplace(temp, side) != 0; ++n) {
    if (errno != EEXIST || n > 1000) {
      const int err = errno;
      (void)fs_.unlink(temp);
      return make_err(BrivakError::io_errno(err));
    }
    side = fmt::format("{}.{}", base, n);
  }
  const size_t slash = path_.find_last_of('/');
  BRIVAK_TRY(sync_dir(fs_, slash == std::string::npos ? "." : path_.substr(0, std::max<size_t>(slash, 1))));
  return side;
}

BrivakStatus TxnWal::recover_state() {
  struct stat st;
  {
    MutexLock lock(mu_);
    if (fs_.fstat(fd_.get(), &st) != 0) return make_err(BrivakError::io_errno(errno));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto reader_or = WalReader::open(path_, fs_);
  if (reader_or.is_err()) return make_err(std::move(reader_or).error());
  WalReader& reader = *reader_or;

  const uint64_t pid = static_cast<uint32_t>(::getpid());
  uint64_t highest = 0;
  uint64_t count = 0;
  uint64_t index = 0;
  uint64_t off = 0;  // start of the record being read; the end of the good prefix
  const bool enc = engine_->enabled();
  // Why the scan stopped before the end of the file (reported when the rest is cut).
  std::string cause;
  bool zero_tail = false;
  auto corrupt = [&](const BrivakError& found) {
    return BrivakError::data_corruption(
        found.kind() == BrivakError::Kind::kCorruption ? found.text() : found.to_string(), fmt::format("{} at byte offset {} (record {})", path_, off, count),
        kCorruptionAdvice);
  };

  // Reads the next `bytes` bytes: true when all are zero (or there are none).
  Bytes zeros_buf;
  auto rest_is_zero = [&](uint64_t bytes) -> BrivakResult<bool> {
    zeros_buf.resize(static_cast<size_t>(std::min<uint64_t>(bytes, 64 * 1024)));
    for (uint64_t left = bytes; left > 0;) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, zeros_buf.size()));
      BRIVAK_TRY(reader.read_exact(std::span<uint8_t>(zeros_buf.data(), chunk)));
      if (!std::all_of(zeros_buf.begin(), zeros_buf.begin() + chunk, [](uint8_t b) { return b == 0; })) {
        return false;
      }
      left -= chunk;
    }
    return true;
  };
  Bytes payload_buf;  // one buffer for every record, grown as needed
  uint32_t last_len = 0;  // the length field of the record at `off`, once read
  // A plain log stops at the first record it cannot read; an encrypted one refuses to
  // open on anything but a torn tail, since a frame that fails to open may be tampering.
  while (off < size) {
    const uint64_t remaining = size - off;
    if (remaining < 4) {
      cause = "the last record's length field is cut short (torn write)";
      break;
    }
    uint8_t len_bytes[4];
    BRIVAK_TRY(reader.read_exact(len_bytes));
    const uint32_t n = get_u32(len_bytes);
    last_len = n;
    // The maximum first: a length the writer never writes is damage, not a torn write,
    // however far past the end of the file it points.
    if (n > kMaxRecordLength) {
      const BrivakError found = BrivakError::corruption(
          fmt::format("{} length {} exceeds maximum {}", enc ? "encrypted WAL frame" : "WAL entry",
                      n, kMaxRecordLength));
      if (enc) return make_err(corrupt(found));
      cause = found.to_string();
      break;
    }
    if (n == 0) {
      auto all_zero = rest_is_zero(remaining - 4);
      if (all_zero.is_err()) return make_err(std::move(all_zero).error());
      if (*all_zero) {
        zero_tail = true;  // space reserved ahead of the writes: the log ends here
        break;
      }
      if (enc) return make_err(corrupt(BrivakError::corruption("encrypted WAL frame of length 0")));
      cause = BrivakError::corruption("WAL entry too short").to_string();
      break;
    }
    if (!enc && n < kMinBodySize) {
      cause = BrivakError::corruption("WAL entry too short").to_string();
      break;
    }
    if (uint64_t{n} > remaining - 4) {
      cause = "the last record runs past the end of the file (torn write)";
      break;
    }
    const uint64_t after = remaining - 4 - n;  // bytes of the file after this record
    if (payload_buf.size() < n) payload_buf.resize(n);
    const std::span<uint8_t> payload(payload_buf.data(), n);
    BRIVAK_TRY(reader.read_exact(payload));
    Bytes opened;
    if (enc) {
      auto plain = engine_->decrypt_with_aad(payload, frame_aad(index));
      if (plain.is_err()) {
        // A last frame that fails authentication (nothing but reserved zero space after
        // it) is a torn write, unless no frame has opened at all: then a wrong key is as
        // likely, and cutting would hide data. Reading the rest only ends this open.
        bool torn = false;
        if (count > 0) {
          auto zeros = rest_is_zero(after);
          if (zeros.is_err()) return make_err(std::move(zeros).error());
          torn = *zeros;
        }
        if (torn) {
          cause = "the last frame fails authentication (torn write)";
          break;
        }
        return make_err(plain.error().to_brivak());
      }
      opened = std::move(*plain);
    }
    auto entry = parse_record_body(enc ? std::span<const uint8_t>(opened) : payload);
    if (entry.is_err()) {
      const BrivakError found =
          entry.error().is_unexpected_eof()
              ? BrivakError::corruption(
                    "WAL record length mismatch: the key and value lengths run past the record")
              : entry.error();
      if (enc) return make_err(corrupt(found));
      cause = found.to_string();
      break;
    }
    ++count;
    ++index;
    if ((entry->txn_id >> 32) == pid) highest = std::max<uint64_t>(highest, entry->txn_id & 0xffffffffu);
    off += 4 + uint64_t{n};
  }

  if (off < size && !zero_tail) {
    // The written bytes end at the last nonzero one: what follows is reserved space. A
    // record torn inside it is judged as if the file ended there, as a torn record at the
    // end of a file without reserved space is.
    auto written_end = data_end(off, size);
    if (written_end.is_err()) return make_err(std::move(written_end).error());
    const uint64_t written = *written_end - off;
    if (*written_end < size) {
      if (written < 4) {
        cause = "the last record's length field is cut short (torn write)";
      } else if (last_len <= kMaxRecordLength && last_len >= (enc ? 1 : kMinBodySize) &&
                 uint64_t{last_len} > written - 4) {
        cause = "the last record runs past the end of the file (torn write)";
      }
    }
    // Cut the rest now, so that records appended from here on are read back; but first
    // keep the written bytes beside the log: nothing an operator may still need is destroyed.
    auto side = preserve_tail(off, *written_end);
    if (side.is_err()) return make_err(std::move(side).error());
    logger(kWalLogTarget)
        .warn("Write-ahead log {} is unreadable from byte offset {}: {}; the {} bytes from there "
              "on were copied to {} and cut from the log",
              path_, off, cause, written, *side);
    MutexLock lock(mu_);
    if (fs_.ftruncate(fd_.get(), static_cast<off_t>(off)) != 0) {
      return make_err(BrivakError::io_errno(errno));
    }
    BRIVAK_TRY(fsync_fd(fs_, fd_.get()));
  }
  {
    MutexLock lock(mu_);
    if (fs_.lseek(fd_.get(), static_cast<off_t>(off), SEEK_SET) < 0) {
      return make_err(BrivakError::io_errno(errno));
    }
    file_length_ = off;
    synced_length_ = off;
    allocated_ = zero_tail ? size : off;
  }
  next_txn_id_.store((pid << 32) + highest + 1);
  record_count_.store(count);
  frame_index_.store(count);
  return ok_status<BrivakError>();
}

// ---------------------------------------------------------------------------------------
// Clock

uint64_t cached_now_us() {
  struct Cache {
    bool filled = false;
    int64_t mono_ns = 0;
    uint64_t wall_us = 0;
  };
  thread_local Cache cache;
  timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t mono_ns = int64_t{mono.tv_sec} * 1'000'000'000 + mono.tv_nsec;
  if (cache.filled && mono_ns - cache.mono_ns < 1'000'000) {
    return cache.wall_us + static_cast<uint64_t>(mono_ns - cache.mono_ns) / 1000;
  }
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  // A clock set before 1970 gives 0 rather than a wrapped or fatal value.
  const uint64_t wall_us =
      wall.tv_sec < 0 ? 0
                      : static_cast<uint64_t>(wall.tv_sec) * 1'000'000 +
                            static_cast<uint64_t>(wall.tv_nsec) / 1000;
  cache = {true, mono_ns, wall_us};
  return wall_us;
}

}  // namespace brivak::storage
