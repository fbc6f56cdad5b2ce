#pragma once
// The memtables of the persistent store: every version of every key, in
// memory, rebuilt from the log at each open.
//
// - `VersionChain`: a key's committed versions plus at most one uncommitted version (the
//   first writer holds the key until it commits or aborts). The rules are those of
//   `BinarySearchChain`: versions ordered by commit timestamp, found by binary search, a
//   version stamped with a timestamp equal to an existing one counts as newer.
// - `MvccMemTable`: byte-string keys in a ChainTable, optionally with the ordered
//   key index (DeferredSortedIndex) for ordered scans. A chain is never removed and never
//   moves while the memtable lives, so the index holds each key's chain address and an
//   ordered scan reads the chains in place with every shard's writers kept out, with no
//   hash lookup per key.
// - `ArenaMvccMemTable`: keys held as `ArenaKeyHandle` (FNV-1a 64 hash, up to 24 bytes
//   inline), no ordered index.
// - `MemTableKind`: the one memtable of an open store, either kind, built from the
//   memtable mode (1 or 2: hash memtable with index; anything else: arena).
//
// Visibility: a read by transaction T with snapshot s sees T's own uncommitted version,
// else the newest version committed below s; a tombstone reads as not found.
//
// Thread safety: every member function may be called from any thread. A chain is only
// changed under its shard's write lock, so the conflict check and the placing of an
// uncommitted version are one step per key; commit stamps key by key. An ordered scan
// excludes every shard's writers over at most kScanKeysPerHold keys at a time: in a reader
// slot while no writer is in any shard, else holding every shard's read lock.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/brivak_error.h"
#include "core/src/keyed_hash.h"
#include "core/src/mutex.h"
#include "core/src/sharded_map.h"
#include "storage/src/deferred_sorted_index.h"
#include "storage/src/huge_page_allocator.h"
#include "storage/src/internal/reader_slots.h"
#include "storage/src/key_set.h"

namespace brivak::storage {

inline constexpr char kWriteWriteConflictText[] = "Write-write conflict detected";

// A version's value: none (a tombstone), bytes the version owns (while it is
// uncommitted, or a replayed rewrite that did not fit its arena bytes), or bytes kept in
// its memtable's ValueArena (once committed), which live as long as the memtable.
// 24 bytes (pointer, length, owned capacity, kind), so a chain holding two versions inline
// stays small: every key of a memtable holds one chain.
class StoredValue {
 public:
  StoredValue() = default;
  StoredValue(std::nullopt_t) {}
  StoredValue(const std::string& owned) { own(owned); }
  StoredValue(const char* owned) { own(owned); }
  StoredValue(const std::optional<std::string>& owned) {
    if (owned) own(*owned);
  }
  // Bytes the caller keeps alive as long as this value (a ValueArena's).
  static StoredValue kept_elsewhere(std::string_view bytes) {
    StoredValue s;
    s.data_ = bytes.data();
    s.size_ = bytes.size();
    s.kind_ = Kind::kKept;
    return s;
  }
  // A value owning a copy of `bytes`.
  static StoredValue owned_copy(std::string_view bytes) {
    StoredValue s;
    s.own(bytes);
    return s;
  }

  StoredValue(const StoredValue& o) { *this = o; }
  StoredValue(StoredValue&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)), kind_(std::exchange(o.kind_, Kind::kNone)) {}
  StoredValue& operator=(const StoredValue& o) {
    if (this == &o) return *this;
    if (o.kind_ == Kind::kOwned) {
      assign_owned(*o);
    } else {
      release();
      data_ = o.data_;
      size_ = o.size_;
      kind_ = o.kind_;
    }
    return *this;
  }
  StoredValue& operator=(StoredValue&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      kind_ = std::exchange(o.kind_, Kind::kNone);
    }
    return *this;
  }
  ~StoredValue() { release(); }

  bool has_value() const { return kind_ != Kind::kNone; }
  explicit operator bool() const { return has_value(); }
  bool owned() const { return kind_ == Kind::kOwned; }
  // Makes this value own a copy of `bytes`, reusing the room of bytes it already owns when
  // they fit.
  void assign_owned(std::string_view bytes) {
    if (kind_ == Kind::kOwned && bytes.size() <= cap_) {
      if (!bytes.empty()) std::memcpy(const_cast<char*>(data_), bytes.data(), bytes.size());
      size_ = bytes.size();
      return;
    }
    release();
    own(bytes);
  }
  // The bytes; only when has_value().
  std::string_view operator*() const { return std::string_view(data_, size_); }

 private:
  enum class Kind : uint8_t { kNone, kOwned, kKept };

  void own(std::string_view bytes) {
    char* p = bytes.empty() ? nullptr : new char[bytes.size()];
    if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
    data_ = p;
    size_ = bytes.size();
    // A room above 4 GiB is never reused (a value that large never reaches the memtable).
    cap_ = bytes.size() <= UINT32_MAX ? static_cast<uint32_t>(bytes.size()) : 0;
    kind_ = Kind::kOwned;
  }
  void release() {
    if (kind_ == Kind::kOwned) delete[] data_;
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
    kind_ = Kind::kNone;
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
  uint32_t cap_ = 0;  // kOwned: the bytes owned at data_
  Kind kind_ = Kind::kNone;
};

// A block of kHugeBlockBytes aligned to its size and offered to the kernel as one huge page
// (madvise, best effort: without huge pages it is filled 4 KiB at a time, as any other).
// The value arena and the chain table take their large blocks this way.
struct HugeBlockFree {
  void operator()(std::byte* p) const;
};
using HugeBlock = std::unique_ptr<std::byte, HugeBlockFree>;
inline constexpr size_t kHugeBlockBytes = kHugePageBytes;
// A new huge block, or nullptr when none could be had.
HugeBlock new_huge_block();

struct Version {
  StoredValue value;  // none: a tombstone
  uint64_t txn_id = 0;
  uint64_t commit_ts = 0;  // 0 while uncommitted
};

// The bytes of a memtable's committed values, in blocks freed only with the memtable (a
// version dropped once no snapshot sees it leaves its bytes here), so a committed value
// needs no heap chunk of its own, and closing a store frees a few blocks instead of one
// chunk per version. Values above a quarter block get a block of their own, so a block
// wastes at most a quarter of itself.
// Once the shared blocks hold kHugeBlocksFrom bytes (a load or a replay), new shared blocks
// are kHugeBlockSize bytes, aligned to it and offered to the kernel as one huge page
// (madvise, best effort): filling a block then takes one page fault instead of one per
// 4 KiB, and on virtual machines a fault costs more than copying the page's values.
// Small stores keep small blocks.
// Thread safety: `keep` may be called from any thread; a Run is used by one thread.
class ValueArena {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kHugeBlockSize = kHugeBlockBytes;
  static constexpr size_t kHugeBlocksFrom = 2 * 1024 * 1024;
  // The bytes a Run takes from the arena at its first take (or the value, if larger), and
  // the most it takes at a time.
  static constexpr size_t kFirstRunBytes = 512;
  static constexpr size_t kRunBytes = 16 * 1024;

  // A stretch of arena bytes that one writer (a commit) fills without the arena's lock,
  // taking bytes under it in steps that double from kFirstRunBytes up to kRunBytes, so a
  // commit of many values takes the lock a few times instead of once per value, and its
  // values lie side by side in the order kept. What the run has not filled goes back to
  // the arena when it ends, unless another run or keep() took bytes after it: then its
  // unused tail stays dead, at most its last take (kFirstRunBytes for a run of a few small
  // values, so concurrent small commits waste little).
  class Run {
   public:
    explicit Run(ValueArena& arena) : arena_(&arena) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    // A copy of `bytes` that lives as long as the arena.
    std::string_view keep(std::string_view bytes);

   private:
    ValueArena* arena_;
    char* next_ = nullptr;
    size_t left_ = 0;
    size_t take_ = kFirstRunBytes;  // the size of the next take
  };

  // A copy of `bytes` that lives as long as the arena.
  std::string_view keep(std::string_view bytes);
  // The bytes held in blocks (tests).
  size_t block_bytes() const;

 private:
  std::string_view keep_locked(std::string_view bytes) BRIVAK_REQUIRES(mu_);
  // Takes `size` bytes (at most a quarter block) for a Run.
  char* take_locked(size_t size) BRIVAK_REQUIRES(mu_);
  // Returns the `left` bytes at `at` that a Run did not fill, when nothing was taken
  // after them.
  void give_back_locked(char* at, size_t left) BRIVAK_REQUIRES(mu_);

  // A huge block (aligned_alloc), or nullptr when none could be had.
  char* new_huge_block_locked() BRIVAK_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks_ BRIVAK_GUARDED_BY(mu_);
  std::vector<HugeBlock> huge_blocks_ BRIVAK_GUARDED_BY(mu_);
  size_t shared_bytes_ BRIVAK_GUARDED_BY(mu_) = 0;  // bytes of the blocks values share
  char* next_ BRIVAK_GUARDED_BY(mu_) = nullptr;
  size_t left_ BRIVAK_GUARDED_BY(mu_) = 0;
};

// A chain's committed versions, contiguous. Most keys have one or two versions (a row as
// loaded, or its last two values once rewrites drop what no snapshot can see): up to two
// are held inline, so such a chain allocates nothing of its own and a scan finds the
// newest version beside the key without a second memory load; from the third version on
// they all live in one heap array, and the list moves back inline when drop_front leaves
// two or fewer. 96 bytes (two versions, the array's pointer, count and capacity): every
// key of a memtable holds one.
class VersionList {
 public:
  VersionList() = default;
  VersionList(const VersionList& o) { *this = o; }
  VersionList(VersionList&& o) noexcept { *this = std::move(o); }
  VersionList& operator=(const VersionList& o) {
    if (this == &o) return *this;
    clear();
    if (o.many_ == nullptr) {
      for (size_t i = 0; i < o.n_; ++i) inline_[i] = o.inline_[i];
    } else {
      many_ = new Version[o.n_];
      cap_ = o.n_;
      for (size_t i = 0; i < o.n_; ++i) many_[i] = o.many_[i];
    }
    n_ = o.n_;
    return *this;
  }
  VersionList& operator=(VersionList&& o) noexcept {
    if (this == &o) return *this;
    clear();
    if (o.many_ == nullptr) {
      for (size_t i = 0; i < o.n_; ++i) inline_[i] = std::exchange(o.inline_[i], Version{});
    } else {
      many_ = std::exchange(o.many_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
    }
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  ~VersionList() { delete[] many_; }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Version* begin() { return many_ == nullptr ? inline_ : many_; }
  const Version* begin() const { return many_ == nullptr ? inline_ : many_; }
  Version* end() { return begin() + size(); }
  const Version* end() const { return begin() + size(); }
  Version& operator[](size_t i) { return begin()[i]; }
  const Version& operator[](size_t i) const { return begin()[i]; }
  Version& back() { return begin()[size() - 1]; }
  const Version& back() const { return begin()[size() - 1]; }

  // Inserts `v` in front of `pos` (a position of this list).
  void insert(const Version* pos, Version v) {
    const size_t at = static_cast<size_t>(pos - begin());
    if (many_ == nullptr && n_ < kInline) {
      for (size_t i = n_; i > at; --i) inline_[i] = std::move(inline_[i - 1]);
      inline_[at] = std::move(v);
      ++n_;
      return;
    }
    if (many_ == nullptr || n_ == cap_) {
      const uint32_t cap = many_ == nullptr ? 2 * kInline : 2 * cap_;
      Version* grown = new Version[cap];
      Version* from = begin();
      for (size_t i = 0; i < n_; ++i) grown[i] = std::exchange(from[i], Version{});
      delete[] many_;
      many_ = grown;
      cap_ = cap;
    }
    for (size_t i = n_; i > at; --i) many_[i] = std::move(many_[i - 1]);
    many_[at] = std::move(v);
    ++n_;
  }

  // Removes the `count` oldest versions (count <= size()).
  void drop_front(size_t count) {
    if (count == 0) return;
    Version* first = begin();
    for (size_t i = count; i < n_; ++i) first[i - count] = std::move(first[i]);
    for (size_t i = n_ - count; i < n_; ++i) first[i] = Version{};
    n_ -= static_cast<uint32_t>(count);
    if (many_ == nullptr || n_ > kInline) return;
    for (size_t i = 0; i < n_; ++i) inline_[i] = std::move(many_[i]);
    delete[] std::exchange(many_, nullptr);
    cap_ = 0;
  }

 private:
  static constexpr uint32_t kInline = 2;

  void clear() {
    for (Version& v : inline_) v = Version{};
    delete[] std::exchange(many_, nullptr);
    n_ = 0;
    cap_ = 0;
  }

  // Exactly one holds the versions: `inline_` while there are up to kInline (many_ null),
  // `many_` (cap_ of them allocated) above.
  Version inline_[kInline];
  Version* many_ = nullptr;
  uint32_t n_ = 0;
  uint32_t cap_ = 0;
};
static_assert(sizeof(VersionList) <= 96, "a chain's inline versions grew");

// A chain's uncommitted version, held on the heap only while there is one (most chains
// have none, and every key holds a chain): an optional<Version> that costs one pointer.
// A version placed with assign_copy keeps its value's bytes in the same heap block, behind
// the Version, so placing a write costs one allocation; a later assign_copy of the same
// chain reuses the block when the bytes fit.
class UncommittedVersion {
 public:
  UncommittedVersion() = default;
  UncommittedVersion(const UncommittedVersion& o) { *this = o; }
  UncommittedVersion(UncommittedVersion&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  UncommittedVersion& operator=(const UncommittedVersion& o) {
    if (this == &o) return *this;
    if (o.box_ == nullptr) {
      reset();
    } else if (o.value_in_box()) {
      assign_copy(o->txn_id, o->value);
      box_->version.commit_ts = o->commit_ts;
    } else {
      *this = Version(*o);
    }
    return *this;
  }
  UncommittedVersion& operator=(UncommittedVersion&& o) noexcept {
    if (this != &o) {
      reset();
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  // Holds `v` as it is (its value owned, kept elsewhere or none).
  UncommittedVersion& operator=(Version v) {
    if (box_ == nullptr) box_ = new_box(0);
    box_->version = std::move(v);
    return *this;
  }
  ~UncommittedVersion() { reset(); }

  // Holds transaction `txn_id`'s version of `value` (none: a tombstone), with a copy of its
  // bytes in this version's own block.
  void assign_copy(uint64_t txn_id, const StoredValue& value) {
    const size_t size = value ? (*value).size() : 0;
    if (box_ == nullptr || box_->room < size) {
      reset();
      box_ = new_box(size);
    }
    Version& v = box_->version;
    v.txn_id = txn_id;
    v.commit_ts = 0;
    if (!value) {
      v.value = StoredValue();
      return;
    }
    char* bytes = box_bytes(box_);
    if (size != 0) std::memmove(bytes, (*value).data(), size);
    v.value = StoredValue::kept_elsewhere(std::string_view(bytes, size));
  }
  // Whether the value's bytes are the copy assign_copy keeps in this block (they go when
  // the version is reset or replaced).
  bool value_in_box() const {
    return box_ != nullptr && box_->version.value && !box_->version.value.owned() &&
           (*box_->version.value).data() == box_bytes(box_);
  }
  // Moves the version out and empties this one; a value kept in the block comes out as a
  // copy the returned version owns. Only when has_value().
  Version take() {
    Version v = std::move(box_->version);
    if (v.value && !v.value.owned() && (*v.value).data() == box_bytes(box_)) {
      v.value = StoredValue::owned_copy(*v.value);
    }
    reset();
    return v;
  }

  bool has_value() const { return box_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() {
    if (box_ == nullptr) return;
    box_->~Box();
    ::operator delete(static_cast<void*>(std::exchange(box_, nullptr)));
  }
  Version& operator*() { return box_->version; }
  const Version& operator*() const { return box_->version; }
  Version* operator->() { return &box_->version; }
  const Version* operator->() const { return &box_->version; }

 private:
  // The version, then `room` bytes for its value.
  struct Box {
    Version version;
    size_t room = 0;
  };
  static Box* new_box(size_t room) {
    Box* b = new (::operator new(sizeof(Box) + room)) Box();
    b->room = room;
    return b;
  }
  static char* box_bytes(Box* b) { return reinterpret_cast<char*>(b + 1); }
  static const char* box_bytes(const Box* b) { return reinterpret_cast<const char*>(b + 1); }

  Box* box_ = nullptr;
};

struct VersionChain {
  // Committed versions in commit-timestamp order, stored oldest first so that the common
  // commit appends; "newest first" is this list read from the back.
  VersionList versions;
  UncommittedVersion uncommitted;
};

namespace BinarySearchChain {
// Stamps T's uncommitted version with `commit_ts` and moves it among the committed
// versions (after every version with a timestamp <= commit_ts, i.e. in front of an
// equal one in newest-first order). Returns commit_ts, or nullopt when the chain has no
// uncommitted version of T (nothing changed). With `oldest_snapshot` non-zero (no
// snapshot below it is in use or will be taken) it first drops every committed version
// that such snapshots cannot see: those followed by a version stamped below it.
std::optional<uint64_t> commit(VersionChain& chain, uint64_t txn_id, uint64_t commit_ts,
                               uint64_t oldest_snapshot = 0);
// Puts `v` (stamped) among the committed versions where commit would move it: after every
// version stamped at or below its timestamp.
void insert_committed(VersionChain& chain, Version v);
// The version T sees at snapshot `snapshot`, or nullptr. Tombstones are returned too.
// The common chain (one committed version, or a newest version below the snapshot) is
// decided without a search.
inline const Version* visible(const VersionChain& chain, uint64_t txn_id, uint64_t snapshot) {
  if (chain.uncommitted && chain.uncommitted->txn_id == txn_id) [[unlikely]] {
    return &*chain.uncommitted;
  }
  const Version* first = chain.versions.begin();
  const size_t n = chain.versions.size();
  if (n == 0) return nullptr;
  if (first[n - 1].commit_ts < snapshot) [[likely]] return &first[n - 1];
  // The first version stamped at or above the snapshot; the one before it is the newest
  // version committed below the snapshot.
  const Version* pos = std::lower_bound(first, first + n - 1, snapshot,
                                        [](const Version& x, uint64_t ts) { return x.commit_ts < ts; });
  return pos == first ? nullptr : pos - 1;
}
}  // namespace BinarySearchChain

// The value T sees in `chain` at `snapshot`, or nullptr (no chain, nothing visible,
// tombstone); it lives while the caller holds the chain's shard lock.
inline const StoredValue* visible_value(const VersionChain* chain, uint64_t txn_id,
                                        uint64_t snapshot) {
  if (chain == nullptr) [[unlikely]] return nullptr;
  const Version* v = BinarySearchChain::visible(*chain, txn_id, snapshot);
  return v != nullptr && v->value ? &v->value : nullptr;
}

// One visible entry of a scan.
struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// Receives each visible entry of a prefix scan, by view: key and value point into the
// memtable and are valid only during the call. The call runs while the memtable keeps its
// writers out (the ordered index's read lock and the shards' scan exclusion), so it must
// not call back into the memtable or the store that owns it, and should be short.
//
// A borrowed reference to the caller's callable (a lambda passed straight to a scan): it
// neither copies nor owns it, so it must not outlive it, and a call costs one indirect
// call with no allocation. Scans inside the store take the callable as a template
// parameter instead (`visit_visible`), with no indirect call at all.
class ScanVisitor {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ScanVisitor> &&
             std::is_invocable_r_v<void, F&, std::string_view, std::string_view>)
  ScanVisitor(F&& fn)  // NOLINT(google-explicit-constructor): lambdas convert implicitly
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* target, std::string_view key, std::string_view value) {
          (*static_cast<std::remove_reference_t<F>*>(target))(key, value);
        }) {}

  void operator()(std::string_view key, std::string_view value) const { call_(target_, key, value); }

 private:
  void* target_;
  void (*call_)(void*, std::string_view, std::string_view);
};

// The default of visit_visible's `expect`: the count is not wanted.
struct IgnoreCount {
  void operator()(size_t) const {}
};

// The room a collecting scan makes for its entries up front: the keys under its prefix,
// up to this many (beyond it the output grows as it fills).
inline constexpr size_t kScanReserveLimit = 4096;

// One write of a replayed transaction: a value, or nullopt for a deletion.
struct ReplayWrite {
  std::string_view key;
  std::optional<std::string_view> value;
};

// The chains of MvccMemTable by key: a power of two of shards (chosen by the top bits of a
// randomly keyed hash), each an open-addressing table of (hash, chain) slots probed
// linearly, behind its own reader-writer lock. A chain and its key's bytes lie side by side
// in the shard's blocks, which are freed only with the table, so a new key costs no heap
// allocation of its own, a chain and its key never move (growing a shard moves only its
// 16-byte slots), and a lookup reads one slot, then the chain beside its key. Once the
// blocks hold kHugeBlocksFrom bytes (a load or a replay), new blocks are chunks of 2 MiB
// blocks shared by the shards and offered to the kernel as huge pages (as ValueArena's).
// Callbacks run under the shard's lock (as ShardedMap's) and must not call back into the
// table. Thread safety: every member function may be called from any thread.
class ChainTable {
 public:
  ChainTable();
  ~ChainTable();
  ChainTable(const ChainTable&) = delete;
  ChainTable& operator=(const ChainTable&) = delete;

  // Calls fn(std::string_view stored_key, VersionChain&, bool inserted) under the shard's
  // write lock on the chain of `key`, made empty first when absent; returns what fn returns.
  // `stored_key` and the chain live, unmoved, as long as the table.
  template <typename F>
  decltype(auto) upsert_with(std::string_view key, F&& fn) {
    return upsert_hashed(hash_of(key), key, std::forward<F>(fn));
  }
  // upsert_with for a key whose hash_of is `h`.
  template <typename F>
  decltype(auto) upsert_hashed(uint64_t h, std::string_view key, F&& fn) {
    Shard& s = shard_for(h);
    SlotWriterLock lock(s.mu, s.writing, scan_slots_);
    return upsert_locked(s, h, key, std::forward<F>(fn));
  }
  // The hash the table files `key` under, and the shard that holds a key of hash `h` (for
  // with_write_in).
  uint64_t hash_of(std::string_view key) const { return hash_(key); }
  size_t shard_of_hash(uint64_t h) const { return h >> shard_shift_; }
  // Runs fn(upsert) holding every shard's write lock (taken in shard order), where
  // upsert(key, f) is upsert_with(key, f) without a lock of its own: a batch of many keys
  // (a replayed transaction) takes each shard's lock once instead of once per key.
  template <typename F>
  void with_all_write(F&& fn) BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<size_t> all(shard_count_);
    std::iota(all.begin(), all.end(), size_t{0});
    ShardWriters held(*this, all);
    std::forward<F>(fn)([this](std::string_view key, auto&& f) BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
      const uint64_t h = hash_(key);
      return upsert_locked(shard_for(h), h, key, f);
    });
  }
  // Calls fn(VersionChain*) under the shard's write lock, nullptr when `key` is absent.
  template <typename F>
  decltype(auto) with_write(std::string_view key, F&& fn) {
    const uint64_t h = hash_(key);
    Shard& s = shard_for(h);
    SlotWriterLock lock(s.mu, s.writing, scan_slots_);
    Node* node = find(s, h, key);
    return std::forward<F>(fn)(node == nullptr ? nullptr : &node->chain);
  }
  // Calls fn(const VersionChain*) under the shard's read lock, nullptr when `key` is absent.
  template <typename F>
  decltype(auto) with_read(std::string_view key, F&& fn) const {
    const uint64_t h = hash_(key);
    const Shard& s = shard_for(h);
    ReaderLock lock(s.mu);
    const Node* node = find(s, h, key);
    return std::forward<F>(fn)(node == nullptr ? nullptr : &node->chain);
  }
  // Runs fn() with no writer in any shard; inside, chains may be read through addresses
  // kept from earlier calls. When no shard has a writer in it, fn runs in a reader slot
  // (ReaderSlots: no lock word shared with other readers); else it runs holding every
  // shard's read lock, taken in shard order. fn must not wait for a writer.
  template <typename F>
  void with_all_read(F&& fn) const BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
    {
      InScanSlot in(scan_slots_);
      if (!any_shard_writing()) {
        std::forward<F>(fn)();
        return;
      }
    }
    AllShardsRead held(*this);
    std::forward<F>(fn)();
  }
  // Calls fn(std::string_view key, const VersionChain&) for every chain, shard by shard
  // under each read lock, in no particular order.
  template <typename F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < shard_count_; ++i) {
      const Shard& s = shards_[i];
      ReaderLock lock(s.mu);
      for (const Slot& slot : s.slots) {
        if (slot.node != nullptr) fn(slot.node->key(), std::as_const(slot.node->chain));
      }
    }
  }
  // Calls fn(VersionChain&) for every chain, shard by shard under each write lock.
  template <typename F>
  void for_each_mut(F&& fn) {
    for (size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      SlotWriterLock lock(s.mu, s.writing, scan_slots_);
      for (Slot& slot : s.slots) {
        if (slot.node != nullptr) fn(slot.node->chain);
      }
    }
  }
  // Calls fn() under the write lock of shard `shard`; inside, fn may change the chains that
  // shard holds, through addresses kept from earlier calls.
  template <typename F>
  decltype(auto) with_write_in(size_t shard, F&& fn) {
    SlotWriterLock lock(shards_[shard].mu, shards_[shard].writing, scan_slots_);
    return std::forward<F>(fn)();
  }
  // Calls fn() under the write locks of `shards` (ascending, each once), taken in that
  // order: writers that lock several shards take them in one order, so they cannot
  // deadlock with each other or with a scan taking every read lock in shard order.
  template <typename F>
  void with_writes_in(std::span<const size_t> shards, F&& fn) {
    ShardWriters locks(*this, shards);
    std::forward<F>(fn)();
  }
  // Starts fetching the slot where a lookup of `key` begins, without any lock: a caller
  // that has other work to do before its upsert_with overlaps the cache miss with it. A
  // hint only (it may read a slot array a concurrent growth has just replaced).
  void prefetch(std::string_view key) const { prefetch_hashed(hash_(key)); }
  // prefetch for a key whose hash_of is `h`.
  void prefetch_hashed(uint64_t h) const {
    const Shard& s = shard_for(h);
    const Slot* slots = s.slot_hint.load(std::memory_order_relaxed);
    __builtin_prefetch(slots + (h & s.mask_hint.load(std::memory_order_relaxed)), 1);
  }
  // Makes room for about `keys` keys, so that inserting them does not grow a shard.
  void reserve(size_t keys);
  // The number of keys, shard by shard.
  size_t size() const;
  size_t shard_count() const { return shard_count_; }

 private:
  // A chain, followed in its block by its key's bytes.
  struct Node {
    VersionChain chain;
    size_t key_size = 0;
    std::string_view key() const {
      return std::string_view(reinterpret_cast<const char*>(this + 1), key_size);
    }
  };
  struct Slot {
    uint64_t hash = 0;
    Node* node = nullptr;  // null: empty
  };
  struct Block {
    std::unique_ptr<std::byte[]> owned;  // null for a chunk of a huge block
    std::byte* bytes = nullptr;
    size_t used = 0;
    size_t size = 0;
  };
  // Aligned so that shards share no cache line: readers and writers of different shards
  // do not pass lines among themselves.
  struct alignas(64) Shard {
    mutable SharedMutex mu;
    // Raised by every writer of the shard before it waits for the scan slots and takes
    // `mu`, lowered after it lets `mu` go (ReaderSlots' protocol).
    WriterFlag writing;
    // A power of two of slots, under 3/4 full: in `owned_slots`, or once the table is
    // large, in a huge block (see rehash).
    std::span<Slot> slots BRIVAK_GUARDED_BY(mu);
    std::unique_ptr<Slot[]> owned_slots BRIVAK_GUARDED_BY(mu);
    size_t count BRIVAK_GUARDED_BY(mu) = 0;
    std::vector<Block> blocks BRIVAK_GUARDED_BY(mu);
    size_t current BRIVAK_GUARDED_BY(mu) = 0;  // the block new nodes go to, when any
    // `slots`' first slot and size - 1, for prefetch, which reads them without `mu`:
    // written under `mu` whenever `slots` changes, so they may lag it by one growth.
    std::atomic<const Slot*> slot_hint{nullptr};
    std::atomic<size_t> mask_hint{0};
  };

  // upsert_with's step with the shard's write lock already held.
  template <typename F>
  decltype(auto) upsert_locked(Shard& s, uint64_t h, std::string_view key, F&& fn)
      BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
    Node* node = find(s, h, key);
    const bool inserted = node == nullptr;
    if (inserted) node = insert(s, h, key);
    return std::forward<F>(fn)(node->key(), node->chain, inserted);
  }
  // Shard write locks over several shards, taken by ReaderSlots' writer side in the order
  // given, released in reverse. (A single shard's is a SlotWriterLock; every change to a
  // chain is made under one of the two.)
  class ShardWriters {
   public:
    ShardWriters(ChainTable& table, std::span<const size_t> shards) BRIVAK_NO_THREAD_SAFETY_ANALYSIS
        : table_(table), shards_(shards) {
      for (size_t i : shards_) {
        lock_after_readers(table_.shards_[i].mu, table_.shards_[i].writing, table_.scan_slots_);
      }
    }
    ~ShardWriters() BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
      for (size_t k = shards_.size(); k-- > 0;) {
        unlock_and_lower(table_.shards_[shards_[k]].mu, table_.shards_[shards_[k]].writing);
      }
    }
    ShardWriters(const ShardWriters&) = delete;
    ShardWriters& operator=(const ShardWriters&) = delete;

   private:
    ChainTable& table_;
    std::span<const size_t> shards_;
  };
  // A scan's stay in a reader slot, left however the scan ends.
  class InScanSlot {
   public:
    explicit InScanSlot(const ReaderSlots& slots) : slots_(slots), slot_(slots.enter()) {}
    ~InScanSlot() { slots_.leave(slot_); }
    InScanSlot(const InScanSlot&) = delete;
    InScanSlot& operator=(const InScanSlot&) = delete;

   private:
    const ReaderSlots& slots_;
    size_t slot_;
  };
  // Every shard's read lock, taken in shard order, released in the destructor.
  class AllShardsRead {
   public:
    explicit AllShardsRead(const ChainTable& t) BRIVAK_NO_THREAD_SAFETY_ANALYSIS : t_(t) {
      for (size_t i = 0; i < t_.shard_count_; ++i) t_.shards_[i].mu.lock_shared();
    }
    ~AllShardsRead() BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
      for (size_t i = t_.shard_count_; i-- > 0;) t_.shards_[i].mu.unlock_shared();
    }
    AllShardsRead(const AllShardsRead&) = delete;
    AllShardsRead& operator=(const AllShardsRead&) = delete;

   private:
    const ChainTable& t_;
  };
  // Whether some shard has a writer in it (called from inside a scan slot).
  bool any_shard_writing() const {
    for (size_t i = 0; i < shard_count_; ++i) {
      if (shards_[i].writing.raised()) return true;
    }
    return false;
  }

  Shard& shard_for(uint64_t h) { return shards_[h >> shard_shift_]; }
  const Shard& shard_for(uint64_t h) const { return shards_[h >> shard_shift_]; }
  // The node of `key` (hash h), or nullptr.
  static Node* find(const Shard& s, uint64_t h, std::string_view key) BRIVAK_REQUIRES_SHARED(s.mu);
  // A new node for `key`, which the shard does not hold.
  Node* insert(Shard& s, uint64_t h, std::string_view key) BRIVAK_REQUIRES(s.mu);
  // A new block of `size` bytes of its own, or, with `may_chunk` once the table is large,
  // a chunk of a huge block (then `size` becomes the chunk's size).
  Block new_block(size_t& size, bool may_chunk);
  // A chunk for node blocks: a spare (its size put in `size`), else kChunkBytes of a huge
  // block; nullptr when none could be had.
  std::byte* take_chunk(size_t& size);
  // `bytes` (a multiple of kChunkBytes / 4, at most kHugeBlockBytes) of a huge block, or
  // nullptr when none could be had.
  std::byte* take_huge_locked(size_t bytes) BRIVAK_REQUIRES(huge_mu_);
  // Rebuilds the slots of `s` with `slots` slots (a power of two). Once the table is large,
  // slot arrays of kHugeSlotsFrom bytes or more lie in huge blocks, and an array left
  // behind there becomes a spare that a later node block fills: a growing table then
  // fills huge pages instead of fresh 4 KiB pages, and its old slots are not wasted.
  void rehash(Shard& s, size_t slots) BRIVAK_REQUIRES(s.mu);
  static constexpr size_t kHugeSlotsFrom = size_t{64} << 10;
  // The bytes a node with a key of `key_size` bytes takes in its block.
  static size_t node_bytes(size_t key_size) {
    return (sizeof(Node) + key_size + alignof(Node) - 1) / alignof(Node) * alignof(Node);
  }

  // Immutable after construction.
  size_t shard_count_;
  unsigned shard_shift_;  // 64 - log2(shard_count_)
  KeyedHash<std::string> hash_;
  std::unique_ptr<Shard[]> shards_;
  // The slots of the ordered scans that read chains without the shard locks.
  ReaderSlots scan_slots_;

  std::atomic<size_t> block_bytes_{0};  // the bytes of every shard's blocks
  Mutex huge_mu_;
  std::vector<HugeBlock> huge_blocks_ BRIVAK_GUARDED_BY(huge_mu_);
  std::byte* huge_next_ BRIVAK_GUARDED_BY(huge_mu_) = nullptr;
  size_t huge_left_ BRIVAK_GUARDED_BY(huge_mu_) = 0;
  // Slot arrays left in huge blocks by a rehash, and huge block tails too short for a slot
  // array: (bytes, size), taken by node blocks.
  std::vector<std::pair<std::byte*, size_t>> spares_ BRIVAK_GUARDED_BY(huge_mu_);
};

class MvccMemTable {
 public:
  // Keys an ordered scan visits per holding of the shard locks: writers wait at most
  // this long behind a scan, and the locks cost a fraction of a nanosecond per key.
  static constexpr size_t kScanKeysPerHold = 1024;
  // Keys a commit stamps per holding of the write locks of their shards: a large commit
  // takes each shard's lock once per this many keys instead of once per key, and other
  // writers wait at most this long behind it. A holding also ends once its values reach
  // kCommitBytesPerHold bytes, so large values do not keep every shard locked while they
  // are copied (a single value larger than that is copied alone).
  static constexpr size_t kCommitKeysPerHold = 256;
  static constexpr size_t kCommitBytesPerHold = size_t{256} << 10;
  // A replayed transaction of at least this many writes holds every shard's write lock
  // once for all of them.
  static constexpr size_t kReplayAllShardsFrom = 64;

  explicit MvccMemTable(bool with_index);
  static std::unique_ptr<MvccMemTable> with_index_mode(bool with_index) {
    return std::make_unique<MvccMemTable>(with_index);
  }

  // Places T's uncommitted version of `key` (a tombstone when `value` is nullopt). The
  // version keeps its own copy of the bytes, so `value` may borrow them (kept_elsewhere)
  // for the call. Error: Internal "Write-write conflict detected" when another transaction
  // holds the key; the chain is then unchanged (the key has still gone into the index).
  BrivakStatus write(std::string_view key, StoredValue value, uint64_t txn_id);
  // Stamps T's uncommitted versions of `keys` with `commit_ts`; with `oldest_snapshot`
  // non-zero, drops the versions of those keys that no snapshot at or above it can see
  // (BinarySearchChain::commit). `keys` is T's write set: every key T wrote here. The
  // memtable keeps the chains on which T placed a version, and when their count is that
  // of `keys` it commits through them, without a lookup per key.
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys, uint64_t oldest_snapshot = 0);
  // Recovery's write: places a version of `key` already committed at `commit_ts` by
  // `txn_id`, replacing a version that transaction placed at that timestamp before (the
  // later write wins). The same result as write followed by commit with every replayed
  // key, in one step per record.
  void replay_put(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id,
                  uint64_t commit_ts);
  // replay_put of each write in order (a later write of a key wins). For recovery, while
  // nothing else uses the memtable: the values go through one arena run and the new keys
  // enter the ordered index together, not under one lock of each per write.
  void replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id, uint64_t commit_ts);
  // Drops T's uncommitted versions, walking every shard.
  void discard(uint64_t txn_id);
  // Drops T's uncommitted versions of `keys` (T's write set holds every key T wrote, so
  // this equals discard(txn_id) and visits only those keys).
  void discard_keys(uint64_t txn_id, const KeySet& keys);

  // The value T sees at `snapshot`, or nullopt (no chain, nothing visible, tombstone).
  std::optional<std::string> read(std::string_view key, uint64_t txn_id, uint64_t snapshot) const;
  // Every visible entry whose key begins with `prefix`: in byte order with the index,
  // else in the map's iteration order.
  std::vector<KeyValue> scan_prefix(std::string_view prefix, uint64_t txn_id,
                                    uint64_t snapshot) const;
  // The entries of scan_prefix, in the same order, handed to `visit` without copying.
  void visit_prefix(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                    const ScanVisitor& visit) const;
  // visit_prefix with the callable inlined: fn(std::string_view key, std::string_view
  // value) under the same locks and rules as a ScanVisitor. With the index, expect(n) is
  // called first with the number of keys under the prefix (at most n entries follow), so
  // a collecting caller can size its output once.
  template <typename F, typename Expect = IgnoreCount>
  void visit_visible(std::string_view prefix, uint64_t txn_id, uint64_t snapshot, F&& fn,
                     Expect&& expect = Expect()) const;

  // Starts fetching what a write of `key` looks up first (ChainTable::prefetch).
  void prefetch(std::string_view key) const { chains_.prefetch(key); }
  // Makes room for about `keys` keys (a load or replay of a known size).
  void reserve(size_t keys);
  // Past kGrowFrom keys the ordered index's pending list is grown 4x at a time, ahead of
  // its own doubling, so a large load copies each pending key about once instead of at
  // every doubling. (The chains' table grows by doubling: it moves only 16-byte slots.)
  static constexpr size_t kGrowFrom = size_t{1} << 16;

  // The number of keys (chains), shard by shard.
  size_t key_count() const { return chains_.size(); }
  DeferredSortedIndex* index() const { return index_.get(); }
  // The bytes the committed values' arena holds (tests).
  size_t value_block_bytes() const { return values_.block_bytes(); }

 private:
  // Counts `n` chains just created (outside every shard lock) and grows the index's
  // pending list when the count reaches grow_at_.
  void count_new_chains(size_t n = 1);

  // A chain on which a transaction placed its uncommitted version.
  struct WrittenChain {
    std::string_view key;
    VersionChain* chain;
    size_t shard;
  };
  using WrittenChains = std::vector<WrittenChain>;
  // The shards of chains[from, to) (to - from <= kCommitKeysPerHold), ascending and each
  // once, in `out`; returns how many.
  size_t distinct_shards(const WrittenChains& chains, size_t from, size_t to,
                         std::array<size_t, kCommitKeysPerHold>& out) const;
  // Up to this many shards, distinct_shards marks a bitmap instead of sorting.
  static constexpr size_t kShardBitmapBits = 1024;
  // An empty list for a transaction's first write: a spare one when there is one, so a
  // transaction of many writes fills memory a finished one grew instead of growing its own.
  WrittenChains take_spare_written();
  // Keeps the list of a finished transaction for a later one: up to kSpareWritten lists
  // that grew past kSpareWrittenFrom entries, up to kSpareWrittenCapacity. Lists of small
  // transactions are not kept, so those take no shared lock while no spare is there.
  void give_spare_written(std::optional<WrittenChains> chains);
  static constexpr size_t kSpareWritten = 16;
  static constexpr size_t kSpareWrittenFrom = 64;
  static constexpr size_t kSpareWrittenCapacity = size_t{1} << 16;

  ChainTable chains_;
  // Each writing transaction's WrittenChains, in the order it wrote them, each chain once;
  // dropped at its commit or discard.
  ShardedMap<uint64_t, WrittenChains> written_;
  // Taken under a written_ shard lock, never before one.
  Mutex spare_mu_;
  std::vector<WrittenChains> spare_written_ BRIVAK_GUARDED_BY(spare_mu_);
  std::atomic<size_t> spare_count_{0};  // spare_written_.size(), read without the lock
  const std::unique_ptr<DeferredSortedIndex> index_;  // null without the index
  ValueArena values_;  // the bytes of committed versions
  std::atomic<size_t> chains_made_{0};
  std::atomic<size_t> grow_at_{kGrowFrom};
};

template <typename F, typename Expect>
void MvccMemTable::visit_visible(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                                 F&& fn, Expect&& expect) const {
  if (!index_) {
    chains_.for_each([&](std::string_view key, const VersionChain& chain) {
      if (!key.starts_with(prefix)) return;
      if (const StoredValue* v = visible_value(&chain, txn_id, snapshot)) fn(key, **v);
    });
    return;
  }
  // Under the index's read lock, then with every shard's writers kept out (with_all_read):
  // writers never hold a shard lock while they take an index lock, so the order cannot
  // deadlock. The chains are read through the addresses the index holds; writers are let
  // in between slices so a long scan does not stall them.
  index_->with_prefix(prefix, [&](std::span<const DeferredSortedIndex::Entry> entries) {
    expect(entries.size());
    for (size_t from = 0; from < entries.size(); from += kScanKeysPerHold) {
      const auto slice = entries.subspan(from, std::min(kScanKeysPerHold, entries.size() - from));
      chains_.with_all_read([&] {
        // The chains and values sit wherever their keys were written, so each is a cache
        // miss: fetch a chain kChainAhead keys early, and the visible value of a chain
        // already fetched kValueAhead keys early, so the misses overlap.
        constexpr size_t kChainAhead = 12, kValueAhead = 6;
        const size_t n = slice.size();
        // A chain spans two or three cache lines (its committed versions, then the
        // uncommitted pointer at its end): fetch its first and last byte.
        auto fetch_chain = [](const VersionChain* c) {
          __builtin_prefetch(c);
          __builtin_prefetch(reinterpret_cast<const char*>(c + 1) - 1);
        };
        for (size_t i = 0; i < std::min(n, kChainAhead); ++i) fetch_chain(slice[i].chain);
        for (size_t i = 0; i < n; ++i) {
          if (i + kChainAhead < n) fetch_chain(slice[i + kChainAhead].chain);
          if (i + kValueAhead < n) {
            const VersionChain* ahead = slice[i + kValueAhead].chain;
            if (const StoredValue* v = visible_value(ahead, txn_id, snapshot)) {
              __builtin_prefetch((**v).data());
            }
          }
          const DeferredSortedIndex::Entry& e = slice[i];
          if (const StoredValue* v = visible_value(e.chain, txn_id, snapshot)) fn(e.key, **v);
        }
      });
    }
  });
}

// A key of the arena memtable: up to 24 bytes inline, longer keys on the heap, and the
// FNV-1a 64 hash of the bytes computed once.
class ArenaKeyHandle {
 public:
  static constexpr size_t kInlineCapacity = 24;
  enum class Kind : uint8_t { kInline = 0, kHeap = 1 };

  explicit ArenaKeyHandle(std::string_view key);

  Kind kind() const { return kind_; }
  uint64_t hash() const { return hash_; }
  std::string_view bytes() const {
    return kind_ == Kind::kInline ? std::string_view(inline_, inline_len_) : std::string_view(heap_);
  }

  friend bool operator==(const ArenaKeyHandle& a, const ArenaKeyHandle& b) {
    return a.hash_ == b.hash_ && a.bytes() == b.bytes();
  }

 private:
  Kind kind_;
  uint8_t inline_len_ = 0;
  char inline_[kInlineCapacity];
  std::string heap_;
  uint64_t hash_;
};

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes);

// A borrowed key with its hash, for lookups without building a handle.
struct ArenaKeyRef {
  std::string_view bytes;
  uint64_t hash;
  explicit ArenaKeyRef(std::string_view b) : bytes(b), hash(fnv1a64(b)) {}
};

struct ArenaKeyHash {
  using is_transparent = void;
  size_t operator()(const ArenaKeyHandle& k) const { return static_cast<size_t>(k.hash()); }
  size_t operator()(const ArenaKeyRef& k) const { return static_cast<size_t>(k.hash); }
};

struct ArenaKeyEqual {
  using is_transparent = void;
  static std::pair<uint64_t, std::string_view> v(const ArenaKeyHandle& k) { return {k.hash(), k.bytes()}; }
  static std::pair<uint64_t, std::string_view> v(const ArenaKeyRef& k) { return {k.hash, k.bytes}; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

class ArenaMvccMemTable {
 public:
  // `with_ordered_index` builds nothing further (the store never asks for it).
  explicit ArenaMvccMemTable(bool with_ordered_index = false);
  static std::unique_ptr<ArenaMvccMemTable> with_ordered_index(bool flag) {
    return std::make_unique<ArenaMvccMemTable>(flag);
  }

  BrivakStatus write(std::string_view key, StoredValue value, uint64_t txn_id);
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys, uint64_t oldest_snapshot = 0);
  void replay_put(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id,
                  uint64_t commit_ts);
  void replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id, uint64_t commit_ts);
  void discard(uint64_t txn_id);
  void discard_keys(uint64_t txn_id, const KeySet& keys);
  std::optional<std::string> read(std::string_view key, uint64_t txn_id, uint64_t snapshot) const;
  // In the map's iteration order.
  std::vector<KeyValue> scan_prefix(std::string_view prefix, uint64_t txn_id,
                                    uint64_t snapshot) const;
  void visit_prefix(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                    const ScanVisitor& visit) const;
  template <typename F>
  void visit_visible(std::string_view prefix, uint64_t txn_id, uint64_t snapshot, F&& fn) const {
    chains_.for_each([&](const ArenaKeyHandle& key, const VersionChain& chain) {
      if (!key.bytes().starts_with(prefix)) return;
      if (const StoredValue* v = visible_value(&chain, txn_id, snapshot)) fn(key.bytes(), **v);
    });
  }
  size_t key_count() const { return chains_.size(); }
  void reserve(size_t keys) { chains_.reserve(keys); }
  // Whether `key` is held inline (tests).
  std::optional<ArenaKeyHandle::Kind> handle_kind(std::string_view key) const;
  // The bytes the committed values' arena holds (tests).
  size_t value_block_bytes() const { return values_.block_bytes(); }

 private:
  ShardedMap<ArenaKeyHandle, VersionChain, ArenaKeyHash, ArenaKeyEqual> chains_;
  ValueArena values_;  // the bytes of committed versions
};

// The memtable of one open store: exactly one of the two kinds.
class MemTableKind {
 public:
  // Arena memtable when `arena`, else the hash memtable (with the index when `index`).
  MemTableKind(bool arena, bool index);
  // The flags of memtable mode m: index = (uint8_t)(m - 1) < 2, arena = !index.
  static MemTableKind from_mode(uint8_t memtable_mode);
  static bool mode_has_index(uint8_t memtable_mode) {
    return static_cast<uint8_t>(memtable_mode - 1) < 2;
  }

  bool is_arena() const { return arena_ != nullptr; }
  bool has_index() const { return hash_ != nullptr && hash_->index() != nullptr; }
  MvccMemTable* hash_table() const { return hash_.get(); }
  ArenaMvccMemTable* arena_table() const { return arena_.get(); }

  BrivakStatus write(std::string_view key, StoredValue value, uint64_t txn_id);
  void commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys, uint64_t oldest_snapshot = 0);
  void replay_put(std::string_view key, std::optional<std::string_view> value, uint64_t txn_id,
                  uint64_t commit_ts);
  void replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id, uint64_t commit_ts);
  void discard(uint64_t txn_id);
  void discard_keys(uint64_t txn_id, const KeySet& keys);
  std::optional<std::string> read(std::string_view key, uint64_t txn_id, uint64_t snapshot) const;
  std::vector<KeyValue> scan_prefix(std::string_view prefix, uint64_t txn_id,
                                    uint64_t snapshot) const;
  void visit_prefix(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                    const ScanVisitor& visit) const;
  // visit_prefix with the callable inlined (MvccMemTable::visit_visible; the arena
  // memtable never calls `expect`).
  template <typename F, typename Expect = IgnoreCount>
  void visit_visible(std::string_view prefix, uint64_t txn_id, uint64_t snapshot, F&& fn,
                     Expect&& expect = Expect()) const {
    if (arena_) return arena_->visit_visible(prefix, txn_id, snapshot, fn);
    hash_->visit_visible(prefix, txn_id, snapshot, fn, expect);
  }
  // Starts fetching what a write of `key` looks up first; nothing for the arena memtable.
  void prefetch(std::string_view key) const {
    if (hash_) hash_->prefetch(key);
  }
  // Makes room for about `keys` keys.
  void reserve(size_t keys);
  size_t key_count() const;
  // The bytes the committed values' arena holds (tests).
  size_t value_block_bytes() const {
    return arena_ ? arena_->value_block_bytes() : hash_->value_block_bytes();
  }

 private:
  std::unique_ptr<MvccMemTable> hash_;
  std::unique_ptr<ArenaMvccMemTable> arena_;
};

}  // namespace brivak::storage
