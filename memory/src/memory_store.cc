#include "memory/src/memory_store.h"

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

WriteOutcome MemoryStore::write_episode(NewEpisode episode) {
  const auto start = std::chrono::steady_clock::now();
  const Tick stamp = tick();
  // The packed stamp's physical part wraps (today's microseconds need 51 bits), so the
  // write's date comes from the tick's real-time reading.
  const uint64_t t_valid_from = episode.t_valid_from.value_or(stamp.physical_us / 1000);

  WriteOutcome out;
  out.hlc_timestamp = stamp.hlc;
  std::unique_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(std::string_view(episode.namespace_));
  if (it == namespaces_.end()) {
    it = namespaces_.emplace(episode.namespace_, std::make_unique<NamespaceIndexes>()).first;
  }
  NamespaceIndexes& ns = *it->second;
  const uint64_t id = ns.next_episode_id++;
  ns.bm25.add_document(id, episode.text);
  ns.trigrams.insert(id, episode.text);
  EnrichmentJob job{episode.namespace_, episode.text, id};
  ns.episodes.emplace(id, Episode{id, std::move(episode.namespace_), std::move(episode.text),
                                  std::move(episode.metadata), stamp.hlc, t_valid_from, false});
  out.episode_id = id;
  out.queued = enrichment_.push(std::move(job));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.elapsed_us = elapsed.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return out;
}

Result<Episode, MemoryError> MemoryStore::get_episode(std::string_view ns, uint64_t id) const {
  std::shared_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return make_err(MemoryError{MemoryError::Kind::kNamespaceNotFound, std::string(ns)});
  auto ep = it->second->episodes.find(id);
  if (ep == it->second->episodes.end()) {
    return make_err(MemoryError{MemoryError::Kind::kEpisodeNotFound, {}, id});
  }
  return ep->second;
}

std::optional<std::string> MemoryStore::episode_text(std::string_view ns, uint64_t id) const {
  std::shared_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return std::nullopt;
  auto ep = it->second->episodes.find(id);
  if (ep == it->second->episodes.end()) return std::nullopt;
  return ep->second.text;
}

std::vector<MemoryHit> MemoryStore::search_bm25(std::string_view ns, std::string_view query, size_t limit) const {
  const std::vector<std::string> terms = vector::tokenize_minimal(query);
  if (terms.empty()) return {};
  std::shared_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(ns);
  if (it == namespaces_.end()) return {};
  return it->second->bm25.search(terms, limit);
}

Status<std::string> MemoryStore::enrich_episode(const EnrichmentJob& job) {
  auto embedded = embedder_->embed(job.text);
  if (embedded.is_err()) return make_err(embedded.error().message());
  Embedding v = std::move(embedded).value();
  embedder_->normalize(v);

  std::unique_lock<TableLock> lock(namespaces_mu_);
  auto it = namespaces_.find(std::string_view(job.namespace_));
  if (it == namespaces_.end()) return make_err("namespace not found: " + echoed_name(job.namespace_));
  NamespaceIndexes& ns = *it->second;
  ns.embeddings[job.episode_id] = std::move(v);
  auto ep = ns.episodes.find(job.episode_id);
  if (ep != ns.episodes.end()) ep->second.enriched = true;
  return ok_status<std::string>();
}

}  // namespace brivak::memory
