#pragma once
// MemoryStore: the episodic memory of agents, in memory only. Episodes (short texts) are
// grouped by namespace; each write gets a per-namespace id (from 1) and a hybrid-logical-
// clock stamp, is indexed at once for BM25 and trigram search, and queues an enrichment
// job that later stores the text's embedding. Namespaces are created by their first write;
// nothing is ever removed.
//
// Locks, always in this order: the namespace map's reader-writer lock (writer-preferring,
// so a stream of searches cannot starve writes), then an InvertedIndex's own locks, then
// the enrichment queue's mutex. Writes and enrichments hold the map lock exclusively, so
// they run one at a time across all namespaces; reads and searches share it. Embeddings
// are computed with no lock held, and the clock ticks without a lock (compare-and-swap).
// Thread safety: every public member function is safe to call concurrently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "core/src/table_lock.h"
#include "query/src/text/embedding_provider.h"
#include "query/src/text/trigram_index.h"
#include "vector/src/inverted_index.h"

namespace brivak::memory {

using query::Embedding;
using vector::MemoryHit;

struct Episode {
  uint64_t id = 0;
  std::string namespace_;
  std::string text;                    // unchanged: not trimmed, not normalised
  std::optional<std::string> metadata;  // validated JSON text, stored unchanged, never read
  uint64_t hlc_timestamp = 0;
  uint64_t t_valid_from = 0;  // milliseconds since the Unix epoch
  bool enriched = false;
};

struct EnrichmentJob {
  std::string namespace_;
  std::string text;
  uint64_t episode_id = 0;
};

// First in, first out, bounded: a full queue drops the new job, never an older one.
class EnrichmentQueue {
 public:
  static constexpr size_t kCapacity = 10000;

  explicit EnrichmentQueue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // False (and the job dropped) when the queue holds `capacity` jobs.
  bool push(EnrichmentJob job);
  // The oldest job, or nothing.
  std::optional<EnrichmentJob> pop();
  size_t len() const;

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<EnrichmentJob> jobs_ BRIVAK_GUARDED_BY(mu_);
};

struct NewEpisode {
  std::optional<uint64_t> t_valid_from;  // milliseconds; an explicit 0 counts as given
  std::string namespace_;
  std::string text;
  std::optional<std::string> metadata;
};

struct WriteOutcome {
  uint64_t episode_id = 0;
  uint64_t hlc_timestamp = 0;
  uint64_t elapsed_us = 0;
  bool indexed = true;
  bool queued = false;
};

struct MemoryError {
  enum class Kind : uint8_t {
    kNamespaceNotFound,  // name
    kEpisodeNotFound,    // episode_id
  };
  Kind kind;
  std::string name;
  uint64_t episode_id = 0;

  // "namespace not found: x", "episode not found: 7"; the name cut by echoed_name.
  std::string message() const;
};

// One namespace's tables. Read them only under the store's namespace lock
// (`MemoryStore::read_namespace`).
struct NamespaceIndexes {
  std::unordered_map<uint64_t, Episode> episodes;
  vector::InvertedIndex bm25;
  query::TrigramIndex trigrams;
  std::unordered_map<uint64_t, Embedding> embeddings;  // normalised, filled by enrichment
  uint64_t next_episode_id = 1;
};

// Microseconds since the Unix epoch from the real-time clock; negative before 1970.
using WallClock = std::function<int64_t()>;
int64_t system_wall_clock_us();

class MemoryStore {
 public:
  // A clock stamp: the packed value (physical microseconds << 16 | logical counter, the
  // shift wrapping) and the real-time reading of the tick, in microseconds.
  struct Tick {
    uint64_t hlc = 0;
    uint64_t physical_us = 0;
  };

  explicit MemoryStore(std::shared_ptr<const query::EmbeddingProvider> embedder,
                       WallClock clock = system_wall_clock_us);
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Stores, indexes and queues one episode. Never fails; a full queue only answers
  // `queued` false. Without `t_valid_from` the episode is dated by the tick's real time in
  // milliseconds.
  WriteOutcome write_episode(NewEpisode episode);

  // A copy of the episode; kNamespaceNotFound is reported before the id is looked at.
  Result<Episode, MemoryError> get_episode(std::string_view ns, uint64_t id) const;
  // A copy of the episode's text, or nothing on either miss.
  std::optional<std::string> episode_text(std::string_view ns, uint64_t id) const;

  // BM25 hits for tokenize_minimal(query): at most `limit`, best first, equal scores by
  // ascending id. Unknown namespaces, queries without tokens and limit 0 give none.
  std::vector<MemoryHit> search_bm25(std::string_view ns, std::string_view query, size_t limit) const;

  // Computes the job's embedding (no lock held), normalises it and stores it, marking the
  // episode enriched. On failure returns the error text (a namespace name in it cut by
  // echoed_name) and changes nothing.
  Status<std::string> enrich_episode(const EnrichmentJob& job);

  // Runs `fn(const NamespaceIndexes*)` (nullptr for an unknown namespace) under the
  // namespace lock held shared. `fn` must not call back into the store.
  template <typename Fn>
  auto read_namespace(std::string_view ns, Fn&& fn) const {
    std::shared_lock<TableLock> lock(namespaces_mu_);
    auto it = namespaces_.find(ns);
    return fn(it == namespaces_.end() ? static_cast<const NamespaceIndexes*>(nullptr) : it->second.get());
  }

  EnrichmentQueue& enrichment() { return enrichment_; }
  const query::EmbeddingProvider& embedder() const { return *embedder_; }

  // One tick of the hybrid logical clock: strictly greater than every value returned
  // before. Waits (yielding) when 65,536 ticks fall into one microsecond.
  Tick tick();

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using NamespaceMap =
      std::unordered_map<std::string, std::unique_ptr<NamespaceIndexes>, NameHash, std::equal_to<>>;

  uint64_t now_physical_us() const;

  EnrichmentQueue enrichment_;
  const WallClock clock_;
  std::atomic<uint64_t> packed_;         // the clock's last value
  std::atomic<uint64_t> last_physical_;  // the physical time of the last advance
  const std::shared_ptr<const query::EmbeddingProvider> embedder_;

  mutable TableLock namespaces_mu_;
  NamespaceMap namespaces_ BRIVAK_GUARDED_BY(namespaces_mu_);
};

}  // namespace brivak::memory
