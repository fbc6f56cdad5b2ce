#pragma once
// Helpers shared by the HNSW tests: seeded vectors and small indexes.

#include <cstdint>
#include <random>
#include <vector>

#include "index/src/hnsw_index.h"

namespace brivak::index {

// Gives tests access to state that only extreme inputs reach.
class HnswIndexTestPeer {
 public:
  static void set_next_dense_id(HnswIndex& index, std::uint64_t next) {
    index.next_dense_id_.store(next);
  }
  // Edge replacement without its shortcuts: every entry measured, the plain selection run.
  static void use_plain_replacement(HnswIndex& index) { index.plain_replacement_ = true; }
  // Counts how later edge replacements are decided into `counts` (which must outlive them).
  static void count_replacements(HnswIndex& index, HnswReplacementCounts* counts) {
    index.replacement_counts_ = counts;
  }
};

inline std::vector<float> random_vector(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// A config whose inserts are cheap: small lists and candidate lists.
inline HnswIndexConfig small_config(std::uint8_t metric) {
  HnswIndexConfig c;
  c.max_connections = 8;
  c.max_connections_layer0 = 16;
  c.ef_construction = 32;
  c.ef_search = 64;
  c.metric = metric;
  return c;
}

}  // namespace brivak::index
