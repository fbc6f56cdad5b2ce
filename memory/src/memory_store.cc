#include "memory/src/memory_store.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/src/text_format.h"
#include "vector/src/tokenize_minimal.h"

namespace brivak::memory {

bool EnrichmentQueue::push(EnrichmentJob job) {
  MutexLock lock(mu_);
  if (jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

std::optional<EnrichmentJob> EnrichmentQueue::pop() {
  MutexLock lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  EnrichmentJob job = std::move(jobs_.front());
  jobs_.pop_front();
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
  return out;
}

size_t EnrichmentQueue::len() const {
  MutexLock lock(mu_);
  return jobs_.size();
}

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

  // Everything derived from the text is built before the namespace lock, which then covers
  // only the table updates.
  thread_local vector::PreparedDocument doc;
  vector::InvertedIndex::prepare(episode.text, doc);
  thread_local std::vector<uint64_t> trigrams;
  TrigramPostings::keys_of(episode.text, trigrams);
  EnrichmentJob job{episode.namespace_, episode.text, 0};
  Episode record{0, std::move(episode.namespace_), std::move(episode.text), std::move(episode.metadata),
                 stamp.hlc, t_valid_from, false};

  NamespaceIndexes& ns = find_or_create_namespace(record.namespace_);
  WriteOutcome out;
  out.hlc_timestamp = stamp.hlc;
  PendingWrite write{std::move(record), &doc, &trigrams};
  // Reserved before the write is queued: once it is, nothing but apply_writes allocates
  // until it is applied, so no failure can leave it queued after its writer has gone.
  thread_local std::vector<PendingWrite*> batch;
  batch.reserve(kWriteBatch);
  {
    std::unique_lock<std::mutex> lock(ns.writes_mu.native());
    ns.pending_writes.push_back(&write);
    write.wake.wait(lock, [&] { return write.applied || !ns.applying; });
    if (!write.applied) {
      // This writer applies the queue, oldest first, until its own write is applied, then
      // hands the role to a waiting writer: under a steady stream of writes no writer
      // applies for longer than the writes queued before its own.
      // A batch that cannot be applied (memory ran out part way) fails every write in it
      // alike: each of their writers gets the failure, none is reported as stored, and the
      // role is still handed on, so no writer waits for a batch that will never finish.
      ns.applying = true;
      while (!write.applied) {
        const size_t n = std::min(ns.pending_writes.size(), kWriteBatch);
        batch.assign(ns.pending_writes.begin(), ns.pending_writes.begin() + static_cast<std::ptrdiff_t>(n));
        ns.pending_writes.erase(ns.pending_writes.begin(), ns.pending_writes.begin() + static_cast<std::ptrdiff_t>(n));
        lock.unlock();
        std::exception_ptr failure;
        try {
          apply_writes(ns, batch);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        // Only this batch's writers are woken. Each is notified under the lock: it cannot
        // see `applied`, return and end its condition before the lock is released.
        for (PendingWrite* w : batch) {
          w->applied = true;
          w->failure = failure;
          w->wake.notify_one();
        }
      }
      ns.applying = false;
      // The oldest waiting writer takes the role on.
      if (!ns.pending_writes.empty()) ns.pending_writes.front()->wake.notify_one();
    }
  }
  if (write.failure) std::rethrow_exception(write.failure);
  const uint64_t id = write.id;
  out.episode_id = id;
  job.episode_id = out.episode_id;
  out.queued = enrichment_.push(std::move(job));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.elapsed_us = elapsed.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return out;
}

void MemoryStore::apply_writes(NamespaceIndexes& ns, const std::vector<PendingWrite*>& batch) {
  {
    std::unique_lock<TableLock> lock(ns.mu);
    for (PendingWrite* w : batch) {
      w->id = ns.next_episode_id++;
      w->record.id = w->id;
      ns.episodes.emplace(w->id, std::move(w->record));
    }
  }
  thread_local std::vector<vector::InvertedIndex::PreparedEntry> entries;
  entries.clear();
  for (const PendingWrite* w : batch) entries.push_back({w->id, w->doc});
  ns.bm25.add_prepared(entries);
  std::unique_lock<TableLock> lock(ns.trigram_mu);
  for (const PendingWrite* w : batch) ns.trigrams.insert(w->id, *w->trigrams);
}

Result<Episode, MemoryError> MemoryStore::get_episode(std::string_view ns, uint64_t id) const {
  const NamespaceIndexes* n = find_namespace(ns);
  if (n == nullptr) return make_err(MemoryError{MemoryError::Kind::kNamespaceNotFound, std::string(ns)});
  Episode copy;
  {
    std::shared_lock<TableLock> lock(n->mu);
    auto ep = n->episodes.find(id);
    if (ep == n->episodes.end()) return make_err(MemoryError{MemoryError::Kind::kEpisodeNotFound, {}, id});
    copy = ep->second;
  }
  copy.enriched = n->embeddings.contains(id);
  return copy;
}

std::optional<std::string> MemoryStore::episode_text(std::string_view ns, uint64_t id) const {
  return read_namespace(ns, [&](const NamespaceIndexes* n) -> std::optional<std::string> {
    if (n == nullptr) return std::nullopt;
    auto ep = n->episodes.find(id);
    if (ep == n->episodes.end()) return std::nullopt;
    return ep->second.text;
  });
}

std::vector<MemoryHit> MemoryStore::search_bm25(std::string_view ns, std::string_view query, size_t limit) const {
  const std::vector<std::string> terms = vector::tokenize_minimal(query);
  if (terms.empty()) return {};
  const NamespaceIndexes* n = find_namespace(ns);
  return n == nullptr ? std::vector<MemoryHit>() : n->bm25.search(terms, limit);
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
