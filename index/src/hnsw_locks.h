#pragma once
// The two reader-writer locks of the HNSW index.
//
// `ListLock` guards one neighbour list. Lists are many (one per node and layer) and held for
// a few microseconds, so it is a 4-byte spin lock. It prefers writers: once a writer waits,
// new readers wait too, so a list under steady search traffic still gets updated.
//
// `TableLock` guards one of the index's dense-id tables. It is held for a whole search, so it
// blocks instead of spinning, and it also prefers writers so that inserts are not starved by
// a stream of searches. Writer preference turns a second read lock on the same thread into a
// deadlock once a writer waits: code that needs a table it already holds takes the held
// guard as a parameter instead of locking again.
// Thread safety: both are synchronisation primitives; neither is recursive.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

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

class TableLock {
 public:
  TableLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~TableLock() { pthread_rwlock_destroy(&lock_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brivak::index
