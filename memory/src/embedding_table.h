#pragma once
// EmbeddingTable: the embeddings of one memory namespace by episode id, read without a
// lock. Enrichment stores vectors while searches scan them; a scan never waits for a
// store and a store never waits for a scan.
//
// Publication: a row (length and elements) is written in full into append-only storage,
// then its address is stored in the id's slot with release order; readers load slots with
// acquire order, so they see either no row or a complete one. A published row never
// changes: a second vector for the same id is a new row published over the old one, which
// stays allocated (and may still be being read) until the table is destroyed.
// Slots of ids below kDirectIds sit in lazily allocated, never moved chunks of kChunkSlots,
// found through a directory that doubles when an id needs it: the grown directory is
// published over the old one, which stays allocated for readers still holding it. A small
// namespace thus costs one chunk. Rows of larger ids (beyond any real episode count) sit
// in a map under the writers' mutex.
// Thread safety: `put` calls are serialised by an internal mutex; every reader is lock-free
// (except for ids past kDirectIds) and may run concurrently with `put`.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/src/mutex.h"

namespace brivak::memory {

class EmbeddingTable {
 public:
  static constexpr size_t kChunkSlots = 1024;
  static constexpr uint64_t kDirectIds = uint64_t{1} << 32;

  EmbeddingTable() = default;
  ~EmbeddingTable();
  EmbeddingTable(const EmbeddingTable&) = delete;
  EmbeddingTable& operator=(const EmbeddingTable&) = delete;

  // Stores `v` as the embedding of `id`, replacing an earlier one.
  void put(uint64_t id, std::span<const float> v);

  // The embedding of `id` (a view valid for the table's life), or an empty span with
  // `found` false.
  std::span<const float> get(uint64_t id, bool* found = nullptr) const;
  bool contains(uint64_t id) const;
  // Number of ids holding an embedding.
  size_t size() const { return count_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }

  // Calls `fn(id, std::span<const float>)` for every stored embedding with an id in
  // [from, to), ascending. Embeddings stored meanwhile may or may not be seen.
  template <typename Fn>
  void for_each(uint64_t from, uint64_t to, Fn&& fn) const;
  // One past the largest id below kDirectIds ever stored (0 when none).
  uint64_t direct_end() const { return direct_end_.load(std::memory_order_acquire); }
  // Calls `fn` for every embedding with an id of kDirectIds or more, ascending.
  template <typename Fn>
  void for_each_far(Fn&& fn) const;

 private:
  struct alignas(16) Row {
    uint32_t size;
    // `size` floats follow, 16-byte aligned.
    const float* data() const { return reinterpret_cast<const float*>(this + 1); }
    float* data() { return reinterpret_cast<float*>(this + 1); }
  };
  static_assert(sizeof(Row) == 16);
  using Chunk = std::atomic<const Row*>[kChunkSlots];
  // Chunk addresses by chunk number; `size` entries follow.
  struct Directory {
    size_t size = 0;
    std::unique_ptr<std::atomic<Chunk*>[]> chunks;
  };
  const Chunk* chunk_of(uint64_t id) const {
    const Directory* d = directory_.load(std::memory_order_acquire);
    const uint64_t c = id / kChunkSlots;
    return d == nullptr || c >= d->size ? nullptr : d->chunks[c].load(std::memory_order_acquire);
  }

  static std::span<const float> view(const Row* r) {
    return r == nullptr ? std::span<const float>() : std::span<const float>(r->data(), r->size);
  }
  const Row* load(uint64_t id) const;
  Row* allocate_row(size_t floats) BRIVAK_REQUIRES(mu_);

  std::atomic<const Directory*> directory_{nullptr};
  std::atomic<uint64_t> direct_end_{0};
  std::atomic<size_t> count_{0};

  mutable Mutex mu_;
  // Append-only storage of rows: blocks of kBlockBytes (a larger row gets a block of its own).
  static constexpr size_t kBlockBytes = size_t{4} << 20;
  std::vector<std::unique_ptr<std::byte[]>> blocks_ BRIVAK_GUARDED_BY(mu_);
  // The block small rows are cut from (null before the first), and how much of it is used.
  std::byte* current_ BRIVAK_GUARDED_BY(mu_) = nullptr;
  size_t block_used_ BRIVAK_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, const Row*> far_ BRIVAK_GUARDED_BY(mu_);
  // Every directory ever published (the current one last) and every chunk.
  std::vector<std::unique_ptr<Directory>> directories_ BRIVAK_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Chunk[]>> chunks_ BRIVAK_GUARDED_BY(mu_);
};

template <typename Fn>
void EmbeddingTable::for_each(uint64_t from, uint64_t to, Fn&& fn) const {
  to = std::min(to, direct_end());
  for (uint64_t id = from; id < to;) {
    const Chunk* chunk = chunk_of(id);
    const uint64_t chunk_end = std::min<uint64_t>(to, (id / kChunkSlots + 1) * kChunkSlots);
    if (chunk == nullptr) {
      id = chunk_end;
      continue;
    }
    for (; id < chunk_end; ++id) {
      const Row* r = (*chunk)[id % kChunkSlots].load(std::memory_order_acquire);
      if (r != nullptr) fn(id, view(r));
    }
  }
}

template <typename Fn>
void EmbeddingTable::for_each_far(Fn&& fn) const {
  MutexLock lock(mu_);
  for (const auto& [id, r] : far_) fn(id, view(r));
}

}  // namespace brivak::memory
