#pragma once
// TrigramPostings: a memory namespace's trigram index, the ids of the episodes holding
// each trigram (query::trigrams_of), ascending.
//
// Built for the write path: a trigram is packed into one 64-bit key and its posting list
// sits in the slot of an open-addressing table (linear probing, at most half full), so
// posting an id touches the slot and the list's end, not a bucket chain.
// Thread safety: none; the store guards it with the namespace's trigram lock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/src/text/trigram_index.h"

namespace brivak::memory {

class TrigramPostings {
 public:
  using PostingList = std::vector<uint64_t>;

  // Adds `id` to the list of each of `trigrams` (any order, repeats allowed). Ids normally
  // grow, so the place is the end; a smaller id is inserted in order, a present one once.
  void insert(uint64_t id, const std::vector<query::Trigram>& trigrams);
  // The ids holding `t`, ascending, or nullptr when none does; valid until the next insert.
  const PostingList* find(const query::Trigram& t) const;
  bool empty() const { return used_ == 0; }

 private:
  struct Slot {
    uint64_t key = 0;  // the packed trigram plus 1; 0 marks an empty slot
    PostingList ids;
  };
  static uint64_t key_of(const query::Trigram& t);
  size_t slot_of(uint64_t key) const;  // the matching or empty slot
  void grow();

  std::vector<Slot> slots_;  // a power of two
  size_t used_ = 0;
};

}  // namespace brivak::memory
