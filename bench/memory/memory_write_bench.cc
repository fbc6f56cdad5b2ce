// bench_memory_write: the processor time a memory write costs, in process, split between
// the writing threads and the store's own (its indexer).
//
// Writers call MemoryStore::write_episode for BRIVAK_BENCH_SECONDS (default 1.0) per load,
// each load into a namespace of its own, with seeded texts of 8 to 24 words over a
// 2,000-word vocabulary whose low ranks are far more frequent (as the context service
// benchmark sends them): 1 and 16 writers back to back, then 1 writer at 4,000 writes per
// second and 16 at 800 each, paced as a server's callers pace them (the store's indexer
// then works in the background, as it does behind a server). One BM25 search then applies
// whatever indexing is still queued, inside the timed load. Rows: writes per second, the
// writers' processor time per write (their own threads; a paced writer's includes its
// sleeps), the rest of the process's per write (the indexer and the settling search), p50
// and p99 of one write call in microseconds, and page faults per write (first touches of
// fresh memory: on some virtual machines each costs over ten microseconds). No peer:
// compare two builds' runs. The enrichment queue is filled first, as a server's is once
// its daemon falls behind. BRIVAK_BENCH_PACED_ONLY=1 runs the paced loads alone (for
// profiling the indexer).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/src/memory_store.h"
#include "query/src/text/embedding_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
using brivak::memory::MemoryStore;
using brivak::memory::NewEpisode;

constexpr size_t kVocabulary = 2000;
constexpr size_t kTexts = 4096;
// Writers, and the writes per second each issues (0: back to back).
struct Load {
  int writers;
  double rate;
};
constexpr Load kLoads[] = {{1, 0}, {16, 0}, {1, 4000}, {16, 800}};

std::vector<std::string> make_texts(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kTexts; ++i) {
    const int words = std::uniform_int_distribution<int>(8, 24)(rng);
    std::string t;
    for (int w = 0; w < words; ++w) {
      // The square of a uniform draw favours low ranks: some words are common, most rare.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      if (w) t.push_back(' ');
      t += "w" + std::to_string(static_cast<size_t>(u * u * kVocabulary));
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Page faults of the whole process so far (first touches of fresh memory among them).
double process_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main() {
  double seconds = 1.0;
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS"); s != nullptr && std::atof(s) > 0) {
    seconds = std::min(600.0, std::atof(s));
  }
  auto store = std::make_shared<MemoryStore>(std::make_shared<brivak::query::MockEmbeddingProvider>());
  // A full enrichment queue, as a server's is once its daemon falls behind.
  while (store->enrichment().push(brivak::memory::EnrichmentJob{"bench-fill", "x", 1})) {
  }
  const std::vector<std::string> texts = make_texts(20261217);

  std::printf("bench_memory_write: %.1f s per phase, texts of 8 to 24 words\n", seconds);
  std::printf("%-8s %8s | %10s %12s %12s %9s %9s %9s\n", "writers", "paced", "writes/s", "writer us", "other us",
              "p50 us", "p99 us", "faults");
  const bool paced_only = std::getenv("BRIVAK_BENCH_PACED_ONLY") != nullptr;
  for (const Load& load : kLoads) {
    if (paced_only && load.rate == 0) continue;
    const int writers = load.writers;
    const std::string ns = "bench-writes-" + std::to_string(writers) + "-" + std::to_string(load.rate);
    std::atomic<bool> stop{false};
    std::vector<double> writer_cpu(static_cast<size_t>(writers), 0.0);
    std::vector<uint64_t> writes(static_cast<size_t>(writers), 0);
    std::vector<std::vector<double>> latencies(static_cast<size_t>(writers));
    const double cpu_before = process_cpu_us();
    const double faults_before = process_faults();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        const auto k = static_cast<size_t>(w);
        const double start_cpu = thread_cpu_us();
        const auto first = Clock::now();
        for (size_t i = k * 7919; !stop.load(std::memory_order_relaxed); ++i) {
          if (load.rate > 0) {
            std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                      static_cast<double>(writes[k]) / load.rate)));
          }
          const auto t0 = Clock::now();
          (void)store->write_episode(NewEpisode{std::nullopt, ns, texts[i % texts.size()], std::nullopt});
          latencies[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          ++writes[k];
        }
        writer_cpu[k] = thread_cpu_us() - start_cpu;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& t : threads) t.join();
    (void)store->search_bm25(ns, "settle", 1);  // applies what is still queued
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = process_cpu_us() - cpu_before;
    const double faults = process_faults() - faults_before;
    uint64_t total = 0;
    double own = 0;
    std::vector<double> all;
    for (size_t k = 0; k < writes.size(); ++k) {
      total += writes[k];
      own += writer_cpu[k];
      all.insert(all.end(), latencies[k].begin(), latencies[k].end());
    }
    const double n = static_cast<double>(std::max<uint64_t>(total, 1));
    std::printf("%-8d %8.0f | %10.0f %12.2f %12.2f %9.1f %9.1f %9.3f\n", writers, load.rate * writers,
                static_cast<double>(total) / elapsed, own / n, std::max(0.0, cpu - own) / n, percentile(all, 0.5),
                percentile(all, 0.99), faults / n);
  }
  return 0;
}
