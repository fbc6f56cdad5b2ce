#pragma once
// EmbeddingProvider: turns a text into a fixed-length vector of 32-bit floats for agent
// memory. The one implementation, MockEmbeddingProvider, is a deterministic hash embedding
// of 384 dimensions: the same text gives the same unit vector, bit for bit, on every run,
// without a model file or network access.
// Thread safety: providers are immutable after construction; every operation may run on
// many threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"

namespace brivak::query {

struct EmbeddingError {
  enum class Kind : uint8_t {
    kModelNotAvailable,  // text
    kTextTooLong,        // first: input length, second: maximum
    kDimensionMismatch,  // first: expected, second: got
    kProviderFailed,     // text
    kCacheFailed,        // text
  };

  Kind kind;
  std::string text;
  uint64_t first = 0;
  uint64_t second = 0;

  static EmbeddingError text_too_long(uint64_t length, uint64_t max) {
    return EmbeddingError{Kind::kTextTooLong, {}, length, max};
  }

  // "Text too long: 513 > 512 max" and the like.
  std::string message() const;
};

using Embedding = std::vector<float>;

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  virtual std::string_view model_name() const = 0;
  virtual size_t dimension() const = 0;
  // The longest accepted input, in bytes of UTF-8.
  virtual size_t max_length() const = 0;

  // A vector of dimension() elements, or why not.
  virtual Result<Embedding, EmbeddingError> embed(std::string_view text) const = 0;

  // One vector per text, in order; the first failure is returned alone (no partial list).
  virtual Result<std::vector<Embedding>, EmbeddingError> embed_batch(
      const std::vector<std::string>& texts) const;

  // Scales `v` to unit Euclidean length in place: squares summed in index order in 32-bit
  // floats, then each element divided by the square root. A vector whose norm is not
  // above 1e-10 (zero, or NaN) and the empty vector stay unchanged.
  virtual void normalize(Embedding& v) const;
};

struct MockEmbeddingSettings {
  std::string model_name = "mock";
  size_t dimension = 384;
  size_t max_length = 512;
  bool normalize = true;
  bool deterministic = true;  // off: every element 0
};

// Element i of the embedding of a text is SipHash-1-3 (keys 0) of the text's bytes, one
// byte 0xFF and i as 8 little-endian bytes, mapped to [-1, 1] in 64-bit floats
// (h * 2^-64 * 2 - 1) and rounded to 32 bits; then the vector is normalised.
class MockEmbeddingProvider final : public EmbeddingProvider {
 public:
  explicit MockEmbeddingProvider(MockEmbeddingSettings settings = {});

  std::string_view model_name() const override { return settings_.model_name; }
  size_t dimension() const override { return settings_.dimension; }
  size_t max_length() const override { return settings_.max_length; }

  // Fails only with kTextTooLong, for a text longer than max_length() bytes.
  Result<Embedding, EmbeddingError> embed(std::string_view text) const override;

 private:
  const MockEmbeddingSettings settings_;
};

inline constexpr const char* kEmbedderVar = "BRIVAK_EMBEDDER";
inline constexpr const char* kEmbeddingLogTarget = "brivak_query::embedding_provider";

// The start-up choice of the memory embedder from the raw value of BRIVAK_EMBEDDER
// (nullptr when unset; invalid UTF-8 counts as empty), trimmed of White_Space. A value
// starting with "fastembed:" logs a WARN that this build has no such provider; any other
// value logs the INFO line naming the mock and the value. Always the mock; never fails.
std::shared_ptr<const EmbeddingProvider> embedder_from_spec(const char* raw_value);

}  // namespace brivak::query
