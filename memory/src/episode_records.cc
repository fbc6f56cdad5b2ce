#include "memory/src/episode_records.h"

#include <bit>

namespace brivak::memory {
namespace {

constexpr size_t kFirstChunk = 16;
constexpr size_t kDoublings = 8;  // chunks of 16, 32, ..., 4096 records
constexpr size_t kLastChunk = kFirstChunk << kDoublings;
// Records held by the growing chunks together.
constexpr size_t kGrowingRecords = kFirstChunk * ((size_t{1} << (kDoublings + 1)) - 1);

}  // namespace

size_t EpisodeRecords::chunk_capacity(size_t chunk) {
  return chunk <= kDoublings ? kFirstChunk << chunk : kLastChunk;
}

EpisodeRecords::Place EpisodeRecords::place_of(size_t index) {
  if (index < kGrowingRecords) {
    // Chunk c starts at kFirstChunk * (2^c - 1).
    const size_t chunk = static_cast<size_t>(std::bit_width(index / kFirstChunk + 1)) - 1;
    return {chunk, index - kFirstChunk * ((size_t{1} << chunk) - 1)};
  }
  const size_t past = index - kGrowingRecords;
  return {kDoublings + 1 + past / kLastChunk, past % kLastChunk};
}

const Episode* EpisodeRecords::find(uint64_t id) const {
  if (id == 0 || id > size_) return nullptr;
  const Place p = place_of(static_cast<size_t>(id - 1));
  return &chunks_[p.chunk][p.offset];
}

size_t EpisodeRecords::chunk_wanted() const {
  const Place p = place_of(size_);
  if (p.offset != chunk_capacity(p.chunk) * 3 / 4 || chunks_.size() != p.chunk + 1) return 0;
  return chunk_capacity(p.chunk + 1);
}

void EpisodeRecords::add_chunk(std::unique_ptr<Episode[]>& chunk, size_t capacity) {
  const size_t next = place_of(size_).chunk + 1;
  if (chunks_.size() != next || capacity != chunk_capacity(next)) return;
  chunks_.push_back(std::move(chunk));
}

const Episode& EpisodeRecords::append(Episode record) {
  const Place p = place_of(size_);
  if (p.chunk == chunks_.size()) {
    // The chunk is allocated before the list grows; a list that fails to grow is left as it
    // was and the new chunk freed, so nothing changes.
    chunks_.push_back(std::make_unique<Episode[]>(chunk_capacity(p.chunk)));
  }
  Episode& slot = chunks_[p.chunk][p.offset];
  record.id = size_ + 1;
  slot = std::move(record);
  ++size_;
  return slot;
}

}  // namespace brivak::memory
