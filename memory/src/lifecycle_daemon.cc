/*
 * Drains the enrichment queue on one background thread, with start and stop sharing a
 * mutex-guarded handle. The loop is static and never touches the daemon object: it holds its own
 * shared pointers to the store and to the running flag. Clearing that flag is how stop asks the
 * loop to end, and it is read once per round.
 */
#include "memory/src/lifecycle_daemon.h"

#include <system_error>

#include "core/src/logger.h"
#include "core/src/text_format.h"

namespace brivak::memory {

MemoryLifecycleDaemon::MemoryLifecycleDaemon(std::shared_ptr<MemoryStore> store, std::chrono::nanoseconds interval)
    : store_(std::move(store)), interval_(interval) {}

MemoryLifecycleDaemon::~MemoryLifecycleDaemon() { stop(); }

Status<std::string> MemoryLifecycleDaemon::start() {
  MutexLock lock(mu_);
  if (handle_.has_value()) return ok_status<std::string>();
  // Raised before the thread exists, because run tests the flag first and would otherwise return
  // at once.
  running_->store(true, std::memory_order_release);
  try {
    handle_.emplace(run, store_, running_, interval_);
  } catch (const std::system_error& e) {
    // A failed emplace leaves the handle empty, so a later start can try again.
    running_->store(false, std::memory_order_release);
    return make_err(std::string(e.what()));
  }
  return ok_status<std::string>();
}

void MemoryLifecycleDaemon::stop() {
  running_->store(false, std::memory_order_release);
  MutexLock lock(mu_);
  if (handle_.has_value()) {
    if (handle_->joinable()) handle_->join();
    // start takes a held handle to mean a running thread, so it must be emptied before a restart.
    handle_.reset();
  }
}

void MemoryLifecycleDaemon::run(std::shared_ptr<MemoryStore> store, std::shared_ptr<std::atomic<bool>> running,
                                std::chrono::nanoseconds interval) {
  spdlog::logger& log = logger(kLifecycleLogTarget);
  while (running->load(std::memory_order_acquire)) {
    try {
      if (std::optional<EnrichmentJob> job = store->enrichment().pop()) {
        auto enriched = store->enrich_episode(*job);
        if (enriched.is_err()) {
          log.warn("enrichment failed: {} namespace={} episode_id={}", enriched.error(),
                   echoed_name(job->namespace_), job->episode_id);
        }
      }
    } catch (...) {
      // A failure inside one round (allocation) loses that job only; the loop goes on.
    }
    // sleep_for resumes after a signal interruption, so the full interval always passes.
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
  }
}

}  // namespace brivak::memory
