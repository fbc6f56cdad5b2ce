#pragma once
// MemoryLifecycleDaemon: one plain background thread that drains the memory store's
// enrichment queue at a fixed rate: each round it takes at most one job, enriches it (a
// failure is logged under "brivak_memory::lifecycle" and the job dropped), then sleeps the
// full interval (100 ms in the server). Writes thus return before their embeddings exist.
// Thread safety: `start` and `stop` may be called from any thread; `stop` is idempotent.
// The destructor stops the thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "memory/src/memory_store.h"

namespace brivak::memory {

inline constexpr const char* kLifecycleLogTarget = "brivak_memory::lifecycle";

class MemoryLifecycleDaemon {
 public:
  static constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::milliseconds(100);

  explicit MemoryLifecycleDaemon(std::shared_ptr<MemoryStore> store,
                                 std::chrono::nanoseconds interval = kDefaultInterval);
  ~MemoryLifecycleDaemon();
  MemoryLifecycleDaemon(const MemoryLifecycleDaemon&) = delete;
  MemoryLifecycleDaemon& operator=(const MemoryLifecycleDaemon&) = delete;

  // Sets the running flag and spawns the thread. Fails with the system's text when the
  // thread cannot be created (the flag is cleared again). A second start while running
  // does nothing.
  Status<std::string> start();

  // Clears the running flag and joins the thread, which ends after its current round: at
  // most one enrichment plus one interval. Does nothing when no thread runs.
  void stop();

  bool running() const { return running_->load(std::memory_order_acquire); }

 private:
  static void run(std::shared_ptr<MemoryStore> store, std::shared_ptr<std::atomic<bool>> running,
                  std::chrono::nanoseconds interval);

  const std::shared_ptr<MemoryStore> store_;
  const std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  const std::chrono::nanoseconds interval_;
  Mutex mu_;
  std::optional<std::thread> handle_ BRIVAK_GUARDED_BY(mu_);
};

}  // namespace brivak::memory
