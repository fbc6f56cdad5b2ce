#pragma once
// TrigramPostings: a memory namespace's trigram index, the ids of the episodes holding
// each trigram (query::trigrams_of), ascending.
//
// Built for the write path: a trigram is packed into one 64-bit key and its posting list
// sits in the slot of an open-addressing table (linear probing, at most half full), so
// posting an id touches the slot and the list's end, not a bucket chain. A list holds its
// ids as blocks of 64 consecutive ids, each a block number and a bit set: a trigram that
// many episodes share takes one 16-byte entry per 64 ids rather than 8 bytes per id, so
// posting mostly sets a bit in the entry written last (already in cache) instead of
// writing a fresh line, the lists grow (and are copied) far less often, and an
// intersection compares 64 ids at a time. The lists' memory comes from the table's own
// PostingArena, so growing them costs no return of memory to the system and no fault on
// memory that was already in use.
// Thread safety: none; the store guards it with the namespace's trigram lock.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "query/src/text/trigram_index.h"
#include "vector/src/posting_arena.h"

namespace brivak::memory {

class TrigramPostings {
 public:
  // Ids block * 64 + i for every bit i set in `bits` (bit 0 lowest); never 0 bits.
  struct IdBlock {
    uint64_t block = 0;
    uint64_t bits = 0;
    friend bool operator==(const IdBlock&, const IdBlock&) = default;
  };
  static constexpr unsigned kBlockShift = 6;
  // Ascending by block, each block once.
  using PostingList = std::vector<IdBlock, vector::ArenaAllocator<IdBlock>>;

  // The ids of `list`, ascending.
  static std::vector<uint64_t> ids_of(const PostingList& list);

  // A trigram packed into 64 bits: its three code points (at most 21 bits each, as
  // trigrams_of gives them) side by side, the first highest, so keys order as trigrams do.
  static uint64_t key_of(const query::Trigram& t);
  // Fills `out` with the keys of query::trigrams_of(text), in no particular order and
  // possibly repeated (insert and the lane's intersection need neither order nor
  // distinctness, and skipping the sort halves the cost). ASCII text is read directly;
  // other text goes through trigrams_of.
  static void keys_of(std::string_view text, std::vector<uint64_t>& out);

  // Adds `id` to the list of each key (any order, repeats allowed). Ids normally grow, so
  // the place is the end block; a smaller id goes into its block in order, a present one
  // changes nothing.
  void insert(uint64_t id, const std::vector<uint64_t>& keys);
  // The ids holding the trigram of `key`, ascending, or nullptr when none does; valid
  // until the next insert.
  const PostingList* find(uint64_t key) const;
  bool empty() const { return used_ == 0; }

 private:
  // Posting reads the list's last entry, which the lookup has asked for ahead.
  struct Slot {
    uint64_t key = 0;  // the trigram's key plus 1; 0 marks an empty slot
    PostingList ids;   // memory from `arena_` once the slot is used
  };
  // Where the search for `stored` (a key plus 1) starts in a table of `table_size` slots.
  static size_t home_of(size_t table_size, uint64_t stored);
  // The slot of `table` holding `stored` (a key plus 1), or an empty one.
  static size_t slot_of(const std::vector<Slot>& table, uint64_t stored);
  // Doubles the table; a failed allocation throws and leaves it as it was.
  void grow();

  vector::PostingArena arena_;  // the lists' memory; outlives them
  std::vector<Slot> slots_;     // a power of two
  size_t used_ = 0;
};

}  // namespace brivak::memory
