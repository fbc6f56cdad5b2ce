#include "memory/src/memory_store.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "core/src/text_format.h"
#include "vector/src/tokenize_minimal.h"

namespace brivak::memory {

bool EnrichmentQueue::push(EnrichmentJob job) {
  return push_made([&] { return std::move(job); });
}

std::optional<EnrichmentJob> EnrichmentQueue::pop() {
  MutexLock lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  EnrichmentJob job = std::move(jobs_.front());
  jobs_.pop_front();
  size_.store(jobs_.size(), std::memory_order_relaxed);
  return job;
}

std::vector<EnrichmentJob> EnrichmentQueue::pop_batch(size_t max) {
  std::vector<EnrichmentJob> out;
  MutexLock lock(mu_);
  const size_t n = std::min(max, jobs_.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  size_.store(jobs_.size(), std::memory_order_relaxed);
  return out;
}

size_t EnrichmentQueue::len() const { return size_.load(std::memory_order_relaxed); }

std::string MemoryError::message() const {
  switch (kind) {
    case Kind::kNamespaceNotFound: return "namespace not found: " + echoed_name(name);
    case Kind::kEpisodeNotFound: return "episode not found: " + std::to_string(episode_id);
  }
  return "namespace not found: " + echoed_name(name);
}

int64_t system_wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MemoryStore::MemoryStore(std::shared_ptr<const query::EmbeddingProvider> embedder, WallClock clock)
    : clock_(std::move(clock)), embedder_(std::move(embedder)) {
  const uint64_t now = now_physical_us();
  packed_.store(now << 16);
  last_physical_.store(now);
  try {
    indexer_ = std::thread([this] { run_indexer(); });
  } catch (const std::system_error&) {
    // No thread to spare: every writer then applies its namespace's entries itself.
  }
}

MemoryStore::~MemoryStore() {
  {
    MutexLock lock(index_mu_);
    stopping_ = true;
  }
  index_wake_.notify_one();
  if (indexer_.joinable()) indexer_.join();
}

uint64_t MemoryStore::now_physical_us() const {
  // A real-time clock before the epoch reads as 0: the stamps stay increasing through the
  // logical counter, and nothing fails.
  const int64_t us = clock_();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

MemoryStore::Tick MemoryStore::tick() {
  while (true) {
    const uint64_t physical = now_physical_us();
    uint64_t current = packed_.load(std::memory_order_acquire);
    if (physical > last_physical_.load(std::memory_order_acquire)) {
      const uint64_t candidate = std::max(physical << 16, current + 1);
      if (packed_.compare_exchange_strong(current, candidate, std::memory_order_acq_rel)) {
        last_physical_.store(physical, std::memory_order_release);
        return Tick{candidate, physical};
      }
      continue;
    }
    if ((current & 0xFFFF) == 0xFFFF) {
      // The logical counter is full: wait for physical time rather than carry into it.
      std::this_thread::yield();
      continue;
    }
    const uint64_t candidate = current + 1;
    if (packed_.compare_exchange_strong(current, candidate, std::memory_order_acq_rel)) {
      return Tick{candidate, physical};
    }
  }
}

NamespaceIndexes* MemoryStore::lookup(std::string_view ns) const {
  std::shared_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? nullptr : it->second.get();
}

const NamespaceIndexes* MemoryStore::find_namespace(std::string_view ns) const { return lookup(ns); }

NamespaceIndexes& MemoryStore::find_or_create_namespace(std::string_view ns) {
  if (NamespaceIndexes* found = lookup(ns)) return *found;
  std::unique_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns), std::make_unique<NamespaceIndexes>()).first;
  return *it->second;
}

WriteOutcome MemoryStore::write_episode(NewEpisode episode) {
  const auto start = std::chrono::steady_clock::now();
  const Tick stamp = tick();
  // The packed stamp's physical part wraps (today's microseconds need 51 bits), so the
  // write's date comes from the tick's real-time reading.
  const uint64_t t_valid_from = episode.t_valid_from.value_or(stamp.physical_us / 1000);

  Episode record{0, std::move(episode.namespace_), std::move(episode.text), std::move(episode.metadata),
                 stamp.hlc, t_valid_from, false};

  NamespaceIndexes& ns = find_or_create_namespace(record.namespace_);
  WriteOutcome out;
  out.hlc_timestamp = stamp.hlc;
  const std::string* ns_name = nullptr;
  const std::string* text = nullptr;
  size_t chunk_wanted = 0;
  {
    // Ids, records and the indexing queue advance together: the queue's room is reserved
    // before the record is stored, so a write either fails with nothing changed or is
    // stored and queued, in id order.
    std::unique_lock<TableLock> records(ns.mu);
    MutexLock pending(ns.pending_mu);
    if (ns.pending.size() == ns.pending.capacity()) ns.pending.reserve(std::max<size_t>(64, 2 * ns.pending.size()));
    const Episode& stored = ns.episodes.append(std::move(record));
    const uint64_t id = stored.id;
    ns.pending.push_back(PendingEntry{id, &stored.text});
    ns_name = &stored.namespace_;
    text = &stored.text;
    ns.queued.fetch_add(1, std::memory_order_seq_cst);  // before `scheduled` is read
    out.episode_id = id;
    chunk_wanted = ns.episodes.chunk_wanted();
  }
  if (chunk_wanted != 0) {
    // This write reached the point where the records want their next chunk: it is made
    // here, with no lock held, instead of by a later write while the others wait. Without
    // memory for it, that later write tries again under the lock.
    try {
      std::unique_ptr<Episode[]> chunk = EpisodeRecords::make_chunk(chunk_wanted);
      std::unique_lock<TableLock> records(ns.mu);
      ns.episodes.add_chunk(chunk, chunk_wanted);
    } catch (const std::bad_alloc&) {
    }
  }
  // A writer that finds the indexer kMaxBacklog entries behind applies them itself, so
  // writes that outpace the indexer cannot grow the queue (and the next search's wait)
  // without bound.
  if (ns.queued.load(std::memory_order_acquire) - ns.applied.load(std::memory_order_acquire) > kMaxBacklog) {
    catch_up(ns);
  } else {
    schedule(ns);
  }
  // The job copies the text only when the queue has room for it; the record read here is
  // stored and never changes, so it needs no lock. Should the copy find no memory, the
  // write stands and its job is dropped, as a full queue would drop it.
  try {
    out.queued = enrichment_.push_made([&] { return EnrichmentJob{*ns_name, *text, out.episode_id}; });
  } catch (const std::bad_alloc&) {
    out.queued = false;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.elapsed_us = elapsed.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return out;
}

void MemoryStore::schedule(NamespaceIndexes& ns) {
  if (!indexer_.joinable()) {
    catch_up(ns);
    return;
  }
  // Already listed: the indexer has yet to unlist the namespace, and it reads the queue
  // only after unlisting it. Both sides are sequentially consistent (this write's count in
  // `queued`, then `scheduled` read here; `scheduled` cleared, then `queued` read there),
  // so either this write sees the namespace unlisted and lists it again, or the indexer's
  // pass takes this write's entry.
  if (ns.scheduled.load(std::memory_order_seq_cst)) return;
  bool wake = false;
  {
    MutexLock lock(index_mu_);
    if (!ns.scheduled) enlist(ns);
    wake = indexer_parked_;
  }
  // A lingering indexer looks again on its own: under a stream of writes no writer pays
  // for a wake-up.
  if (wake) index_wake_.notify_one();
}

namespace {

// Appends `ns` to the list from `head` to `tail` linked through `next_scheduled`.
void append(NamespaceIndexes*& head, NamespaceIndexes*& tail, NamespaceIndexes& ns) {
  ns.next_scheduled = nullptr;
  if (tail != nullptr) {
    tail->next_scheduled = &ns;
  } else {
    head = &ns;
  }
  tail = &ns;
}

}  // namespace

void MemoryStore::enlist(NamespaceIndexes& ns) {
  // First in, first out: a namespace written during each of its own catch-ups goes behind
  // the others rather than ahead of them.
  ns.scheduled = true;
  append(scheduled_, scheduled_tail_, ns);
}

bool MemoryStore::worth_applying(NamespaceIndexes& ns) {
  const uint64_t queued = ns.queued.load(std::memory_order_seq_cst);
  const uint64_t backlog = queued - std::min(queued, ns.applied.load(std::memory_order_acquire));
  // Now when no write came since the last look (a lone write or the end of a burst), when a
  // batch's worth waits, or when it has been put off kMaxDeferrals times in a row.
  if (queued == ns.indexer_seen || backlog >= kIndexBatch || ns.indexer_deferrals >= kMaxDeferrals) {
    ns.indexer_deferrals = 0;
    return true;
  }
  ns.indexer_seen = queued;
  ++ns.indexer_deferrals;
  return false;
}

void MemoryStore::run_indexer() {
  std::unique_lock<std::mutex> lock(index_mu_.native());
  const auto has_work = [&] { return stopping_ || scheduled_ != nullptr; };
  // The first namespace found busy since the indexer last applied anything: meeting it
  // busy again means every listed namespace is, and the indexer pauses rather than spin.
  const NamespaceIndexes* first_busy = nullptr;
  // When the oldest of the namespaces put off now was put off.
  std::chrono::steady_clock::time_point deferred_since;
  // Namespaces put off go back behind the listed ones, in the same order.
  const auto requeue_deferred = [&] {
    while (deferred_ != nullptr) {
      NamespaceIndexes& ns = *deferred_;
      deferred_ = ns.next_scheduled;
      enlist(ns);
    }
    deferred_tail_ = nullptr;
  };
  while (!stopping_) {
    // Namespaces put off are looked at again after one linger even while other namespaces
    // keep the list full, so none waits more than a few lingers behind busy ones.
    if (deferred_ != nullptr && scheduled_ != nullptr &&
        std::chrono::steady_clock::now() - deferred_since >= kIndexerLinger) {
      requeue_deferred();
    }
    if (scheduled_ == nullptr) {
      if (deferred_ != nullptr) {
        // Namespaces still being written: looked at again, in the same order, after one
        // linger.
        index_wake_.wait_for(lock, kIndexerLinger, [&] { return stopping_; });
        requeue_deferred();
        continue;
      }
      // Linger, then park until a write wakes it.
      if (!index_wake_.wait_for(lock, kIndexerLinger, has_work)) {
        indexer_parked_ = true;
        index_wake_.wait(lock, has_work);
        indexer_parked_ = false;
      }
      continue;
    }
    NamespaceIndexes& ns = *scheduled_;
    scheduled_ = ns.next_scheduled;
    if (scheduled_ == nullptr) scheduled_tail_ = nullptr;
    if (!worth_applying(ns)) {
      // Stays listed (writes leave it alone) until the indexer looks again.
      if (deferred_ == nullptr) deferred_since = std::chrono::steady_clock::now();
      append(deferred_, deferred_tail_, ns);
      continue;
    }
    // Unlisted before its entries are taken: a write queued from now on lists it again.
    ns.scheduled = false;
    ns.next_scheduled = nullptr;
    lock.unlock();
    bool busy = false;
    try {
      // Never waits for a reader applying the namespace's entries, which would stall every
      // other namespace: the namespace goes to the back of the list instead.
      busy = !catch_up(ns, /*wait=*/false);
    } catch (...) {
      // Memory ran out: the failed batches count as applied, the later ones were applied.
    }
    lock.lock();
    if (!busy) {
      first_busy = nullptr;
      continue;
    }
    if (!ns.scheduled) enlist(ns);
    if (first_busy == &ns) {
      index_wake_.wait_for(lock, kIndexerLinger, [&] { return stopping_; });
      first_busy = nullptr;
    } else if (first_busy == nullptr) {
      first_busy = &ns;
    }
  }
}

bool MemoryStore::catch_up(NamespaceIndexes& ns, bool wait) {
  // Sequentially consistent: the indexer reads it after unlisting the namespace (schedule).
  const uint64_t target = ns.queued.load(std::memory_order_seq_cst);
  if (ns.applied.load(std::memory_order_acquire) >= target) return true;
  std::unique_lock<std::mutex> lock(ns.apply_mu.native(), std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  // Everything counted in `queued` was queued before it was counted, so one pass that
  // takes the queue reaches the target.
  while (ns.applied.load(std::memory_order_acquire) < target) apply_pending(ns);
  return true;
}

void MemoryStore::apply_pending(NamespaceIndexes& ns) {
  thread_local std::vector<PendingEntry> taken;
  taken.clear();
  {
    MutexLock lock(ns.pending_mu);
    // The queue keeps the buffer taken last time, so queueing rarely allocates.
    taken.swap(ns.pending);
  }
  // Entries are counted as applied batch by batch. A batch that throws counts as applied
  // all the same (its entries may be missing) and the later ones still apply; should the
  // buffers below fail to allocate, every entry taken is counted, so no reader waits for
  // them forever.
  size_t done = 0;
  struct CountRest {
    std::atomic<uint64_t>& applied;
    const size_t& done;
    const size_t total;
    ~CountRest() {
      if (done < total) applied.fetch_add(total - done, std::memory_order_release);
    }
  } const rest{ns.applied, done, taken.size()};
  // Tokenised before each batch's locks, into buffers that keep their memory.
  thread_local std::vector<vector::PreparedDocument> docs(kWriteBatch);
  thread_local std::vector<std::vector<uint64_t>> keys(kWriteBatch);
  thread_local std::vector<vector::InvertedIndex::PreparedEntry> entries;
  std::exception_ptr first_failure;
  while (done < taken.size()) {
    const size_t from = done;
    const size_t n = std::min(taken.size() - from, kWriteBatch);
    try {
      entries.clear();
      for (size_t i = 0; i < n; ++i) {
        const PendingEntry& e = taken[from + i];
        vector::InvertedIndex::prepare(*e.text, docs[i]);
        TrigramPostings::keys_of(*e.text, keys[i]);
        entries.push_back({e.id, &docs[i]});
      }
      ns.bm25.add_prepared(entries);
      std::unique_lock<TableLock> trigrams(ns.trigram_mu);
      for (size_t i = 0; i < n; ++i) ns.trigrams.insert(taken[from + i].id, keys[i]);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
    done = from + n;
    ns.applied.fetch_add(n, std::memory_order_release);
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

Result<Episode, MemoryError> MemoryStore::get_episode(std::string_view ns, uint64_t id) const {
  const NamespaceIndexes* n = find_namespace(ns);
  if (n == nullptr) return make_err(MemoryError{MemoryError::Kind::kNamespaceNotFound, std::string(ns)});
  Episode copy;
  {
    std::shared_lock<TableLock> lock(n->mu);
    const Episode* ep = n->episodes.find(id);
    if (ep == nullptr) return make_err(MemoryError{MemoryError::Kind::kEpisodeNotFound, {}, id});
    copy = *ep;
  }
  copy.enriched = n->embeddings.contains(id);
  return copy;
}

std::optional<std::string> MemoryStore::episode_text(std::string_view ns, uint64_t id) const {
  return read_namespace(ns, [&](const NamespaceIndexes* n) -> std::optional<std::string> {
    if (n == nullptr) return std::nullopt;
    const Episode* ep = n->episodes.find(id);
    if (ep == nullptr) return std::nullopt;
    return ep->text;
  });
}

std::vector<MemoryHit> MemoryStore::search_bm25(std::string_view ns, std::string_view query, size_t limit) const {
  const std::vector<std::string> terms = vector::tokenize_minimal(query);
  if (terms.empty()) return {};
  NamespaceIndexes* n = lookup(ns);
  if (n == nullptr) return {};
  catch_up(*n);
  return n->bm25.search(terms, limit);
}

Status<std::string> MemoryStore::store_embedding(const EnrichmentJob& job, const Embedding& v) {
  NamespaceIndexes* found = lookup(job.namespace_);
  if (found == nullptr) return make_err("namespace not found: " + echoed_name(job.namespace_));
  // The table is the one member written without the namespace lock; it serialises itself.
  found->embeddings.put(job.episode_id, v);
  return ok_status<std::string>();
}

Status<std::string> MemoryStore::enrich_episode(const EnrichmentJob& job) {
  auto embedded = embedder_->embed(job.text);
  if (embedded.is_err()) return make_err(embedded.error().message());
  Embedding v = std::move(embedded).value();
  embedder_->normalize(v);
  return store_embedding(job, v);
}

std::vector<Status<std::string>> MemoryStore::enrich_batch(const std::vector<EnrichmentJob>& jobs) {
  std::vector<std::optional<Result<Embedding, query::EmbeddingError>>> embedded(jobs.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, jobs.size(), 16), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        auto e = embedder_->embed(jobs[i].text);
        if (e.is_ok()) embedder_->normalize(*e);
        embedded[i].emplace(std::move(e));
      }
    });
  });
  std::vector<Status<std::string>> out;
  out.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& e = *embedded[i];
    out.push_back(e.is_err() ? Status<std::string>(make_err(e.error().message())) : store_embedding(jobs[i], *e));
  }
  return out;
}

}  // namespace brivak::memory
