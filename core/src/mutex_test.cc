/*
 * Exercises the lock wrappers with real threads: increments under a Mutex, a condition variable
 * waiting on its native mutex, and shared against exclusive use of SharedMutex. The last one
 * probes with try_lock calls, so a wrong answer fails an expectation instead of blocking.
 */
#include "core/src/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace brivak {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void add() BRIVAK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    add_locked();
  }
  int get() BRIVAK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }

 private:
  // The caller must hold mu_: the increment is a plain read and write, and unguarded threads could
  // lose updates.
  void add_locked() BRIVAK_REQUIRES(mu_) { ++value_; }

  Mutex mu_;
  int value_ BRIVAK_GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsConcurrentIncrements) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10'000; ++i) counter.add();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), 40'000);
}

TEST(Mutex, NativeMutexServesAConditionVariable) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread producer([&] {
    std::lock_guard<Mutex> lock(mu);
    ready = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> lock(mu.native());
    // If the producer ran first, ready is already true and this returns at once without needing
    // the notification.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ready; }));
  }
  producer.join();
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock first(mu);
    // A second reader on another thread gets in while the first holds the lock; a writer
    // does not.
    bool reader_got_in = false;
    bool writer_got_in = true;
    // The probes run on another thread because trying a lock that this thread already holds is
    // undefined.
    std::thread other([&] {
      reader_got_in = false;
      if (mu.try_lock_shared()) {
        reader_got_in = true;
        mu.unlock_shared();
      }
      writer_got_in = false;
      if (mu.try_lock()) {
        writer_got_in = true;
        mu.unlock();
      }
    });
    other.join();
    EXPECT_TRUE(reader_got_in);
    EXPECT_FALSE(writer_got_in);
  }
  {
    WriterLock writer(mu);
    bool reader_got_in = true;
    std::thread other([&] {
      reader_got_in = false;
      if (mu.try_lock_shared()) {
        reader_got_in = true;
        mu.unlock_shared();
      }
    });
    other.join();
    EXPECT_FALSE(reader_got_in);
  }
  bool free_again = false;
  // Both guards are gone here, so an exclusive lock succeeds only if their destructors released.
  if (mu.try_lock()) {
    free_again = true;
    mu.unlock();
  }
  EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace brivak
