#include "memory/src/embedding_table.h"

#include <algorithm>
#include <cstring>

namespace brivak::memory {

EmbeddingTable::~EmbeddingTable() = default;

EmbeddingTable::Row* EmbeddingTable::allocate_row(size_t floats) {
  // Rows start at 16-byte boundaries: the header, then the elements.
  const size_t bytes = sizeof(Row) + (floats * sizeof(float) + 15) / 16 * 16;
  if (bytes > kBlockBytes) {
    // A block of its own; rows keep being cut from the current block, not from this one.
    blocks_.push_back(std::make_unique<std::byte[]>(bytes));
    return new (blocks_.back().get()) Row{static_cast<uint32_t>(floats)};
  }
  if (current_ == nullptr || block_used_ + bytes > kBlockBytes) {
    blocks_.push_back(std::make_unique<std::byte[]>(kBlockBytes));
    current_ = blocks_.back().get();
    block_used_ = 0;
  }
  std::byte* at = current_ + block_used_;
  block_used_ += bytes;
  return new (at) Row{static_cast<uint32_t>(floats)};
}

void EmbeddingTable::put(uint64_t id, std::span<const float> v) {
  MutexLock lock(mu_);
  Row* row = allocate_row(v.size());
  if (!v.empty()) std::memcpy(row->data(), v.data(), v.size() * sizeof(float));
  if (id >= kDirectIds) {
    auto [it, inserted] = far_.insert_or_assign(id, row);
    if (inserted) count_.fetch_add(1, std::memory_order_release);
    return;
  }
  const uint64_t c = id / kChunkSlots;
  const Directory* dir = directory_.load(std::memory_order_relaxed);
  if (dir == nullptr || c >= dir->size) {
    auto grown = std::make_unique<Directory>();
    grown->size = std::max<size_t>(dir == nullptr ? 1 : dir->size * 2, c + 1);
    grown->chunks = std::make_unique<std::atomic<Chunk*>[]>(grown->size);
    for (size_t i = 0; i < grown->size; ++i) {
      grown->chunks[i].store(dir != nullptr && i < dir->size ? dir->chunks[i].load(std::memory_order_relaxed) : nullptr,
                             std::memory_order_relaxed);
    }
    dir = grown.get();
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
  const Row* before = (*chunk)[id % kChunkSlots].exchange(row, std::memory_order_acq_rel);
  if (before == nullptr) count_.fetch_add(1, std::memory_order_release);
  if (id + 1 > direct_end_.load(std::memory_order_relaxed)) direct_end_.store(id + 1, std::memory_order_release);
}

const EmbeddingTable::Row* EmbeddingTable::load(uint64_t id) const {
  if (id >= kDirectIds) {
    MutexLock lock(mu_);
    auto it = far_.find(id);
    return it == far_.end() ? nullptr : it->second;
  }
  const Chunk* chunk = chunk_of(id);
  return chunk == nullptr ? nullptr : (*chunk)[id % kChunkSlots].load(std::memory_order_acquire);
}

std::span<const float> EmbeddingTable::get(uint64_t id, bool* found) const {
  const Row* r = load(id);
  if (found != nullptr) *found = r != nullptr;
  return view(r);
}

bool EmbeddingTable::contains(uint64_t id) const { return load(id) != nullptr; }

}  // namespace brivak::memory
