#include "storage/src/internal/reader_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brivak::storage {
namespace {

// Writers set two plain fields one after the other under SlotWriterLock; a reader that
// ever sees them differ read while a writer was inside. Readers take the slot path while no flag is raised and
// the shared lock otherwise, as the scans do; more readers than slots share slots.
TEST(ReaderSlots, ReadersNeverSeeAWriterHalfWay) {
  struct Data {
    uint64_t a = 0;
    uint64_t b = 0;
  } data;
  SharedMutex mu;
  WriterFlag flags[2];
  ReaderSlots slots;
  constexpr int kWrites = 20'000;
  constexpr int kReaders = ReaderSlots::kSlots + 4;
  std::atomic<int> writers_done{0};
  std::atomic<uint64_t> torn{0}, slot_reads{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kWrites; ++i) {
        {
          SlotWriterLock lock(mu, flags[w], slots);
          data.a = static_cast<uint64_t>(i);
          data.b = static_cast<uint64_t>(i);
        }
        std::this_thread::yield();  // a window for readers to take the slot path
      }
      writers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      // Bounded: the readers stop with the writers, or after this many reads.
      for (int n = 0; n < 2'000'000 && writers_done.load() < 2; ++n) {
        {
          const size_t slot = slots.enter();
          if (!flags[0].raised() && !flags[1].raised()) {
            if (data.a != data.b) torn.fetch_add(1);
            slot_reads.fetch_add(1, std::memory_order_relaxed);
            slots.leave(slot);
            continue;
          }
          slots.leave(slot);
        }
        ReaderLock lock(mu);
        if (data.a != data.b) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(slot_reads.load(), 0u);
  EXPECT_EQ(data.a, static_cast<uint64_t>(kWrites));
}

}  // namespace
}  // namespace brivak::storage
