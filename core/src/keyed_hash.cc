#include "core/src/keyed_hash.h"

#include <random>

namespace brivak {

uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;  // the kernel's random source on Linux
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace brivak
