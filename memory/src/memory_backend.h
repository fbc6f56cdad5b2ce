#pragma once
// MemoryBackend: the context service's access to episodic memory. It writes episodes,
// compiles what memory holds about a query into a context that fits a token budget, and
// renders a compiled context in one of four formats.
//
// search_and_compile runs five stages on the caller's thread:
//   0. enrichment catch-up (vector lane only): drain the store's queue;
//   1. retrieval: up to 64 ids from each lane (BM25, trigram, vector), weighted scores
//      summed, the best 32 kept;
//   2. candidates: a copy of each retrieved episode;
//   3. ranking: reciprocal rank fusion of the retrieval order blended with recency
//      (half-life seven days, dated by t_valid_from);
//   4. selection: maximal marginal relevance under the budget, redundancy the Jaccard
//      similarity of White_Space-separated word sets;
//   5. assembly: the body and the facts that fit.
// All scoring is in 32-bit floats in a fixed order, so trust hints are reproducible.
// Thread safety: every member function may run concurrently; nothing is cached between
// calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/src/memory_store.h"

namespace brivak::memory {

struct LaneConfig {
  float bm25_weight = 0;
  float trigram_weight = 0;
  float vector_weight = 0;
  bool use_bm25 = false;
  bool use_trigram = false;
  bool use_vector = false;
};

// How each fact is shown in the body; every other number behaves as kMarkdown.
using FactStyle = uint8_t;
inline constexpr FactStyle kFactMarkdown = 0;
inline constexpr FactStyle kFactCompact = 1;
inline constexpr FactStyle kFactPlain = 2;

// The rendering of format_compiled; every number other than 1 to 3 renders as kToon.
using OutputFormat = uint8_t;
inline constexpr OutputFormat kFormatToon = 0;
inline constexpr OutputFormat kFormatJson = 1;
inline constexpr OutputFormat kFormatMarkdown = 2;
inline constexpr OutputFormat kFormatText = 3;

struct ContextCandidate {
  std::optional<uint64_t> episode_id;
  std::optional<uint64_t> t_valid_from;
  std::optional<uint64_t> t_valid_to;
  std::string text;
  uint64_t id = 0;
  double timestamp = 0;  // seconds since the Unix epoch
  float relevance = 0;   // fused retrieval score
};

struct ContextFact {
  std::string text;
  uint64_t tokens = 0;
  std::optional<uint64_t> episode_id;
  std::optional<uint64_t> t_valid_from;
  std::optional<uint64_t> t_valid_to;
  float trust_hint = 0;
};

// Invariant: exact_tokens <= budget.
struct CompiledContext {
  std::string body;
  std::vector<ContextFact> facts;
  uint64_t exact_tokens = 0;
  uint64_t budget = 0;
  bool truncated = false;  // fewer facts included than selected
};

class MemoryBackend {
 public:
  static constexpr size_t kHitLimit = 32;
  static constexpr size_t kLaneDepth = 64;

  explicit MemoryBackend(std::shared_ptr<MemoryStore> store);

  // Stores one episode (MemoryStore::write_episode). Never fails.
  WriteOutcome write_episode(std::string ns, std::string text, std::optional<uint64_t> t_valid_from,
                             std::optional<std::string> metadata) const;

  // The facts memory holds about `query` in namespace `ns` within `budget` tokens. Never
  // fails: an unknown namespace, an empty query or a failing embedding give fewer or no
  // facts; budget 0 or all lanes off give the empty context.
  CompiledContext search_and_compile(std::string_view ns, std::string_view query, uint64_t budget,
                                     const LaneConfig& lanes, FactStyle style) const;

  // The trigram lane alone: the first 64 ascending ids of the episodes of `ns` holding every
  // trigram of `query`; none when a trigram occurs nowhere or the query has none.
  std::vector<uint64_t> trigram_lane(std::string_view ns, std::string_view query) const;

  // Renders `cc`: Toon tagged lines, compact JSON, the Markdown body, or the fact texts.
  static std::string format_compiled(const CompiledContext& cc, OutputFormat format);

  const std::shared_ptr<MemoryStore>& store() const { return store_; }

 private:
  const std::shared_ptr<MemoryStore> store_;
};

// Seconds since the Unix epoch from the real-time clock as a 64-bit float; 0.0 before 1970.
double wall_clock_seconds();

}  // namespace brivak::memory
