#pragma once
// Settings of one HNSW index, copied into the index at construction and never changed.
// Thread safety: a plain value.

#include <cstdint>

namespace brivak::index {

struct HnswIndexConfig {
  // M: selection width and bound of the neighbour lists on layers 1 and up.
  std::uint64_t max_connections = 32;
  // M0: the same for layer 0.
  std::uint64_t max_connections_layer0 = 64;
  // Candidate-list length of the per-layer searches of a single insert.
  std::uint64_t ef_construction = 256;
  // Search breadth; the index keeps its own copy.
  std::uint64_t ef_search = 500;
  // Product quantization: sub-vectors, bits per code, and the node count that trains it
  // (also the most vectors used for training).
  std::uint64_t pq_segments = 8;
  std::uint64_t pq_bits = 8;
  std::uint64_t pq_training_threshold = 50000;
  // Switches carried in the record for the server's use; no index operation reads them.
  bool switch_1 = true;
  bool switch_2 = true;
  bool switch_3 = true;
  // With the cosine metric: vectors are stored at unit length and the cosine distance is
  // computed as 1 minus the dot product.
  bool normalize_cosine = true;
  bool switch_5 = false;
  bool switch_6 = false;
  // Lets an insert train a product-quantization codebook.
  bool use_pq = false;
  // mL of the level draw; the float nearest 1 / ln 32 (bits 0x3e93bb63). Not derived from M.
  float level_multiplier = 0.28853902f;
  // Seed of the level draws and of the bulk connection order. 0: drawn from the operating
  // system's randomness. Any other value: drawn from this seed in the order the draws are
  // made, so that a build run on one thread is the same graph every time.
  std::uint64_t seed = 0;
  // Storage precision: 0 32-bit floats, 1 IEEE half, 2 bfloat16; 3 counts as 0.
  std::uint8_t precision = 0;
  // 0 cosine, 1 euclidean, 2 dot product; any other value behaves as dot product.
  std::uint8_t metric = 0;
};

}  // namespace brivak::index
