/*
 * Keeps each embedding as a float row plus a sketch of 8-bit codes with an error bound, both cut
 * from arenas. Writers take the mutex, fill row and sketch, and only then publish the sketch
 * pointer. Ids below kDirectIds are read without the lock through directory, chunk and slot;
 * larger ids use a locked map. Replacing an embedding leaves the old row in its arena, so a reader
 * may still hold it.
 */
#include "memory/src/embedding_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace brivak::memory {

EmbeddingTable::~EmbeddingTable() = default;

// Pieces never move once handed out. Sizes are not rounded, so alignment depends on the sizes
// callers ask for.
std::byte* EmbeddingTable::Arena::allocate(size_t bytes) {
  if (bytes > kBlockBytes) {
    // A block of its own; pieces keep being cut from the current block, not from this one.
    blocks.push_back(std::make_unique<std::byte[]>(bytes));
    return blocks.back().get();
  }
  if (current == nullptr || used + bytes > kBlockBytes) {
    blocks.push_back(std::make_unique<std::byte[]>(kBlockBytes));
    current = blocks.back().get();
    used = 0;
  }
  std::byte* at = current + used;
  used += bytes;
  return at;
}

// Scales the largest magnitude to 127: {127, -63.25} gives scale 1, codes 127 and -63, and an
// error of 0.25. `codes` needs room for v.size() entries.
EmbeddingTable::Sketch EmbeddingTable::sketch_of(std::span<const float> v, int8_t* codes) {
  constexpr double kLargest = 1e15;
  Sketch s{nullptr, static_cast<uint32_t>(v.size()), 0.0f, 0.0f};
  double max_abs = 0;
  for (float x : v) {
    // An infinite slack claims no accuracy for values that the bound cannot cover.
    if (!std::isfinite(x) || std::fabs(x) > kLargest) {
      std::fill(codes, codes + v.size(), int8_t{0});
      s.slack = std::numeric_limits<float>::infinity();
      return s;
    }
    max_abs = std::max(max_abs, static_cast<double>(std::fabs(x)));
  }
  s.scale = static_cast<float>(max_abs / 127.0);
  double norm2 = 0, err2 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = v[i];
    // A tiny scale can round down so far that the quotient exceeds 127, which would not fit the
    // code. A zero scale leaves the whole vector as error.
    const double c = s.scale > 0 ? std::clamp(std::nearbyint(x / s.scale), -127.0, 127.0) : 0.0;
    codes[i] = static_cast<int8_t>(c);
    const double d = x - c * static_cast<double>(s.scale);
    norm2 += x * x;
    err2 += d * d;
  }
  // |E - A| <= ||q|| * (||v - v'|| + g * (||v|| + ||v'||)) with v' = scale * codes, where g
  // bounds the rounding of either float sum of n products (n * 2^-24, first order); g is
  // taken twice over so that it also covers the rounding of the bound's own arithmetic in
  // the scan; Sketch::margin adds the absolute term for subnormal products.
  const double n = static_cast<double>(v.size());
  const double g = (n + 2) * std::ldexp(1.0, -23);
  const double norm = std::sqrt(norm2), err = std::sqrt(err2);
  const double slack = (err + g * (2 * norm + err)) * 1.001;
  // Converting to float may round down, so one step up keeps this an upper bound.
  s.slack = std::nextafter(static_cast<float>(slack), std::numeric_limits<float>::infinity());
  return s;
}

void EmbeddingTable::put(uint64_t id, std::span<const float> v) {
  const size_t padded = (v.size() + 15) / 16 * 16;
  MutexLock lock(mu_);
  float* row = reinterpret_cast<float*>(rows_.allocate(std::max<size_t>(16, padded * sizeof(float))));
  if (!v.empty()) std::memcpy(row, v.data(), v.size() * sizeof(float));
  std::byte* at = sketches_.allocate(sizeof(Sketch) + padded);
  int8_t* codes = reinterpret_cast<int8_t*>(at + sizeof(Sketch));
  Sketch* sketch = new (at) Sketch(sketch_of(v, codes));
  // sketch_of leaves the row null, so it must be set before the sketch is published.
  sketch->row = row;
  if (id >= kDirectIds) {
    auto [it, inserted] = far_.insert_or_assign(id, sketch);
    if (inserted) count_.fetch_add(1, std::memory_order_release);
    return;
  }
  const uint64_t c = id / kChunkSlots;
  const Directory* dir = directory_.load(std::memory_order_relaxed);
  if (dir == nullptr || c >= dir->size) {
    auto grown = std::make_unique<Directory>();
    // At least doubles, but always reaches chunk c: size 4 with c = 9 gives 10.
    grown->size = std::max<size_t>(dir == nullptr ? 1 : dir->size * 2, c + 1);
    grown->chunks = std::make_unique<std::atomic<Chunk*>[]>(grown->size);
    for (size_t i = 0; i < grown->size; ++i) {
      grown->chunks[i].store(dir != nullptr && i < dir->size ? dir->chunks[i].load(std::memory_order_relaxed) : nullptr,
                             std::memory_order_relaxed);
    }
    dir = grown.get();
    // The old directory stays in this list because a reader may still be walking it.
    directories_.push_back(std::move(grown));
    directory_.store(dir, std::memory_order_release);
  }
  Chunk* chunk = dir->chunks[c].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunks_.push_back(std::make_unique<Chunk[]>(1));
    chunk = chunks_.back().get();
    for (auto& s : *chunk) s.store(nullptr, std::memory_order_relaxed);
    dir->chunks[c].store(chunk, std::memory_order_release);
  }
  // Publishes the finished sketch to readers that load with acquire; only a previously empty slot
  // raises the count.
  const Sketch* before = (*chunk)[id % kChunkSlots].exchange(sketch, std::memory_order_acq_rel);
  if (before == nullptr) count_.fetch_add(1, std::memory_order_release);
  if (id + 1 > direct_end_.load(std::memory_order_relaxed)) direct_end_.store(id + 1, std::memory_order_release);
}

const EmbeddingTable::Sketch* EmbeddingTable::load(uint64_t id) const {
  if (id >= kDirectIds) {
    MutexLock lock(mu_);
    auto it = far_.find(id);
    return it == far_.end() ? nullptr : it->second;
  }
  const Chunk* chunk = chunk_of(id);
  return chunk == nullptr ? nullptr : (*chunk)[id % kChunkSlots].load(std::memory_order_acquire);
}

// An absent id and a stored empty vector both give an empty span; only `found` tells them apart.
std::span<const float> EmbeddingTable::get(uint64_t id, bool* found) const {
  const Sketch* s = load(id);
  if (found != nullptr) *found = s != nullptr;
  return s == nullptr ? std::span<const float>() : s->view();
}

bool EmbeddingTable::contains(uint64_t id) const { return load(id) != nullptr; }

}  // namespace brivak::memory
