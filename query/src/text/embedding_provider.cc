/*
 * Hashes a text into a vector of floats, and chooses the embedder at start-up from a raw setting
 * string. embed() checks the length, fills one element per index from a SipHash and scales the
 * result through normalize(), while embed_batch() runs embed() on one text after another until one
 * fails. No call changes the provider, so the methods can be used in any order.
 */
#include "query/src/text/embedding_provider.h"

#include <cmath>

#include "core/src/logger.h"
#include "core/src/siphash.h"
#include "core/src/text_format.h"
#include "core/src/unicode.h"

namespace brivak::query {

std::string EmbeddingError::message() const {
  switch (kind) {
    case Kind::kModelNotAvailable: return "Embedding model not available: " + text;
    case Kind::kTextTooLong:
      return "Text too long: " + std::to_string(first) + " > " + std::to_string(second) + " max";
    case Kind::kDimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(first) + ", got " + std::to_string(second);
    case Kind::kProviderFailed: return "Provider error: " + text;
    case Kind::kCacheFailed: return "Cache error: " + text;
  }
  // Reached only when `kind` holds a value outside the enumerators; it keeps the function from
  // ending without a return.
  return "Provider error: " + text;
}

Result<std::vector<Embedding>, EmbeddingError> EmbeddingProvider::embed_batch(
    const std::vector<std::string>& texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto v = embed(t);
    // Vectors already built for earlier texts are destroyed with `out` here.
    if (v.is_err()) return make_err(std::move(v).error());
    out.push_back(std::move(v).value());
  }
  return out;
}

void EmbeddingProvider::normalize(Embedding& v) const {
  if (v.empty()) return;
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 1e-10f) {
    for (float& x : v) x /= norm;
  }
}

MockEmbeddingProvider::MockEmbeddingProvider(MockEmbeddingSettings settings) : settings_(std::move(settings)) {}

Result<Embedding, EmbeddingError> MockEmbeddingProvider::embed(std::string_view text) const {
  if (text.size() > settings_.max_length) {
    return make_err(EmbeddingError::text_too_long(text.size(), settings_.max_length));
  }
  Embedding v(settings_.dimension, 0.0f);
  if (settings_.deterministic) {
    // Every element hashes the same prefix (text, 0xFF): hash it once and copy the state.
    SipHasher prefix(1, 3);
    prefix.update(text);
    prefix.update_byte(0xFF);
    for (size_t i = 0; i < v.size(); ++i) {
      // The copy matters: feeding the index into `prefix` itself would make element i depend on
      // the indexes before it.
      SipHasher h = prefix;
      h.update_u64_le(static_cast<uint64_t>(i));
      double d = static_cast<double>(h.finish());
      // Hash 0 ends as -1 and hash 2^63 as 0. The largest hashes round up to 2^64 as a double, so
      // exactly 1 can occur.
      d *= 0x1p-64;
      d *= 2.0;
      d += -1.0;
      v[i] = static_cast<float>(d);
    }
  }
  if (settings_.normalize) normalize(v);
  return v;
}

std::shared_ptr<const EmbeddingProvider> embedder_from_spec(const char* raw_value) {
  std::string_view value;
  // `value` points into raw_value without copying it, and stays empty for null or invalid UTF-8,
  // which leads to the INFO branch.
  if (raw_value != nullptr && is_valid_utf8(raw_value)) value = trim_white_space(raw_value);
  constexpr std::string_view kFastembedPrefix = "fastembed:";
  spdlog::logger& log = logger(kEmbeddingLogTarget);
  if (value.starts_with(kFastembedPrefix)) {
    log.warn("BRIVAK_EMBEDDER=fastembed:{} but this binary was built without the `fastembed` feature; "
             "using mock embedder",
             value.substr(kFastembedPrefix.size()));
  } else {
    log.info("memory embedder: mock (384-d) [BRIVAK_EMBEDDER={}]", format_string_debug(value));
  }
  return std::make_shared<MockEmbeddingProvider>();
}

}  // namespace brivak::query
