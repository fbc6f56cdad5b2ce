#include "memory/src/trigram_postings.h"

#include <algorithm>
#include <bit>

namespace brivak::memory {

uint64_t TrigramPostings::key_of(const query::Trigram& t) {
  // trigrams_of gives code points of at most 21 bits (up to U+10FFFF), so three fit
  // side by side; wider values, which it never gives, are folded.
  auto part = [](char32_t c) { return static_cast<uint64_t>(c) & 0x1FFFFF; };
  return (part(t.chars[0]) << 42) | (part(t.chars[1]) << 21) | part(t.chars[2]);
}

void TrigramPostings::keys_of(std::string_view text, std::vector<uint64_t>& out) {
  out.clear();
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    for (const query::Trigram& t : query::trigrams_of(text)) out.push_back(key_of(t));
    return;
  }
  // trigrams_of on ASCII: each byte one character, A-Z lower-cased, nothing else changed.
  if (text.size() < 3) return;
  auto lower = [](char c) -> uint64_t {
    const auto b = static_cast<unsigned char>(c);
    return b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
  };
  out.reserve(text.size() - 2);
  uint64_t window = (lower(text[0]) << 21) | lower(text[1]);
  for (size_t i = 2; i < text.size(); ++i) {
    window = ((window << 21) | lower(text[i])) & ((uint64_t{1} << 63) - 1);
    out.push_back(window);
  }
}

size_t TrigramPostings::home_of(size_t table_size, uint64_t stored) {
  // Fibonacci hashing: the slot is the product's top bits, which depend on every bit of
  // the key. Lower bits of the product depend only on the key's low bits (its last
  // characters), so trigrams over a small alphabet would share slots and form long
  // probe runs.
  const int shift = 64 - std::countr_zero(table_size);
  return static_cast<size_t>((stored * 0x9E3779B97F4A7C15ull) >> shift);
}

size_t TrigramPostings::slot_of(const std::vector<Slot>& table, uint64_t stored) {
  const size_t mask = table.size() - 1;
  size_t i = home_of(table.size(), stored);
  while (table[i].key != 0 && table[i].key != stored) i = (i + 1) & mask;
  return i;
}

void TrigramPostings::grow() {
  // Allocate before anything moves: a failed allocation must not take the lists with it.
  std::vector<Slot> grown(slots_.empty() ? 1024 : slots_.size() * 2);
  for (Slot& s : slots_) {
    if (s.key != 0) grown[slot_of(grown, s.key)] = std::move(s);
  }
  slots_.swap(grown);
}

void TrigramPostings::insert(uint64_t id, const std::vector<uint64_t>& keys) {
  const uint64_t block = id >> kBlockShift;
  const uint64_t bit = uint64_t{1} << (id & 63);
  // Each key's slot and then its list's end are mostly out of the cache: a run of keys has
  // all of its slots, then all of its lists' ends, requested before any is used, so their
  // fetches overlap instead of following one another.
  constexpr size_t kRun = 32;
  Slot* found[kRun];
  for (size_t from = 0; from < keys.size(); from += kRun) {
    const size_t n = std::min(kRun, keys.size() - from);
    // Room for the whole run first, so that the slots found below stay where they are.
    while (2 * (used_ + n) > slots_.size()) grow();
    for (size_t k = 0; k < n; ++k) __builtin_prefetch(&slots_[home_of(slots_.size(), keys[from + k] + 1)]);
    for (size_t k = 0; k < n; ++k) {
      const uint64_t key = keys[from + k];
      Slot& s = slots_[slot_of(slots_, key + 1)];
      if (s.key == 0) {
        s.key = key + 1;
        s.ids = PostingList(vector::ArenaAllocator<IdBlock>(&arena_));
        ++used_;
      }
      // The entry written last (a prefetch never faults).
      if (!s.ids.empty()) __builtin_prefetch(s.ids.data() + s.ids.size() - 1, 1);
      found[k] = &s;
    }
    for (size_t k = 0; k < n; ++k) {
      PostingList& list = found[k]->ids;
      if (!list.empty() && list.back().block == block) {
        list.back().bits |= bit;  // the entry written last: a trigram repeated, or a neighbour
        continue;
      }
      if (list.empty() || list.back().block < block) {
        list.push_back(IdBlock{block, bit});
        continue;
      }
      auto pos = std::lower_bound(list.begin(), list.end(), block,
                                  [](const IdBlock& b, uint64_t wanted) { return b.block < wanted; });
      if (pos != list.end() && pos->block == block) {
        pos->bits |= bit;
      } else {
        list.insert(pos, IdBlock{block, bit});
      }
    }
  }
}

std::vector<uint64_t> TrigramPostings::ids_of(const PostingList& list) {
  std::vector<uint64_t> ids;
  for (const IdBlock& b : list) {
    for (uint64_t bits = b.bits; bits != 0; bits &= bits - 1) {
      ids.push_back((b.block << kBlockShift) | static_cast<uint64_t>(std::countr_zero(bits)));
    }
  }
  return ids;
}

const TrigramPostings::PostingList* TrigramPostings::find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[slot_of(slots_, key + 1)];
  return s.key == 0 ? nullptr : &s.ids;
}

}  // namespace brivak::memory
