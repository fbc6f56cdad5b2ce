#include "memory/src/trigram_postings.h"

#include <algorithm>

namespace brivak::memory {

uint64_t TrigramPostings::key_of(const query::Trigram& t) {
  // trigrams_of gives code points of at most 21 bits (up to U+10FFFF), so three fit
  // side by side; wider values, which it never gives, are folded.
  auto part = [](char32_t c) { return static_cast<uint64_t>(c) & 0x1FFFFF; };
  return ((part(t.chars[0]) << 42) | (part(t.chars[1]) << 21) | part(t.chars[2])) + 1;
}

size_t TrigramPostings::slot_of(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  // Fibonacci hashing: the product's high bits spread neighbouring keys apart.
  size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void TrigramPostings::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 1024 : old.size() * 2);
  for (Slot& s : old) {
    if (s.key != 0) slots_[slot_of(s.key)] = std::move(s);
  }
}

void TrigramPostings::insert(uint64_t id, const std::vector<query::Trigram>& trigrams) {
  for (const query::Trigram& t : trigrams) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const uint64_t key = key_of(t);
    Slot& s = slots_[slot_of(key)];
    if (s.key == 0) {
      s.key = key;
      ++used_;
    }
    PostingList& list = s.ids;
    if (list.empty() || list.back() < id) {
      list.push_back(id);
      continue;
    }
    auto pos = std::lower_bound(list.begin(), list.end(), id);
    if (pos == list.end() || *pos != id) list.insert(pos, id);
  }
}

const TrigramPostings::PostingList* TrigramPostings::find(const query::Trigram& t) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[slot_of(key_of(t))];
  return s.key == 0 ? nullptr : &s.ids;
}

}  // namespace brivak::memory
