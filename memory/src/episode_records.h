#pragma once
// EpisodeRecords: one namespace's episode records by id, ids dense from 1 in the order
// stored. Records sit in chunks that never move (16 records, then twice as many per chunk
// up to 4096), so a record's address, and its text's, stays valid for the table's life,
// storing one allocates only when a chunk fills (no node per record, no rehashing), and
// a lookup is two index computations.
// Thread safety: none; the store guards it with the namespace's record lock, and reads a
// stored record's immutable text through a kept pointer without it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivak::memory {

struct Episode {
  uint64_t id = 0;
  std::string namespace_;
  std::string text;                    // unchanged: not trimmed, not normalised
  std::optional<std::string> metadata;  // validated JSON text, stored unchanged, never read
  uint64_t hlc_timestamp = 0;
  uint64_t t_valid_from = 0;  // milliseconds since the Unix epoch
  bool enriched = false;  // the namespace holds an embedding of the episode
};

class EpisodeRecords {
 public:
  // The number of records; the last one's id.
  size_t size() const { return size_; }
  // The record of `id`, or nullptr when no record has that id.
  const Episode* find(uint64_t id) const;
  // Stores `record` (its `id` set to size() + 1 here) and returns it. On std::bad_alloc
  // nothing is stored. Allocates (and constructs) a chunk only when none is ready.
  const Episode& append(Episode record);

  // Chunks can be made ahead, out of the store's lock, so that no append pays for a whole
  // chunk's allocation and construction while other writers wait for it: once the current
  // chunk is three quarters full, chunk_wanted() gives the next chunk's capacity (0 before
  // and after that point, and once the next chunk is there), which make_chunk makes and
  // add_chunk takes, unless the next chunk is there by then (`chunk` is left as it was,
  // for the caller to free).
  size_t chunk_wanted() const;
  static std::unique_ptr<Episode[]> make_chunk(size_t capacity) { return std::make_unique<Episode[]>(capacity); }
  void add_chunk(std::unique_ptr<Episode[]>& chunk, size_t capacity);

 private:
  struct Place {
    size_t chunk = 0;
    size_t offset = 0;
  };
  static Place place_of(size_t index);
  static size_t chunk_capacity(size_t chunk);

  std::vector<std::unique_ptr<Episode[]>> chunks_;
  size_t size_ = 0;
};

}  // namespace brivak::memory
