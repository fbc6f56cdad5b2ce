#pragma once
// The two reader-writer locks of the HNSW index.
//
// `ListLock` guards one neighbour list. Lists are many (one per node and layer) and held for
// a few microseconds, so it is a 4-byte spin lock. It prefers writers: once a writer waits,
// new readers wait too, so a list under steady search traffic still gets updated.
//
// `TableLock` (core/src/table_lock.h) guards one of the index's dense-id tables. It is held
// for a whole search, so it blocks instead of spinning, and it also prefers writers so that
// inserts are not starved by a stream of searches.
// Thread safety: both are synchronisation primitives; neither is recursive.

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/src/table_lock.h"

namespace brivak::index {

class ListLock {
 public:
  ListLock() = default;
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      backoff(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

  void lock() {
    // Claim the writer bit first (new readers now wait), then wait for readers to leave.
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
      backoff(spins);
    }
    for (unsigned spins = 0; (state_.load(std::memory_order_acquire) & ~kWriter) != 0; ++spins) {
      backoff(spins);
    }
  }
  void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 0x80000000u;

  static void backoff(unsigned spins) {
    if (spins < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};  // writer bit | number of readers
};

// The blocking, writer-preferring table lock is shared with other libraries.
using brivak::TableLock;

}  // namespace brivak::index
