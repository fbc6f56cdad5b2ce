#pragma once
// Annotated locks over the standard primitives: `Mutex` (std::mutex) and `SharedMutex`
// (std::shared_mutex), with scoped guards `MutexLock`, `ReaderLock` and `WriterLock`.
// Fields name their lock with BRIVAK_GUARDED_BY(mu_), functions that expect it held with
// BRIVAK_REQUIRES(mu_).
//
// Never take a reader lock twice on one thread: std::shared_mutex makes that undefined
// (a writer queued between the two can deadlock it). Pass the held guard down instead.
// Thread safety: these are the synchronisation primitives; all members are thread-safe.

#include <mutex>
#include <shared_mutex>

#include "core/src/thread_annotations.h"

namespace brivak {

class BRIVAK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BRIVAK_ACQUIRE() { mu_.lock(); }
  void unlock() BRIVAK_RELEASE() { mu_.unlock(); }
  bool try_lock() BRIVAK_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For std::condition_variable, which needs a std::unique_lock<std::mutex>; wait only
  // while holding this Mutex.
  std::mutex& native() BRIVAK_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class BRIVAK_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() BRIVAK_ACQUIRE() { mu_.lock(); }
  void unlock() BRIVAK_RELEASE() { mu_.unlock(); }
  bool try_lock() BRIVAK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() BRIVAK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() BRIVAK_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() BRIVAK_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex exclusively for its scope.
class BRIVAK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BRIVAK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() BRIVAK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex shared (many readers at once) for its scope.
class BRIVAK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) BRIVAK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() BRIVAK_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class BRIVAK_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) BRIVAK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() BRIVAK_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace brivak
