#include "grpc/src/collection_server_scoring.h"

#include <cmath>

namespace brivak::grpc {

float cosine_similarity(std::span<const float> query, std::span<const float> stored) {
  if (query.empty() || query.size() != stored.size()) return 0.0f;
  float dot = 0.0f;
  float qq = 0.0f;
  float ee = 0.0f;
  // One pass, each sum in position order: the results are reproducible to the last bit
  // (the build never fuses the multiply-adds).
  for (size_t i = 0; i < query.size(); ++i) {
    dot += query[i] * stored[i];
    qq += query[i] * query[i];
    ee += stored[i] * stored[i];
  }
  if (qq == 0.0f || ee == 0.0f) return 0.0f;
  return dot / (std::sqrt(ee) * std::sqrt(qq));
}

}  // namespace brivak::grpc
