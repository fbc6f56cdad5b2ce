/*
 * Turns an index error into readable text: the kind picks a fixed sentence, and the two numbers
 * stored beside it fill the gaps in the order noted next to each enumerator.
 */
#include "index/src/hnsw_error.h"

#include <fmt/format.h>

namespace brivak::index {

std::string HnswError::message() const {
  switch (kind) {
    case HnswErrorKind::kVectorDimensionMismatch:
      return fmt::format("Vector dimension mismatch: expected {}, got {}", first, second);
    case HnswErrorKind::kQueryDimensionMismatch:
      return fmt::format("Query dimension mismatch: expected {}, got {}", first, second);
    case HnswErrorKind::kEntryPointNotFound:
      return "Entry point not found";
    case HnswErrorKind::kVectorDataSizeMismatch:
      return fmt::format("Vector data size mismatch: expected {} floats, got {}", first, second);
    // With 100 nodes held and 5 more asked for, `first` is 100 and `second` is 5.
    case HnswErrorKind::kDenseIdsExhausted:
      return fmt::format("Index is full: it holds {} nodes and cannot take {} more", first,
                         second);
    // The 1000 is part of the text and is not read from `second`, so it does not follow a change
    // to the training minimum.
    case HnswErrorKind::kInsufficientTrainingVectors:
      return fmt::format("Insufficient training vectors: {} < 1000", first);
    case HnswErrorKind::kDimensionNotDivisible:
      return fmt::format("Dimension {} not divisible by segments {}", first, second);
    case HnswErrorKind::kNotEnoughDataPoints:
      return fmt::format("Not enough data points ({}) for {} clusters", first, second);
    case HnswErrorKind::kInvalidCodebookSettings:
      return fmt::format("Invalid codebook settings: {} segments, {} bits", first, second);
  }
  // Each enumerator returns above, so only a `kind` holding some other value gets here.
  return "unknown index error";
}

}  // namespace brivak::index
