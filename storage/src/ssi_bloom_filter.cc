#include "storage/src/ssi_bloom_filter.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>

#include "core/src/checked_math.h"
#include "core/src/siphash.h"

namespace brivak::storage {

uint64_t SsiBloomFilter::h1(std::string_view key) {
  SipHasher h(1, 3);
  h.update_u64_le(static_cast<uint64_t>(key.size()));
  h.update(key);
  return h.finish();
}

uint64_t SsiBloomFilter::h2(std::string_view key) {
  return XXH3_64bits(key.data(), key.size());
}

void SsiBloomFilter::insert(std::string_view key) {
  if (!bits_) {
    const uint64_t m =
        saturating_cast<uint64_t>(std::ceil(static_cast<double>(expected_items_) * 9.6));
    // ceil(m / 64) without overflowing at the saturated maximum.
    const uint64_t words = m / 64 + (m % 64 != 0 ? 1 : 0);
    bits_.emplace(static_cast<size_t>(words), 0);
    unset_bits_ = 64 * words;
  }
  // Once every bit is set, an insert changes nothing: a large write set stops hashing
  // its keys here.
  if (unset_bits_ == 0) return;
  const uint64_t m = bit_count();
  // A filter whose bits were moved out of has none to set.
  if (m == 0) return;
  std::vector<uint64_t>& w = *bits_;
  for_each_probe(h1(key), h2(key), m, num_hashes_, [&](uint64_t bit) {
    uint64_t& word = w[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if ((word & mask) == 0) {
      word |= mask;
      --unset_bits_;
    }
    return true;
  });
}

bool SsiBloomFilter::may_contain(std::string_view key) const {
  const uint64_t m = bit_count();
  if (m == 0) return false;
  if (unset_bits_ == 0) return true;  // every probe would find its bit set
  const std::vector<uint64_t>& w = *bits_;
  bool all = true;
  for_each_probe(h1(key), h2(key), m, num_hashes_, [&](uint64_t bit) {
    all = (w[bit / 64] & (uint64_t{1} << (bit % 64))) != 0;
    return all;
  });
  return all;
}

bool SsiBloomFilter::intersects(const SsiBloomFilter& other) const {
  if (!bits_ || !other.bits_) return false;
  const size_t n = std::min(bits_->size(), other.bits_->size());
  for (size_t i = 0; i < n; ++i) {
    if (((*bits_)[i] & (*other.bits_)[i]) != 0) return true;
  }
  return false;
}

}  // namespace brivak::storage
