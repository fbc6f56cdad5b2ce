#pragma once
// ReaderSlots and WriterFlag: a reader-writer exclusion in which a reader writes only to a
// counter of its own (one slot per thread, up to kSlots threads), so many threads reading at
// once do not pass a lock's cache line among themselves, as a shared mutex makes them do.
// Writers pay instead: a writer raises its WriterFlag, then waits until every slot is empty.
//
// Protocol (both sides sequentially consistent, so at least one sees the other):
// - reader: `enter()`, then check the writer flags it depends on; if any is raised, `leave()`
//   and take the ordinary locks instead (never wait here: a writer may be waiting for this
//   very slot). Otherwise read, then `leave()`.
// - writer: `WriterFlag::raise()`, `ReaderSlots::wait_empty()`, take its ordinary lock,
//   change the data, release the lock, `WriterFlag::lower()`. While any flag is raised new
//   readers take the ordinary locks, so a writer waits only for readers already inside.
// A reader inside must not wait for a writer (it must not take a lock a writer may hold).
// Thread safety: every member function may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "core/src/mutex.h"

namespace brivak::storage {

class ReaderSlots {
 public:
  static constexpr size_t kSlots = 16;

  // Marks the calling thread as reading; returns its slot for leave().
  size_t enter() const {
    const size_t slot = thread_slot();
    slots_[slot].readers.fetch_add(1, std::memory_order_seq_cst);
    return slot;
  }
  void leave(size_t slot) const { slots_[slot].readers.fetch_sub(1, std::memory_order_release); }
  // Waits until no reader is inside. A reader usually stays for a short slice of work, but
  // one may stay for a whole scan: after spinning, then yielding, the wait sleeps in short
  // naps, so a writer behind a long scan does not keep a core busy.
  void wait_empty() const {
    for (const Slot& s : slots_) {
      for (unsigned spins = 0; s.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins >= kSpinsBeforeNap) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        } else if (spins >= kSpinsBeforeYield) {
          std::this_thread::yield();
        }
      }
    }
  }

 private:
  static constexpr unsigned kSpinsBeforeYield = 64;
  static constexpr unsigned kSpinsBeforeNap = kSpinsBeforeYield + 256;
  struct alignas(64) Slot {
    mutable std::atomic<uint32_t> readers{0};
  };
  // Threads take slots in turn, so up to kSlots threads each write a line of their own.
  static size_t thread_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  Slot slots_[kSlots];
};

// Raised by a writer (a count: writers of different data may overlap) for as long as it may
// change what readers of the slots read.
class alignas(64) WriterFlag {
 public:
  void raise() { writers_.fetch_add(1, std::memory_order_seq_cst); }
  void lower() { writers_.fetch_sub(1, std::memory_order_release); }
  bool raised() const { return writers_.load(std::memory_order_seq_cst) != 0; }

 private:
  std::atomic<uint32_t> writers_{0};
};

// The writer's side of the protocol around `mu`: raise `flag`, wait for the readers in
// `slots` to leave, take `mu`; then let `mu` go and lower `flag`.
inline void lock_after_readers(SharedMutex& mu, WriterFlag& flag, const ReaderSlots& slots)
    BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
  flag.raise();
  slots.wait_empty();
  mu.lock();
}
inline void unlock_and_lower(SharedMutex& mu, WriterFlag& flag) BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
  mu.unlock();
  flag.lower();
}

// Holds `mu` exclusively for its scope, taken and let go by the protocol's writer side.
class BRIVAK_SCOPED_CAPABILITY SlotWriterLock {
 public:
  SlotWriterLock(SharedMutex& mu, WriterFlag& flag, const ReaderSlots& slots) BRIVAK_ACQUIRE(mu)
      : mu_(mu), flag_(flag) {
    lock_after_readers(mu_, flag_, slots);
  }
  ~SlotWriterLock() BRIVAK_RELEASE() { unlock_and_lower(mu_, flag_); }
  SlotWriterLock(const SlotWriterLock&) = delete;
  SlotWriterLock& operator=(const SlotWriterLock&) = delete;

 private:
  SharedMutex& mu_;
  WriterFlag& flag_;
};

}  // namespace brivak::storage
