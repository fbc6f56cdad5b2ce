#pragma once
// Errors of the HNSW index: a fixed text per kind, with the numbers that fill it travelling
// beside the kind. The vector index server wraps `message()` in its own error type.
// Thread safety: a plain value.

#include <cstdint>
#include <string>

#include "core/src/result.h"

namespace brivak::index {

enum class HnswErrorKind : std::uint8_t {
  kVectorDimensionMismatch,      // expected, got
  kQueryDimensionMismatch,       // expected, got
  kEntryPointNotFound,
  kVectorDataSizeMismatch,       // expected floats, got
  kDenseIdsExhausted,            // nodes held, nodes asked for
  kInsufficientTrainingVectors,  // vectors
  kDimensionNotDivisible,        // dimension, segments
  kNotEnoughDataPoints,          // points, clusters
  kInvalidCodebookSettings,      // segments, bits
};

struct HnswError {
  HnswErrorKind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  std::string message() const;
  friend bool operator==(const HnswError&, const HnswError&) = default;
};

template <typename T>
using HnswResult = Result<T, HnswError>;

}  // namespace brivak::index
