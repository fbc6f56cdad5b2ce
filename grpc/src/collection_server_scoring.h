#pragma once
// The cosine similarity that document search and the semantic cache rank by.
// Thread safety: a pure function.

#include <span>

namespace brivak::grpc {

// dot(query, stored) / (sqrt(|stored|^2) * sqrt(|query|^2)), every sum taken in 32-bit
// floats over the positions in order from 0. The answer is 0 when `query` is empty, when
// the two lengths differ, or when either sum of squares is exactly 0; a NaN sum is not 0,
// so NaN inputs give NaN.
float cosine_similarity(std::span<const float> query, std::span<const float> stored);

}  // namespace brivak::grpc
