#pragma once
// SsiBloomFilter: the key filter of a transaction's reads or writes, compared
// word by word against other transactions' filters before their key sets are looked at.
//
// The bit array is sized on the first insert: m = ceil(expected_items x 9.6) bits (the
// double-to-integer conversion saturates), rounded up to whole 64-bit words; 64 expected
// items give 10 words, 640 bits. Probe i of a key is bit (h1 + i x h2) mod M, modulo 2^64,
// with h1 = SipHash-1-3 (zero keys) over the key length as a u64 little-endian followed
// by the key, and h2 = XXH3-64 (seed 0) over the key.
//
// Thread safety: a plain value; the MVCC manager guards it with its transaction's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brivak::storage {

class SsiBloomFilter {
 public:
  static constexpr size_t kDefaultExpectedItems = 64;
  static constexpr uint32_t kDefaultNumHashes = 7;

  explicit SsiBloomFilter(size_t expected_items = kDefaultExpectedItems,
                          uint32_t num_hashes = kDefaultNumHashes)
      : expected_items_(expected_items), num_hashes_(num_hashes) {}

  // Sets the key's probe bits, allocating the array first when this is the first insert.
  void insert(std::string_view key);
  // False when the array was never allocated or holds no bits; else whether every probe
  // bit of the key is set.
  bool may_contain(std::string_view key) const;
  // True when both arrays are allocated and share a set bit in a common word.
  bool intersects(const SsiBloomFilter& other) const;

  bool allocated() const { return bits_.has_value(); }
  // M: 64 x the word count; 0 before the first insert.
  uint64_t bit_count() const { return bits_ ? 64 * bits_->size() : 0; }
  size_t expected_items() const { return expected_items_; }
  uint32_t num_hashes() const { return num_hashes_; }

  // The two hashes of a key (exposed for tests).
  static uint64_t h1(std::string_view key);
  static uint64_t h2(std::string_view key);
  // Calls on_bit(bit) for the probes i = 0, 1, ... of a key with hashes h1, h2 in a filter
  // of m bits: bit = (h1 + i * h2 mod 2^64) mod m, stopping at `probes` or once on_bit
  // returns false. Two divisions per key rather than one per probe (exposed for tests).
  template <typename F>
  static void for_each_probe(uint64_t h1, uint64_t h2, uint64_t m, uint32_t probes, F&& on_bit) {
    if (m > (uint64_t{1} << 62)) {  // no room to add below 2^64: one division per probe
      for (uint32_t i = 0; i < probes; ++i, h1 += h2) {
        if (!on_bit(h1 % m)) return;
      }
      return;
    }
    // Going from probe i to i + 1 adds h2 mod 2^64: the bit moves by h2 mod m, and back by
    // 2^64 mod m when the sum wraps.
    const uint64_t step = h2 % m;
    const uint64_t wrap = (uint64_t{0} - m) % m;  // 2^64 mod m
    uint64_t bit = h1 % m;
    for (uint32_t i = 0; i < probes; ++i) {
      if (!on_bit(bit)) return;
      const uint64_t next = h1 + h2;
      const bool wrapped = next < h1;
      h1 = next;
      bit += step;
      if (bit >= m) bit -= m;
      if (wrapped) bit = bit >= wrap ? bit - wrap : bit + (m - wrap);
    }
  }

 private:
  std::optional<std::vector<uint64_t>> bits_;
  uint64_t unset_bits_ = 0;  // the clear bits of bits_ (0 before the first insert)
  size_t expected_items_;
  uint32_t num_hashes_;
};

}  // namespace brivak::storage
