#pragma once
// TableLock: a blocking reader-writer lock that prefers writers. Once a writer waits, new
// readers wait too, so a steady stream of readers (searches held for a whole query) cannot
// starve writes. std::shared_mutex (glibc) prefers readers and gives no such bound.
//
// Writer preference turns a second read lock on the same thread into a deadlock once a
// writer waits: code that needs a table it already holds takes the held guard as a
// parameter instead of locking again. Use with std::shared_lock / std::unique_lock.
// Thread safety: a synchronisation primitive; not recursive.

#include <pthread.h>

#include "core/src/thread_annotations.h"

namespace brivak {

class BRIVAK_CAPABILITY("shared_mutex") TableLock {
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

  void lock_shared() BRIVAK_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() BRIVAK_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }
  void lock() BRIVAK_ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() BRIVAK_RELEASE() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brivak
