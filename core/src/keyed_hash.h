#pragma once
// KeyedHash<K>: a hash keyed with a random seed drawn once per process, so clients cannot
// choose keys that pile up in one bucket or shard. Byte strings and integers are hashed by
// XXH3 with the seed; other types mix their std::hash value with it.
// For string keys it is transparent: std::string, std::string_view and const char* hash
// alike, so maps can be searched with a view without building a string.
// Thread safety: stateless after construction; share freely.

#include <xxhash.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brivak {

// The process-wide random seed, drawn from the operating system on first use.
uint64_t process_hash_seed();

namespace internal {
// A bijective 64-bit mixer (the finaliser of splitmix64): every input bit reaches every
// output bit.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}
}  // namespace internal

template <typename K>
struct KeyedHash {
  uint64_t seed = process_hash_seed();

  size_t operator()(const K& key) const {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return static_cast<size_t>(XXH3_64bits_withSeed(&key, sizeof(key), seed));
    } else {
      return static_cast<size_t>(internal::mix64(std::hash<K>{}(key) ^ seed));
    }
  }
};

template <>
struct KeyedHash<std::string> {
  using is_transparent = void;
  uint64_t seed = process_hash_seed();

  size_t operator()(std::string_view key) const {
    return static_cast<size_t>(XXH3_64bits_withSeed(key.data(), key.size(), seed));
  }
};

template <>
struct KeyedHash<std::string_view> : KeyedHash<std::string> {};

}  // namespace brivak
