#pragma once
// MemoryStore: the episodic memory of agents, in memory only. Episodes (short texts) are
// grouped by namespace; each write gets a per-namespace id (from 1) and a hybrid-logical-
// clock stamp, is indexed for BM25 and trigram search (visible to every search that starts
// after the write returns), and queues an enrichment job that later stores the text's
// embedding. Namespaces are created by their first write; nothing is ever removed.
//
// Locks: the namespace map's reader-writer lock is held exclusively only to create a
// namespace and shared only to find one (namespaces are never removed, so a found one
// stays valid unlocked). Inside a namespace each table has its own reader-writer lock: the
// episode records (`mu`), the BM25 index (its own three) and the trigram index
// (`trigram_mu`). A write builds its record first, then, under `mu` alone, gives the
// episode its id, stores its record and queues it for indexing; so an id that any index
// shows always has its record. A write takes no index lock.
//
// Indexing happens off the write's path: the store's indexer thread tokenises each
// namespace's queued episodes and applies their entries in id order, in batches of up to
// kWriteBatch, each index locked once per batch. Every index reader first catches up: it
// applies whatever is still queued (or waits for the batch being applied), so a search
// issued after a write returns sees that write, exactly as if the write had indexed it
// itself. The indexer lingers kIndexerLinger after its last batch before it waits to be
// woken, so a stream of writes never pays for a wake-up, and puts off a namespace that is
// still being written until a few hundred entries wait (kIndexBatch). Every reader-writer
// lock prefers writers, so a stream of searches cannot starve writes, and a reader waits
// at most for one short write section. Enrichment takes none of them: its embedding is
// computed with no lock held and published into the namespace's lock-free EmbeddingTable,
// so no reader ever waits for the enrichment writer. The queue's mutex is taken alone.
// The clock ticks without a lock (compare-and-swap).
// Thread safety: every public member function is safe to call concurrently.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "core/src/table_lock.h"
#include "memory/src/embedding_table.h"
#include "memory/src/episode_records.h"
#include "query/src/text/embedding_provider.h"
#include "memory/src/trigram_postings.h"
#include "vector/src/inverted_index.h"

namespace brivak::memory {

using query::Embedding;
using vector::MemoryHit;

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
  // push(make()), with `make` called under the queue's lock and only when there is room, so
  // a full queue costs the caller no job: false when full.
  template <typename Make>
  bool push_made(Make&& make) {
    // A queue seen full is full at that moment: a busy store's writes are refused without
    // taking the lock every writer would share.
    if (size_.load(std::memory_order_relaxed) >= capacity_) return false;
    MutexLock lock(mu_);
    if (jobs_.size() >= capacity_) return false;
    jobs_.push_back(make());
    size_.store(jobs_.size(), std::memory_order_relaxed);
    return true;
  }
  // The oldest job, or nothing.
  std::optional<EnrichmentJob> pop();
  // The oldest jobs, at most `max`, oldest first, under one lock: `pop` repeated.
  std::vector<EnrichmentJob> pop_batch(size_t max);
  size_t len() const;

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<EnrichmentJob> jobs_ BRIVAK_GUARDED_BY(mu_);
  std::atomic<size_t> size_{0};  // jobs_.size(), stored under mu_ and read without it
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

// A stored episode waiting for its index entries: its id and its record's text (a stored
// record never changes and never moves, so the text stays valid and readable without a
// lock). The indexer or a catching-up reader tokenises it and applies the entries.
struct PendingEntry {
  uint64_t id = 0;
  const std::string* text = nullptr;
};

// One namespace's tables. `episodes` is read only under `mu`
// (`MemoryStore::read_namespace` holds it shared), `trigrams` only under `trigram_mu`
// (`MemoryStore::read_trigrams`); `bm25` has locks of its own and `embeddings` needs none.
// An episode's `enriched` flag is not kept in `episodes`: it is the presence of its
// embedding, filled in by the store's readers. `bm25` and `trigrams` hold the entries of
// the first `applied` episodes; the rest wait in `pending`, in id order.
struct NamespaceIndexes {
  mutable TableLock mu;
  EpisodeRecords episodes BRIVAK_GUARDED_BY(mu);
  vector::InvertedIndex bm25;
  mutable TableLock trigram_mu;
  TrigramPostings trigrams BRIVAK_GUARDED_BY(trigram_mu);
  EmbeddingTable embeddings;  // normalised, filled by enrichment
  // Index entries of stored episodes not yet in `bm25` and `trigrams`. Queued under `mu`
  // then `pending_mu`; taken under `pending_mu` alone by the one applier holding
  // `apply_mu`. `queued` and `applied` count entries ever queued and ever applied (an
  // entry whose batch failed counts as applied).
  Mutex pending_mu;
  std::vector<PendingEntry> pending BRIVAK_GUARDED_BY(pending_mu);
  std::atomic<uint64_t> queued{0};
  Mutex apply_mu;
  std::atomic<uint64_t> applied{0};
  // Whether the namespace is on the indexer's list (written under the store's index_mu_,
  // read without it by a write's fast path), and the next namespace on it (under
  // index_mu_).
  std::atomic<bool> scheduled{false};
  NamespaceIndexes* next_scheduled = nullptr;
  // The indexer's own (under index_mu_): `queued` when it last put off applying the
  // namespace, and how many times in a row it has.
  uint64_t indexer_seen = 0;
  unsigned indexer_deferrals = 0;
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
  // Stops and joins the indexer; entries still queued are dropped with the store.
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Index entries applied under one taking of each index lock at most.
  static constexpr size_t kWriteBatch = 32;
  // How long the idle indexer keeps looking for queued entries on its own before it waits
  // to be woken: writes arriving closer together than this never wake it, and an episode
  // queued while it lingers waits at most this long before the indexer looks at it. Long
  // enough that a stream of writes is indexed in batches of many episodes: each wake-up
  // costs the indexer tens of microseconds of processor time and finds the posting lists'
  // ends out of its cache, so a batch's later episodes are the cheap ones. Searches never
  // wait for it (they catch up themselves).
  static constexpr std::chrono::microseconds kIndexerLinger{10000};
  // The most entries a namespace keeps queued after a write returns: a write that finds
  // more applies them itself before it returns.
  static constexpr size_t kMaxBacklog = 64 * kWriteBatch;
  // While writes to a namespace keep coming, the indexer puts its entries off, looking again
  // after each linger, until kIndexBatch of them wait or it has put them off kMaxDeferrals
  // times: entries are applied in batches of hundreds rather than tens. A batch extends
  // posting lists that the previous batch left out of the cache, so a small batch costs
  // several times as much per entry as a large one, in which most lists recur. A search
  // never waits for this: it applies what is queued itself, and the bound on the deferrals
  // keeps that to the writes of a few lingers.
  static constexpr size_t kIndexBatch = 512;
  static constexpr unsigned kMaxDeferrals = 5;

  // Stores one episode, queues it for indexing and queues its enrichment job. Fails only
  // when memory runs out (the exception goes on to the caller); a full enrichment queue (or no
  // memory for the job's copy of the text) only answers `queued` false. Without `t_valid_from` the episode is dated by the tick's real
  // time in milliseconds. The indexes usually take the episode's entries after the call
  // returns (a write finding more than kMaxBacklog queued applies them itself), but every
  // search that starts after it returns finds the episode (readers catch up first).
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
  // enrich_episode for every job, the embeddings computed in parallel; the results in job
  // order.
  std::vector<Status<std::string>> enrich_batch(const std::vector<EnrichmentJob>& jobs);

  // Runs `fn(const NamespaceIndexes*)` (nullptr for an unknown namespace) with the
  // namespace's lock held shared. `fn` must not call back into the store.
  template <typename Fn>
  auto read_namespace(std::string_view ns, Fn&& fn) const {
    const NamespaceIndexes* n = find_namespace(ns);
    if (n == nullptr) return fn(n);
    std::shared_lock<TableLock> lock(n->mu);
    return fn(n);
  }

  // Catches up first (applying the namespace's queued entries, or waiting for the batch
  // being applied), then runs `fn(const TrigramPostings*)` (nullptr for an unknown
  // namespace) with the namespace's trigram lock held shared. `fn` must not call back into
  // the store.
  template <typename Fn>
  auto read_trigrams(std::string_view ns, Fn&& fn) const {
    NamespaceIndexes* n = lookup(ns);
    if (n == nullptr) return fn(static_cast<const TrigramPostings*>(nullptr));
    catch_up(*n);
    std::shared_lock<TableLock> lock(n->trigram_mu);
    return fn(&n->trigrams);
  }

  // The namespace's tables, or nullptr; namespaces are never removed, so the pointer stays
  // valid for the store's life. Takes the map lock shared for the lookup alone.
  const NamespaceIndexes* find_namespace(std::string_view ns) const;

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
  NamespaceIndexes* lookup(std::string_view ns) const;
  NamespaceIndexes& find_or_create_namespace(std::string_view ns);
  // Applies every entry queued in `ns` when called, in batches of kWriteBatch, BM25 then
  // trigrams, each index locked once per batch. A batch that throws (memory ran out)
  // counts as applied all the same, the later batches still apply, and the first failure
  // goes on to the caller once they have.
  static void apply_pending(NamespaceIndexes& ns) BRIVAK_REQUIRES(ns.apply_mu);
  // Returns true once every entry queued in `ns` before the call is in its indexes. With
  // `wait` false, returns false at once (applying nothing) while another thread applies
  // the namespace's entries.
  static bool catch_up(NamespaceIndexes& ns, bool wait = true);
  // Puts `ns` on the indexer's list and wakes the indexer; without an indexer thread, the
  // caller applies the entries itself.
  void schedule(NamespaceIndexes& ns);
  // The indexer's choice for a listed namespace: true to apply its entries now; false to
  // look again after one linger, because it is still being written and little waits.
  bool worth_applying(NamespaceIndexes& ns) BRIVAK_REQUIRES(index_mu_);
  // Appends `ns` (not listed) to the indexer's list.
  void enlist(NamespaceIndexes& ns) BRIVAK_REQUIRES(index_mu_);
  // The indexer thread: applies the listed namespaces' entries until the store stops.
  void run_indexer();
  // Stores an embedding computed for `job`; the error text for an unknown namespace.
  Status<std::string> store_embedding(const EnrichmentJob& job, const Embedding& v);

  EnrichmentQueue enrichment_;
  const WallClock clock_;
  std::atomic<uint64_t> packed_;         // the clock's last value
  std::atomic<uint64_t> last_physical_;  // the physical time of the last advance
  const std::shared_ptr<const query::EmbeddingProvider> embedder_;

  mutable TableLock namespaces_mu_;
  NamespaceMap namespaces_ BRIVAK_GUARDED_BY(namespaces_mu_);

  // The indexer: namespaces with queued entries, linked through `next_scheduled`.
  Mutex index_mu_;
  std::condition_variable index_wake_;
  NamespaceIndexes* scheduled_ BRIVAK_GUARDED_BY(index_mu_) = nullptr;  // first out
  NamespaceIndexes* scheduled_tail_ BRIVAK_GUARDED_BY(index_mu_) = nullptr;  // last in
  // Listed namespaces put off until the indexer's next look, linked the same way.
  NamespaceIndexes* deferred_ BRIVAK_GUARDED_BY(index_mu_) = nullptr;
  NamespaceIndexes* deferred_tail_ BRIVAK_GUARDED_BY(index_mu_) = nullptr;
  bool stopping_ BRIVAK_GUARDED_BY(index_mu_) = false;
  // True while the indexer waits without a deadline: only then does a write wake it.
  bool indexer_parked_ BRIVAK_GUARDED_BY(index_mu_) = false;
  std::thread indexer_;  // not joinable when it could not be started
};

}  // namespace brivak::memory
