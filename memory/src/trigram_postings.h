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
#include <string_view>
#include <vector>

#include "query/src/text/trigram_index.h"

namespace brivak::memory {

class TrigramPostings {
 public:
  using PostingList = std::vector<uint64_t>;

  // A trigram packed into 64 bits: its three code points (at most 21 bits each, as
  // trigrams_of gives them) side by side, the first highest, so keys order as trigrams do.
  static uint64_t key_of(const query::Trigram& t);
  // Fills `out` with the keys of query::trigrams_of(text), in no particular order and
  // possibly repeated (insert and the lane's intersection need neither order nor
  // distinctness, and skipping the sort halves the cost). ASCII text is read directly;
  // other text goes through trigrams_of.
  static void keys_of(std::string_view text, std::vector<uint64_t>& out);

  // Adds `id` to the list of each key (any order, repeats allowed). Ids normally grow, so
  // the place is the end; a smaller id is inserted in order, a present one once.
  void insert(uint64_t id, const std::vector<uint64_t>& keys);
  // The ids holding the trigram of `key`, ascending, or nullptr when none does; valid
  // until the next insert.
  const PostingList* find(uint64_t key) const;
  bool empty() const { return used_ == 0; }

 private:
  struct Slot {
    uint64_t key = 0;   // the trigram's key plus 1; 0 marks an empty slot
    uint64_t last = 0;  // ids.back() (0 while empty), kept here so that posting the next
                        // id reads no list memory: the list's end is only written
    PostingList ids;
  };
  size_t slot_of(uint64_t stored) const;  // the slot holding `stored` (a key plus 1), or an empty one
  void grow();

  std::vector<Slot> slots_;  // a power of two
  size_t used_ = 0;
};

}  // namespace brivak::memory
