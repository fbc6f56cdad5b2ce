#pragma once
// EmbeddingTable: the embeddings of one memory namespace by episode id, read without a
// lock. Enrichment stores vectors while searches scan them; a scan never waits for a
// store and a store never waits for a scan.
//
// Publication: a row (its elements) and its sketch are written in full into append-only
// storage, then the sketch's address is stored in the id's slot with release order;
// readers load slots with acquire order, so they see either no row or a complete one. A
// published row never changes: a second vector for the same id is a new row published
// over the old one, which stays allocated (and may still be being read) until the table
// is destroyed.
// Slots of ids below kDirectIds sit in lazily allocated, never moved chunks of kChunkSlots,
// found through a directory that doubles when an id needs it: the grown directory is
// published over the old one, which stays allocated for readers still holding it. A small
// namespace thus costs one chunk. Rows of larger ids (beyond any real episode count) sit
// in a map under the writers' mutex.
// Beside each row sits its sketch: the row's elements rounded to 8-bit codes times one
// scale, with a bound on how far a dot product through the codes can lie from the exact
// one. A scan reads the sketches (a quarter of the rows' bytes) and the full rows only of
// the vectors whose bound reaches the best ones; the sketch is written with its row and
// published in the same slot, so a reader sees both or neither.
// Thread safety: `put` calls are serialised by an internal mutex; every reader is lock-free
// (except for ids past kDirectIds) and may run concurrently with `put`.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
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

  // A row's coarse copy. Take a query q of the row's length with finite elements of at
  // most 1e15 in magnitude, E the plain in-order float sum of q[i] * row[i], and A = scale
  // * S in floats, S any float summation of the products q[i] * code[i]. Then
  // |E - A| <= margin(||q||_2), with room to spare for the float rounding of
  // A -+ margin(||q||_2) itself. `slack` is +infinity for a row with an element not finite
  // or beyond 1e15: such a row must always be scored exactly.
  struct alignas(16) Sketch {
    const float* row;
    uint32_t size;
    float scale;  // element i is about scale * code i
    float slack;
    // `size` codes follow, then padding to 16 bytes.
    const int8_t* codes() const { return reinterpret_cast<const int8_t*>(this + 1); }
    std::span<const float> view() const { return std::span<const float>(row, size); }
    // slack * q_norm, plus an absolute term for the products and roundings that fall
    // among subnormal numbers, where no relative bound holds (it is added after the
    // scaling, which would otherwise flush it to zero for tiny queries).
    float margin(float q_norm) const {
      return q_norm * slack + static_cast<float>(size + 2) * std::numeric_limits<float>::denorm_min();
    }
  };
  static_assert(sizeof(Sketch) == 32);
  // The sketch of `v` as put() stores it (codes written to `codes`, v.size() of them).
  static Sketch sketch_of(std::span<const float> v, int8_t* codes);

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
  void for_each(uint64_t from, uint64_t to, Fn&& fn) const {
    for_each_sketch(from, to, [&](uint64_t id, const Sketch& s) { fn(id, s.view()); });
  }
  // As for_each, calling `fn(id, const Sketch&)`; the sketch lives as long as the table.
  template <typename Fn>
  void for_each_sketch(uint64_t from, uint64_t to, Fn&& fn) const;
  // One past the largest id below kDirectIds ever stored (0 when none).
  uint64_t direct_end() const { return direct_end_.load(std::memory_order_acquire); }
  // Calls `fn` for every embedding with an id of kDirectIds or more, ascending.
  template <typename Fn>
  void for_each_far(Fn&& fn) const {
    for_each_far_sketch([&](uint64_t id, const Sketch& s) { fn(id, s.view()); });
  }
  template <typename Fn>
  void for_each_far_sketch(Fn&& fn) const;

 private:
  using Chunk = std::atomic<const Sketch*>[kChunkSlots];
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
  const Sketch* load(uint64_t id) const;

  // Append-only storage: blocks of kBlockBytes (a larger piece gets a block of its own).
  // Rows and sketches keep arenas of their own, so that a scan of the sketches reads
  // them back to back.
  struct Arena {
    std::vector<std::unique_ptr<std::byte[]>> blocks;
    // The block small pieces are cut from (null before the first), and how much is used.
    std::byte* current = nullptr;
    size_t used = 0;
    // `bytes` (a multiple of 16) at a 16-byte boundary.
    std::byte* allocate(size_t bytes);
  };

  std::atomic<const Directory*> directory_{nullptr};
  std::atomic<uint64_t> direct_end_{0};
  std::atomic<size_t> count_{0};

  mutable Mutex mu_;
  static constexpr size_t kBlockBytes = size_t{4} << 20;
  Arena rows_ BRIVAK_GUARDED_BY(mu_);
  Arena sketches_ BRIVAK_GUARDED_BY(mu_);
  std::map<uint64_t, const Sketch*> far_ BRIVAK_GUARDED_BY(mu_);
  // Every directory ever published (the current one last) and every chunk.
  std::vector<std::unique_ptr<Directory>> directories_ BRIVAK_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Chunk[]>> chunks_ BRIVAK_GUARDED_BY(mu_);
};

template <typename Fn>
void EmbeddingTable::for_each_sketch(uint64_t from, uint64_t to, Fn&& fn) const {
  to = std::min(to, direct_end());
  for (uint64_t id = from; id < to;) {
    const Chunk* chunk = chunk_of(id);
    const uint64_t chunk_end = std::min<uint64_t>(to, (id / kChunkSlots + 1) * kChunkSlots);
    if (chunk == nullptr) {
      id = chunk_end;
      continue;
    }
    for (; id < chunk_end; ++id) {
      const Sketch* s = (*chunk)[id % kChunkSlots].load(std::memory_order_acquire);
      if (s != nullptr) fn(id, *s);
    }
  }
}

template <typename Fn>
void EmbeddingTable::for_each_far_sketch(Fn&& fn) const {
  MutexLock lock(mu_);
  for (const auto& [id, s] : far_) fn(id, *s);
}

}  // namespace brivak::memory
