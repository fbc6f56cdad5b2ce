#pragma once
// The memory's exact vector lane: the stored embeddings most similar to a query.
//
// Similarity is the dot product summed in index order in 32-bit floats (the plain loop
// `s = 0; for i: s += q[i] * v[i]`); a stored vector of another length than the query (or
// an empty one) scores 0. The answer is exactly that of scoring every stored vector with
// the plain loop. To read less memory, each vector's sketch (EmbeddingTable::Sketch) is
// scored first, and only vectors whose upper bound reaches the depth-th best lower bound
// seen are scored exactly; the bounds are rigorous, so no vector that belongs to the
// answer is ever skipped.
// Thread safety: reads the table without a lock, concurrently with stores.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "memory/src/embedding_table.h"

namespace brivak::memory {

struct Similarity {
  uint64_t id;
  float score;
};

// NaN ranks below every number, so that orders on scores are strict weak orders.
inline float rank_key(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

// Higher similarity first, equal similarities by ascending id: a total order.
inline bool better_similarity(const Similarity& a, const Similarity& b) {
  const float ka = rank_key(a.score), kb = rank_key(b.score);
  return ka > kb || (ka == kb && a.id < b.id);
}

// The best `depth` similarities of `q` with the embeddings of `table`, best first. A large
// table is scanned in parallel slices whose own best `depth` are merged.
std::vector<Similarity> best_similarities(const EmbeddingTable& table, std::span<const float> q, size_t depth);

}  // namespace brivak::memory
