#include "storage/src/memtable.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brivak::storage {

namespace BinarySearchChain {

std::optional<uint64_t> commit(VersionChain& chain, uint64_t txn_id, uint64_t commit_ts,
                               uint64_t oldest_snapshot) {
  if (!chain.uncommitted || chain.uncommitted->txn_id != txn_id ||
      chain.uncommitted->commit_ts != 0) {
    return std::nullopt;
  }
  // A snapshot s sees the newest version stamped below s; every snapshot in use or still
  // to come is >= oldest_snapshot, so a version whose successor is stamped below it is
  // seen by none. Dropping them before the insert keeps a rewritten key at two versions.
  if (oldest_snapshot != 0) {
    size_t unseen = 0;
    const size_t n = chain.versions.size();
    while (unseen + 1 < n && chain.versions[unseen + 1].commit_ts < oldest_snapshot) ++unseen;
    chain.versions.drop_front(unseen);
  }
  Version v = chain.uncommitted.take();
  v.commit_ts = commit_ts;
  insert_committed(chain, std::move(v));
  return commit_ts;
}

void insert_committed(VersionChain& chain, Version v) {
  // After every version stamped at or below v's: newest first, that is in front of an
  // equal timestamp. Commits arrive nearly in order, so this is almost always the end.
  auto pos = std::upper_bound(chain.versions.begin(), chain.versions.end(), v.commit_ts,
                              [](uint64_t ts, const Version& x) { return ts < x.commit_ts; });
  chain.versions.insert(pos, std::move(v));
}

}  // namespace BinarySearchChain

namespace {

// Steps 3 to 5 of a write, under the shard's write lock. The version keeps a copy of the
// value's bytes in its own block.
BrivakStatus place(VersionChain& chain, const StoredValue& value, uint64_t txn_id) {
  if (!chain.uncommitted || chain.uncommitted->txn_id == txn_id) {
    chain.uncommitted.assign_copy(txn_id, value);
    return ok_status<BrivakError>();
  }
  return make_err(BrivakError::internal(kWriteWriteConflictText));
}

std::optional<std::string> value_of(const VersionChain* chain, uint64_t txn_id, uint64_t snapshot) {
  const StoredValue* v = visible_value(chain, txn_id, snapshot);
  if (v == nullptr) return std::nullopt;
  return std::string(**v);
}

StoredValue kept_in(ValueArena::Run& run, std::optional<std::string_view> value) {
  if (!value) return StoredValue();
  return StoredValue::kept_elsewhere(run.keep(*value));
}

// A write set's keys in byte order. With the ordered index, commit copies their values in
// this order, so they lie in the arena in the order a prefix scan reads them (readers cannot tell
// the order of stamping: the commit is invisible until its timestamp is finished).
DeferredSortedIndex::EntryList in_byte_order(const KeySet& keys) {
  DeferredSortedIndex::EntryList entries;
  entries.reserve(keys.size());
  for (const InlineKey& k : keys) entries.push_back({k.view(), nullptr});
  DeferredSortedIndex::sort_unique(entries);
  return entries;
}

std::string_view key_view(const DeferredSortedIndex::Entry& e) { return e.key; }
std::string_view key_view(const InlineKey& k) { return k.view(); }

// Whether `chain` holds T's uncommitted version with bytes of its own (owned, or kept in
// the version's block).
bool owns_uncommitted(const VersionChain& chain, uint64_t txn_id) {
  return chain.uncommitted && chain.uncommitted->txn_id == txn_id &&
         chain.uncommitted->commit_ts == 0 &&
         (chain.uncommitted->value.owned() || chain.uncommitted.value_in_box());
}

// Commit's step on a write set: under each key's shard write lock, T's uncommitted value
// moves into the arena and the version is stamped (BinarySearchChain::commit). One lookup
// per key. The values of a write set of several keys go through one Run (the arena's lock
// is taken a few times per commit, not per key, and the values lie in the arena in the
// order of `keys`); a single value is kept at its exact size, so concurrent one-key
// commits leave no unused run tails behind.
// One chain of that step, under its shard's write lock.
// Returns the bytes of the value it copied into the arena.
size_t commit_chain(VersionChain& chain, ValueArena& arena, ValueArena::Run& run, bool one_key,
                    uint64_t txn_id, uint64_t commit_ts, uint64_t oldest_snapshot) {
  size_t copied = 0;
  if (owns_uncommitted(chain, txn_id)) {
    const std::string_view value = *chain.uncommitted->value;
    copied = value.size();
    chain.uncommitted->value =
        StoredValue::kept_elsewhere(one_key ? arena.keep(value) : run.keep(value));
  }
  BinarySearchChain::commit(chain, txn_id, commit_ts, oldest_snapshot);
  return copied;
}

template <typename Chains, typename Keys, typename ToRef>
void commit_write_set(Chains& chains, ValueArena& arena, uint64_t txn_id, uint64_t commit_ts,
                      uint64_t oldest_snapshot, const Keys& keys, ToRef to_ref) {
  ValueArena::Run run(arena);
  const bool one_key = keys.size() == 1;
  for (const auto& k : keys) {
    chains.with_write(to_ref(key_view(k)), [&](VersionChain* chain) {
      if (chain != nullptr) commit_chain(*chain, arena, run, one_key, txn_id, commit_ts, oldest_snapshot);
    });
  }
}

// Recovery's step on a chain: T's version at commit_ts, replacing the one it placed before.
// A rewrite of a key does not leave a copy per write in the arena: a replacing value that
// fits in the arena bytes of the one it replaces reuses them (no other version refers to
// them, and the shard's write lock keeps readers out); one that does not fit is held as
// bytes of the version's own, which later rewrites assign into, reusing their room.
void place_committed(VersionChain& chain, std::optional<std::string_view> value,
                     uint64_t txn_id, uint64_t commit_ts, ValueArena::Run& run) {
  if (!chain.versions.empty() && chain.versions.back().txn_id == txn_id &&
      chain.versions.back().commit_ts == commit_ts) {
    StoredValue& old = chain.versions.back().value;
    if (value && old) {
      if (old.owned()) {
        old.assign_owned(*value);
        return;
      }
      if ((*old).size() >= value->size()) {
        char* bytes = const_cast<char*>((*old).data());
        if (!value->empty()) std::memcpy(bytes, value->data(), value->size());
        old = StoredValue::kept_elsewhere(std::string_view(bytes, value->size()));
        return;
      }
      old = StoredValue::owned_copy(*value);
      return;
    }
    old = kept_in(run, value);
    return;
  }
  // Placed already stamped: the same place as an uncommitted version committed at once,
  // without a block for it.
  BinarySearchChain::insert_committed(chain, Version{kept_in(run, value), txn_id, commit_ts});
}

void drop_uncommitted(VersionChain* chain, uint64_t txn_id) {
  if (chain != nullptr && chain->uncommitted && chain->uncommitted->txn_id == txn_id) {
    chain->uncommitted.reset();
  }
}

}  // namespace

// ---- ValueArena ----

std::string_view ValueArena::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  MutexLock lock(mu_);
  return keep_locked(bytes);
}

std::string_view ValueArena::keep_locked(std::string_view bytes) {
  if (bytes.size() > kBlockSize / 4) {
    auto own = std::make_unique_for_overwrite<char[]>(bytes.size());
    std::memcpy(own.get(), bytes.data(), bytes.size());
    blocks_.emplace_back(std::move(own), bytes.size());
    return std::string_view(blocks_.back().first.get(), bytes.size());
  }
  char* at = take_locked(bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  return std::string_view(at, bytes.size());
}

void HugeBlockFree::operator()(std::byte* p) const { std::free(p); }

HugeBlock new_huge_block() {
  void* p = std::aligned_alloc(kHugeBlockBytes, kHugeBlockBytes);
  if (p == nullptr) return nullptr;
  (void)madvise(p, kHugeBlockBytes, MADV_HUGEPAGE);  // advice only
  return HugeBlock(static_cast<std::byte*>(p));
}

char* ValueArena::new_huge_block_locked() {
  HugeBlock block = new_huge_block();
  if (block == nullptr) return nullptr;
  huge_blocks_.push_back(std::move(block));
  return reinterpret_cast<char*>(huge_blocks_.back().get());
}

char* ValueArena::take_locked(size_t size) {
  if (left_ < size) {
    char* block = shared_bytes_ >= kHugeBlocksFrom ? new_huge_block_locked() : nullptr;
    size_t block_size = kHugeBlockSize;
    if (block == nullptr) {
      blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlockSize), kBlockSize);
      block = blocks_.back().first.get();
      block_size = kBlockSize;
    }
    shared_bytes_ += block_size;
    next_ = block;
    left_ = block_size;
  }
  char* at = next_;
  next_ += size;
  left_ -= size;
  return at;
}

void ValueArena::give_back_locked(char* at, size_t left) {
  if (left != 0 && at + left == next_) {
    next_ = at;
    left_ += left;
  }
}

ValueArena::Run::~Run() {
  if (left_ == 0) return;
  MutexLock lock(arena_->mu_);
  arena_->give_back_locked(next_, left_);
}

std::string_view ValueArena::Run::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > left_) {
    // A value above a quarter run would waste too much of a fresh one: kept on its own.
    if (bytes.size() > kRunBytes / 4) return arena_->keep(bytes);
    const size_t take = std::max(bytes.size(), take_);
    take_ = std::min(take_ * 2, kRunBytes);
    MutexLock lock(arena_->mu_);
    arena_->give_back_locked(next_, left_);
    next_ = arena_->take_locked(take);
    left_ = take;
  }
  char* at = next_;
  std::memcpy(at, bytes.data(), bytes.size());
  next_ += bytes.size();
  left_ -= bytes.size();
  return std::string_view(at, bytes.size());
}

size_t ValueArena::block_bytes() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [block, size] : blocks_) n += size;
  n += huge_blocks_.size() * kHugeBlockSize;
  return n;
}

// ---- ChainTable ----

namespace {
// A shard's first blocks are small (a store of a few keys stays small); each next block
// doubles, up to kMaxChainBlock. A node above a quarter of the block size gets a block of
// its own.
constexpr size_t kFirstChainBlock = 4 * 1024;
constexpr size_t kMaxChainBlock = 256 * 1024;
constexpr size_t kFirstSlots = 8;
constexpr size_t kChunkBytes = kMaxChainBlock;
}  // namespace

std::byte* ChainTable::take_huge_locked(size_t bytes) {
  if (huge_left_ < bytes) {
    HugeBlock block = new_huge_block();
    if (block == nullptr) return nullptr;
    if (huge_left_ != 0) spares_.emplace_back(huge_next_, huge_left_);
    huge_next_ = block.get();
    huge_left_ = kHugeBlockBytes;
    huge_blocks_.push_back(std::move(block));
  }
  std::byte* at = huge_next_;
  huge_next_ += bytes;
  huge_left_ -= bytes;
  return at;
}

std::byte* ChainTable::take_chunk(size_t& size) {
  MutexLock lock(huge_mu_);
  if (!spares_.empty()) {
    const auto [at, spare_size] = spares_.back();
    spares_.pop_back();
    size = spare_size;
    return at;
  }
  size = kChunkBytes;
  return take_huge_locked(kChunkBytes);
}

ChainTable::Block ChainTable::new_block(size_t& size, bool may_chunk) {
  Block b;
  if (may_chunk && block_bytes_.load(std::memory_order_relaxed) >= ValueArena::kHugeBlocksFrom) {
    size_t chunk = 0;
    b.bytes = take_chunk(chunk);
    if (b.bytes != nullptr) size = chunk;
  }
  if (b.bytes == nullptr) {
    b.owned = std::make_unique_for_overwrite<std::byte[]>(size);
    b.bytes = b.owned.get();
  }
  b.size = size;
  block_bytes_.fetch_add(size, std::memory_order_relaxed);
  return b;
}

ChainTable::ChainTable()
    : shard_count_(std::max<size_t>(2, ShardedMap<std::string, int>::default_shard_count())),
      shard_shift_(64 - static_cast<unsigned>(std::countr_zero(shard_count_))),
      shards_(std::make_unique<Shard[]>(shard_count_)) {
  for (size_t i = 0; i < shard_count_; ++i) {
    WriterLock lock(shards_[i].mu);
    shards_[i].owned_slots = std::make_unique<Slot[]>(kFirstSlots);
    shards_[i].slots = std::span<Slot>(shards_[i].owned_slots.get(), kFirstSlots);
    shards_[i].slot_hint.store(shards_[i].owned_slots.get(), std::memory_order_relaxed);
    shards_[i].mask_hint.store(kFirstSlots - 1, std::memory_order_relaxed);
  }
}

ChainTable::~ChainTable() {
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& s = shards_[i];
    WriterLock lock(s.mu);
    for (Block& b : s.blocks) {
      for (size_t at = 0; at < b.used;) {
        Node* node = std::launder(reinterpret_cast<Node*>(b.bytes + at));
        at += node_bytes(node->key_size);
        node->~Node();
      }
    }
  }
}

ChainTable::Node* ChainTable::find(const Shard& s, uint64_t h, std::string_view key) {
  const size_t mask = s.slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = s.slots[i];
    if (slot.node == nullptr) return nullptr;
    if (slot.hash == h && slot.node->key() == key) return slot.node;
  }
}

void ChainTable::rehash(Shard& s, size_t slots) {
  const size_t bytes = slots * sizeof(Slot);
  Slot* fresh = nullptr;
  std::unique_ptr<Slot[]> owned;
  if (bytes >= kHugeSlotsFrom && bytes <= kHugeBlockBytes &&
      block_bytes_.load(std::memory_order_relaxed) >= ValueArena::kHugeBlocksFrom) {
    MutexLock lock(huge_mu_);
    if (std::byte* at = take_huge_locked(bytes); at != nullptr) {
      fresh = std::uninitialized_value_construct_n(reinterpret_cast<Slot*>(at), slots) - slots;
    }
  }
  if (fresh == nullptr) {
    owned = std::make_unique<Slot[]>(slots);
    fresh = owned.get();
  }
  const size_t mask = slots - 1;
  for (const Slot& old : s.slots) {
    if (old.node == nullptr) continue;
    size_t i = old.hash & mask;
    while (fresh[i].node != nullptr) i = (i + 1) & mask;
    fresh[i] = old;
  }
  if (s.owned_slots == nullptr) {
    MutexLock lock(huge_mu_);
    spares_.emplace_back(reinterpret_cast<std::byte*>(s.slots.data()), s.slots.size_bytes());
  }
  s.owned_slots = std::move(owned);
  s.slots = std::span<Slot>(fresh, slots);
  s.slot_hint.store(fresh, std::memory_order_relaxed);
  s.mask_hint.store(mask, std::memory_order_relaxed);
}

ChainTable::Node* ChainTable::insert(Shard& s, uint64_t h, std::string_view key) {
  if ((s.count + 1) * 4 > s.slots.size() * 3) rehash(s, s.slots.size() * 2);
  const size_t need = node_bytes(key.size());
  std::byte* at = nullptr;
  auto add_block = [&](size_t size, bool may_chunk) -> Block& {
    s.blocks.push_back(new_block(size, may_chunk));
    return s.blocks.back();
  };
  const size_t room = s.blocks.empty() ? 0 : s.blocks[s.current].size - s.blocks[s.current].used;
  if (need <= room) {
    Block& b = s.blocks[s.current];
    at = b.bytes + b.used;
    b.used += need;
  } else {
    const size_t next_size =
        s.blocks.empty() ? kFirstChainBlock : std::min(s.blocks[s.current].size * 2, kMaxChainBlock);
    if (need > next_size / 4) {
      Block& b = add_block(need, false);  // a block of its own; `current` stays
      at = b.bytes;
      b.used = need;
    } else {
      Block& b = add_block(next_size, true);
      s.current = s.blocks.size() - 1;
      at = b.bytes;
      b.used = need;
    }
  }
  Node* node = new (at) Node();
  node->key_size = key.size();
  if (!key.empty()) std::memcpy(reinterpret_cast<char*>(node + 1), key.data(), key.size());
  const size_t mask = s.slots.size() - 1;
  size_t i = h & mask;
  while (s.slots[i].node != nullptr) i = (i + 1) & mask;
  s.slots[i] = Slot{h, node};
  ++s.count;
  return node;
}

void ChainTable::reserve(size_t keys) {
  const size_t per_shard = keys / shard_count_ + 1;
  const size_t slots = std::bit_ceil(per_shard * 4 / 3 + 1);
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& s = shards_[i];
    WriterLock lock(s.mu);
    if (slots > s.slots.size()) rehash(s, slots);
  }
}

size_t ChainTable::size() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    ReaderLock lock(shards_[i].mu);
    n += shards_[i].count;
  }
  return n;
}

// ---- MvccMemTable ----

MvccMemTable::MvccMemTable(bool with_index)
    : index_(with_index ? std::make_unique<DeferredSortedIndex>() : nullptr) {}

BrivakStatus MvccMemTable::write(std::string_view key, StoredValue value,
                                 uint64_t txn_id) {
  // A new key enters the index after its chain exists and the shard lock is released
  // (no shard lock is held while an index lock is taken). Until then only T's own
  // uncommitted version is in the chain, which no other transaction sees.
  std::string_view stored;
  const VersionChain* fresh = nullptr;
  VersionChain* first_of_txn = nullptr;  // the chain, when T placed its first version there
  const uint64_t h = chains_.hash_of(key);
  BrivakStatus placed = chains_.upsert_hashed(
      h, key, [&](std::string_view k, VersionChain& chain, bool inserted) {
        stored = k;
        if (inserted) fresh = &chain;
        const bool held = chain.uncommitted.has_value();
        BrivakStatus st = place(chain, value, txn_id);
        if (st.is_ok() && !held) first_of_txn = &chain;
        return st;
      });
  if (first_of_txn != nullptr) {
    const WrittenChain w{stored, first_of_txn, chains_.shard_of_hash(h)};
    written_.upsert(txn_id, [&](WrittenChains& chains) {
      if (chains.capacity() == 0) chains = take_spare_written();
      chains.push_back(w);
    });
  }
  if (fresh != nullptr) {
    if (index_) index_->insert_stable(stored, fresh);
    count_new_chains();
  }
  return placed;
}

void MvccMemTable::commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys,
                          uint64_t oldest_snapshot) {
  std::optional<WrittenChains> written = written_.erase(txn_id);
  if (written && written->size() == keys.size()) {
    WrittenChains& chains = *written;
    // With the index, values go to the arena in byte order of their keys (see
    // in_byte_order); keys written in ascending order need no sort.
    auto by_key = [](const WrittenChain& a, const WrittenChain& b) { return a.key < b.key; };
    if (index_ && !std::is_sorted(chains.begin(), chains.end(), by_key)) {
      std::sort(chains.begin(), chains.end(), by_key);
    }
    ValueArena::Run run(values_);
    const bool one_key = chains.size() == 1;
    if (one_key) {
      const WrittenChain& w = chains.front();
      chains_.with_write_in(w.shard, [&] {
        commit_chain(*w.chain, values_, run, one_key, txn_id, commit_ts, oldest_snapshot);
      });
    } else {
      // Slices of the write set in key order, each under the locks of its shards at once.
      // A slice ends early once its values reach kCommitBytesPerHold bytes; the next one
      // starts at the first key not yet stamped.
      std::array<size_t, kCommitKeysPerHold> shards;
      for (size_t from = 0; from < chains.size();) {
        const size_t to = std::min(chains.size(), from + kCommitKeysPerHold);
        const size_t distinct = distinct_shards(chains, from, to, shards);
        size_t next = from;
        chains_.with_writes_in(std::span<const size_t>(shards.data(), distinct), [&] {
          for (size_t bytes = 0; next < to && bytes < kCommitBytesPerHold; ++next) {
            bytes += commit_chain(*chains[next].chain, values_, run, one_key, txn_id, commit_ts,
                                  oldest_snapshot);
          }
        });
        from = next;
      }
    }
    give_spare_written(std::move(written));
    return;
  }
  give_spare_written(std::move(written));
  auto same = [](std::string_view k) { return k; };
  // Scans read in byte order only through the index.
  if (index_ && keys.size() > 1) {
    commit_write_set(chains_, values_, txn_id, commit_ts, oldest_snapshot, in_byte_order(keys), same);
  } else {
    commit_write_set(chains_, values_, txn_id, commit_ts, oldest_snapshot, keys, same);
  }
}

size_t MvccMemTable::distinct_shards(const WrittenChains& chains, size_t from, size_t to,
                                     std::array<size_t, kCommitKeysPerHold>& out) const {
  if (chains_.shard_count() <= kShardBitmapBits) {
    // A bit per shard, read back in ascending order: no sort per slice.
    std::array<uint64_t, kShardBitmapBits / 64> seen{};
    for (size_t i = from; i < to; ++i) seen[chains[i].shard / 64] |= uint64_t{1} << (chains[i].shard % 64);
    size_t n = 0;
    for (size_t w = 0; w < seen.size(); ++w) {
      for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
        out[n++] = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      }
    }
    return n;
  }
  for (size_t i = from; i < to; ++i) out[i - from] = chains[i].shard;
  std::sort(out.begin(), out.begin() + (to - from));
  return static_cast<size_t>(std::unique(out.begin(), out.begin() + (to - from)) - out.begin());
}

void MvccMemTable::replay_put(std::string_view key, std::optional<std::string_view> value,
                              uint64_t txn_id, uint64_t commit_ts) {
  const ReplayWrite one{key, value};
  replay_puts(std::span<const ReplayWrite>(&one, 1), txn_id, commit_ts);
}

void MvccMemTable::replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id,
                               uint64_t commit_ts) {
  ValueArena::Run run(values_);
  DeferredSortedIndex::EntryList fresh;
  auto place_all = [&](auto&& upsert) {
    for (const ReplayWrite& w : writes) {
      upsert(w.key, [&](std::string_view k, VersionChain& chain, bool inserted) {
        if (inserted) fresh.push_back({k, &chain});
        place_committed(chain, w.value, txn_id, commit_ts, run);
      });
    }
  };
  // Nothing else uses the memtable during recovery: a transaction of many writes holds
  // every shard's lock once rather than one per write.
  if (writes.size() >= kReplayAllShardsFrom) {
    chains_.with_all_write(place_all);
  } else {
    place_all([&](std::string_view key, auto&& f) { return chains_.upsert_with(key, f); });
  }
  if (fresh.empty()) return;
  if (index_) index_->insert_stable(fresh);
  count_new_chains(fresh.size());
}

void MvccMemTable::reserve(size_t keys) {
  // `keys` may be a loose overestimate (a reopen sizes it from the log's bytes). The chains'
  // slots cost 16 bytes each and stay resident, while doubling them later moves only slots,
  // so a quarter of the estimate is reserved: about what a table of 8-byte buckets cost.
  chains_.reserve(keys / 4);
  if (index_) index_->reserve(keys);
  size_t at = grow_at_.load();
  while (at < keys && !grow_at_.compare_exchange_weak(at, keys)) {
  }
}

void MvccMemTable::count_new_chains(size_t made) {
  const size_t n = chains_made_.fetch_add(made, std::memory_order_relaxed) + made;
  size_t at = grow_at_.load(std::memory_order_relaxed);
  if (n < at) return;
  // One thread wins the step. The next step comes at 3.5x, before the list would double
  // on its own at 4x.
  if (!grow_at_.compare_exchange_strong(at, n / 2 * 7)) return;
  // A large reservation is address space, and only the part filled is ever touched, so
  // the keys are not copied at every doubling.
  if (index_) index_->reserve(n * 4);
}

MvccMemTable::WrittenChains MvccMemTable::take_spare_written() {
  if (spare_count_.load(std::memory_order_relaxed) == 0) return {};
  MutexLock lock(spare_mu_);
  if (spare_written_.empty()) return {};
  WrittenChains chains = std::move(spare_written_.back());
  spare_written_.pop_back();
  spare_count_.store(spare_written_.size(), std::memory_order_relaxed);
  return chains;
}

void MvccMemTable::give_spare_written(std::optional<WrittenChains> chains) {
  if (!chains || chains->capacity() <= kSpareWrittenFrom || chains->capacity() > kSpareWrittenCapacity) {
    return;
  }
  chains->clear();
  MutexLock lock(spare_mu_);
  if (spare_written_.size() == kSpareWritten) return;
  spare_written_.push_back(std::move(*chains));
  spare_count_.store(spare_written_.size(), std::memory_order_relaxed);
}

void MvccMemTable::discard(uint64_t txn_id) {
  give_spare_written(written_.erase(txn_id));
  chains_.for_each_mut([&](VersionChain& chain) { drop_uncommitted(&chain, txn_id); });
}

void MvccMemTable::discard_keys(uint64_t txn_id, const KeySet& keys) {
  give_spare_written(written_.erase(txn_id));
  for (const InlineKey& k : keys) {
    chains_.with_write(k.view(), [&](VersionChain* chain) { drop_uncommitted(chain, txn_id); });
  }
}

std::optional<std::string> MvccMemTable::read(std::string_view key, uint64_t txn_id,
                                              uint64_t snapshot) const {
  return chains_.with_read(key, [&](const VersionChain* chain) {
    return value_of(chain, txn_id, snapshot);
  });
}

void MvccMemTable::visit_prefix(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                                const ScanVisitor& visit) const {
  visit_visible(prefix, txn_id, snapshot, visit);
}

std::vector<KeyValue> MvccMemTable::scan_prefix(std::string_view prefix, uint64_t txn_id,
                                                uint64_t snapshot) const {
  std::vector<KeyValue> out;
  if (!index_) out.reserve(std::max<size_t>(64, key_count() / 10));
  visit_visible(
      prefix, txn_id, snapshot,
      [&](std::string_view key, std::string_view value) {
        out.push_back({std::string(key), std::string(value)});
      },
      [&](size_t keys) { out.reserve(std::min(keys, kScanReserveLimit)); });
  return out;
}

// ---- ArenaKeyHandle ----

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

ArenaKeyHandle::ArenaKeyHandle(std::string_view key) : hash_(fnv1a64(key)) {
  if (key.size() <= kInlineCapacity) {
    kind_ = Kind::kInline;
    inline_len_ = static_cast<uint8_t>(key.size());
    std::memcpy(inline_, key.data(), key.size());
  } else {
    kind_ = Kind::kHeap;
    heap_.assign(key);
  }
}

// ---- ArenaMvccMemTable ----

ArenaMvccMemTable::ArenaMvccMemTable(bool) {}

BrivakStatus ArenaMvccMemTable::write(std::string_view key, StoredValue value,
                                      uint64_t txn_id) {
  return chains_.upsert(ArenaKeyHandle(key),
                        [&](VersionChain& chain) { return place(chain, value, txn_id); });
}

void ArenaMvccMemTable::commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys,
                               uint64_t oldest_snapshot) {
  commit_write_set(chains_, values_, txn_id, commit_ts, oldest_snapshot, keys,
                   [](std::string_view k) { return ArenaKeyRef(k); });
}

void ArenaMvccMemTable::replay_put(std::string_view key, std::optional<std::string_view> value,
                                   uint64_t txn_id, uint64_t commit_ts) {
  const ReplayWrite one{key, value};
  replay_puts(std::span<const ReplayWrite>(&one, 1), txn_id, commit_ts);
}

void ArenaMvccMemTable::replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id,
                                    uint64_t commit_ts) {
  ValueArena::Run run(values_);
  for (const ReplayWrite& w : writes) {
    chains_.upsert(ArenaKeyHandle(w.key), [&](VersionChain& chain) {
      place_committed(chain, w.value, txn_id, commit_ts, run);
    });
  }
}

void ArenaMvccMemTable::discard(uint64_t txn_id) {
  chains_.retain([&](const ArenaKeyHandle&, VersionChain& chain) {
    drop_uncommitted(&chain, txn_id);
    return true;
  });
}

void ArenaMvccMemTable::discard_keys(uint64_t txn_id, const KeySet& keys) {
  for (const InlineKey& k : keys) {
    chains_.with_write(ArenaKeyRef(k.view()),
                       [&](VersionChain* chain) { drop_uncommitted(chain, txn_id); });
  }
}

std::optional<std::string> ArenaMvccMemTable::read(std::string_view key, uint64_t txn_id,
                                                   uint64_t snapshot) const {
  return chains_.with_read(ArenaKeyRef(key), [&](const VersionChain* chain) {
    return value_of(chain, txn_id, snapshot);
  });
}

void ArenaMvccMemTable::visit_prefix(std::string_view prefix, uint64_t txn_id,
                                     uint64_t snapshot, const ScanVisitor& visit) const {
  visit_visible(prefix, txn_id, snapshot, visit);
}

std::vector<KeyValue> ArenaMvccMemTable::scan_prefix(std::string_view prefix, uint64_t txn_id,
                                                     uint64_t snapshot) const {
  std::vector<KeyValue> out;
  out.reserve(std::max<size_t>(64, key_count() / 10));
  visit_visible(prefix, txn_id, snapshot, [&](std::string_view key, std::string_view value) {
    out.push_back({std::string(key), std::string(value)});
  });
  return out;
}

std::optional<ArenaKeyHandle::Kind> ArenaMvccMemTable::handle_kind(std::string_view key) const {
  std::optional<ArenaKeyHandle::Kind> kind;
  chains_.for_each([&](const ArenaKeyHandle& h, const VersionChain&) {
    if (h.bytes() == key) kind = h.kind();
  });
  return kind;
}

// ---- MemTableKind ----

MemTableKind::MemTableKind(bool arena, bool index) {
  if (arena) {
    arena_ = ArenaMvccMemTable::with_ordered_index(index);
  } else {
    hash_ = MvccMemTable::with_index_mode(index);
  }
}

MemTableKind MemTableKind::from_mode(uint8_t memtable_mode) {
  const bool index = mode_has_index(memtable_mode);
  return MemTableKind(/*arena=*/!index, index);
}

BrivakStatus MemTableKind::write(std::string_view key, StoredValue value,
                                 uint64_t txn_id) {
  if (arena_) return arena_->write(key, std::move(value), txn_id);
  return hash_->write(key, std::move(value), txn_id);
}

void MemTableKind::commit(uint64_t txn_id, uint64_t commit_ts, const KeySet& keys,
                          uint64_t oldest_snapshot) {
  if (arena_) return arena_->commit(txn_id, commit_ts, keys, oldest_snapshot);
  hash_->commit(txn_id, commit_ts, keys, oldest_snapshot);
}

void MemTableKind::replay_puts(std::span<const ReplayWrite> writes, uint64_t txn_id,
                               uint64_t commit_ts) {
  if (arena_) return arena_->replay_puts(writes, txn_id, commit_ts);
  hash_->replay_puts(writes, txn_id, commit_ts);
}

void MemTableKind::replay_put(std::string_view key, std::optional<std::string_view> value,
                              uint64_t txn_id, uint64_t commit_ts) {
  if (arena_) return arena_->replay_put(key, value, txn_id, commit_ts);
  hash_->replay_put(key, value, txn_id, commit_ts);
}

void MemTableKind::discard(uint64_t txn_id) {
  if (arena_) return arena_->discard(txn_id);
  hash_->discard(txn_id);
}

void MemTableKind::discard_keys(uint64_t txn_id, const KeySet& keys) {
  if (arena_) return arena_->discard_keys(txn_id, keys);
  hash_->discard_keys(txn_id, keys);
}

std::optional<std::string> MemTableKind::read(std::string_view key, uint64_t txn_id,
                                              uint64_t snapshot) const {
  if (arena_) return arena_->read(key, txn_id, snapshot);
  return hash_->read(key, txn_id, snapshot);
}

std::vector<KeyValue> MemTableKind::scan_prefix(std::string_view prefix, uint64_t txn_id,
                                                uint64_t snapshot) const {
  if (arena_) return arena_->scan_prefix(prefix, txn_id, snapshot);
  return hash_->scan_prefix(prefix, txn_id, snapshot);
}

void MemTableKind::visit_prefix(std::string_view prefix, uint64_t txn_id, uint64_t snapshot,
                                const ScanVisitor& visit) const {
  if (arena_) return arena_->visit_prefix(prefix, txn_id, snapshot, visit);
  hash_->visit_prefix(prefix, txn_id, snapshot, visit);
}

void MemTableKind::reserve(size_t keys) {
  if (arena_) return arena_->reserve(keys);
  hash_->reserve(keys);
}

size_t MemTableKind::key_count() const {
  return arena_ ? arena_->key_count() : hash_->key_count();
}

}  // namespace brivak::storage
