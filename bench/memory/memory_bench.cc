// bench_memory: the agent memory store against SQLite FTS5 on the same episodes, and how
// the cost of a context compilation grows with the memory.
//
//  - Writes: the first min(N, 100,000) seeded synthetic episodes into one namespace of a
//    MemoryStore (indexed for BM25 and trigrams at once), beside two in-memory FTS5 tables
//    (unicode61 and trigram) receiving the same texts in one transaction.
//  - Trigram lookups: 1,000 queries of 3 to 8 characters cut from the texts, through the
//    memory backend's trigram lane (first 64 ids) against "... WHERE t MATCH ? LIMIT 64"
//    on the trigram table.
//  - search_and_compile, budget 512, for each lane setting of the context service, at
//    10,000, 100,000 and (BRIVAK_BENCH_FULL=1) 1,000,000 episodes: p50 and p99 over 200
//    queries of 1 to 3 words, once on a quiet store and once with an enrichment backlog:
//    10,000 jobs pending at the start, more queued at 1,000 per second by a writer thread,
//    and the lifecycle daemon enriching one job per millisecond, so the enrichment writer
//    stores embeddings all through the searches and the all-lanes compilations catch up on
//    it (the first one drains the whole backlog).
//  - Growth: p50 at each size over p50 at the previous one, per lane (goal: at most 12x
//    for 10x the episodes).
//
// BRIVAK_BENCH_MEMORY_EPISODES sets the largest size instead (the smaller steps run when
// below it). Results are also printed as "result <name> <x>" lines.
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory_text/sqlite_fts.h"
#include "bench/memory_text/synthetic_corpus.h"
#include "memory/src/lifecycle_daemon.h"
#include "memory/src/memory_backend.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::Latency;
using brivak::bench::micros_since;
using brivak::bench::seconds_since;
using brivak::bench::summarize;
using brivak::memory::EnrichmentJob;
using brivak::memory::LaneConfig;
using brivak::memory::MemoryBackend;
using brivak::memory::MemoryStore;

constexpr const char* kNamespace = "bench";

struct LaneSetting {
  const char* name;
  const char* key;  // in result names
  LaneConfig lanes;
};

const LaneSetting kLaneSettings[] = {
    {"default (bm25+trigram)", "default", LaneConfig{0.6f, 0.4f, 0.0f, true, true, false}},
    {"bm25", "bm25", LaneConfig{1.0f, 0.0f, 0.0f, true, false, false}},
    {"trigram", "trigram", LaneConfig{0.0f, 1.0f, 0.0f, false, true, false}},
    {"all (bm25+trigram+vector)", "all", LaneConfig{0.4f, 0.2f, 0.4f, true, true, true}},
};
constexpr size_t kLanes = std::size(kLaneSettings);

// Writes texts[from, to) into the store; returns the seconds the writes and their indexing
// took. Between chunks of one queue's worth, outside the timing, the enrichment queue is
// drained so that every episode gets its embedding (the vector lane then scans all of them).
double write_range(MemoryBackend& backend, const std::vector<std::string>& texts, size_t from, size_t to) {
  double seconds = 0;
  MemoryStore& store = *backend.store();
  for (size_t chunk = from; chunk < to; chunk += brivak::memory::EnrichmentQueue::kCapacity) {
    const size_t end = std::min(to, chunk + brivak::memory::EnrichmentQueue::kCapacity);
    const auto start = Clock::now();
    for (size_t i = chunk; i < end; ++i) (void)backend.write_episode(kNamespace, texts[i], std::nullopt, std::nullopt);
    // Writes return before their index entries are applied: the timing ends once a reader
    // has caught up, so it covers the indexing too.
    (void)store.read_trigrams(kNamespace, [](const brivak::memory::TrigramPostings*) { return 0; });
    seconds += seconds_since(start);
    for (auto jobs = store.enrichment().pop_batch(1024); !jobs.empty(); jobs = store.enrichment().pop_batch(1024)) {
      (void)store.enrich_batch(jobs);
    }
  }
  return seconds;
}

// A backlog of enrichment for the episodes texts[0, count): while alive, the queue is
// filled to 10,000 jobs at the start and then topped up at 1,000 jobs per second, and the
// lifecycle daemon enriches one job per millisecond.
class Backlog {
 public:
  Backlog(std::shared_ptr<MemoryStore> store, const std::vector<std::string>& texts, size_t count)
      : store_(std::move(store)), texts_(texts), count_(count),
        daemon_(store_, std::chrono::milliseconds(1)) {
    for (size_t i = 0; i < brivak::memory::EnrichmentQueue::kCapacity; ++i) queue_one();
    (void)daemon_.start();
    refill_ = std::thread([this] {
      while (!stop_.load()) {
        for (int i = 0; i < 10; ++i) queue_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Backlog() {
    stop_.store(true);
    refill_.join();
    daemon_.stop();
    while (store_->enrichment().pop()) {
    }
  }

 private:
  void queue_one() {
    const size_t i = next_++ % count_;
    (void)store_->enrichment().push(EnrichmentJob{kNamespace, texts_[i], i + 1});
  }

  std::shared_ptr<MemoryStore> store_;
  const std::vector<std::string>& texts_;
  const size_t count_;
  size_t next_ = 0;
  brivak::memory::MemoryLifecycleDaemon daemon_;
  std::atomic<bool> stop_{false};
  std::thread refill_;
};

using LaneP50 = std::array<double, kLanes>;  // microseconds

LaneP50 compile_table(const MemoryBackend& backend, brivak::bench::Corpus& corpus, size_t episodes,
                      const char* variant) {
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> words(1, 3);
  for (int i = 0; i < 200; ++i) queries.push_back(corpus.words_text(words(corpus.rng)));
  std::printf("search_and_compile at %zu episodes, budget 512, %s\n", episodes, variant);
  std::printf("  %-28s %12s %12s %10s\n", "lanes", "p50", "p99", "facts");
  LaneP50 p50{};
  for (size_t k = 0; k < kLanes; ++k) {
    const LaneSetting& s = kLaneSettings[k];
    std::vector<double> us;
    size_t facts = 0;
    for (const std::string& q : queries) {
      const auto t0 = Clock::now();
      const auto cc = backend.search_and_compile(kNamespace, q, 512, s.lanes, brivak::memory::kFactCompact);
      us.push_back(micros_since(t0));
      facts += cc.facts.size();
    }
    const Latency l = summarize(us);
    p50[k] = l.p50_us;
    std::printf("  %-28s %10.2fms %10.2fms %10.1f\n", s.name, l.p50_us / 1000, l.p99_us / 1000,
                static_cast<double>(facts) / static_cast<double>(queries.size()));
  }
  std::printf("\n");
  return p50;
}

const char* size_name(size_t n) {
  static std::map<size_t, std::string> names;
  std::string& s = names[n];
  if (s.empty()) s = n % 1000000 == 0 ? std::to_string(n / 1000000) + "m" : std::to_string(n / 1000) + "k";
  return s.c_str();
}

// Writes and trigram lookups against SQLite FTS5 on the same first `fts_episodes` texts,
// which the store holds alone when this runs; `ours_write` is the seconds their writes took.
void compare_with_fts(const MemoryBackend& backend, brivak::bench::Corpus& corpus, size_t fts_episodes,
                      double ours_write) {
  const std::vector<std::string>& texts = corpus.texts;
  const std::vector<std::string> fts_texts(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(fts_episodes));
  sqlite3* db = nullptr;
  brivak::bench::sqlite_check(sqlite3_open(":memory:", &db), db, "open");
  brivak::bench::fts5_create(db, "words", "unicode61 remove_diacritics 0");
  brivak::bench::fts5_create(db, "tri", "trigram");
  auto start = Clock::now();
  brivak::bench::fts5_insert_all(db, {"words", "tri"}, fts_texts);
  const double fts_write = seconds_since(start);

  const double n = static_cast<double>(fts_episodes);
  std::printf("%-40s %14s %14s %8s\n", "writes (BM25 + trigram indexes)", "brivak", "FTS5 x2", "ratio");
  std::printf("%-40s %14.0f %14.0f %7.2fx\n", "episodes per second (higher is better)", n / ours_write,
              n / fts_write, fts_write / ours_write);
  std::printf("  (first %zu episodes; each store write also queues its enrichment job; embeddings are\n"
              "   computed untimed)\n\n",
              fts_episodes);
  std::printf("result memory_writes_vs_fts5 %.3f\n\n", fts_write / ours_write);

  // Trigram lookups.
  sqlite3_stmt* select = nullptr;
  brivak::bench::sqlite_check(
      sqlite3_prepare_v2(db, "SELECT rowid FROM tri WHERE tri MATCH ? LIMIT 64", -1, &select, nullptr), db,
      "prepare select");
  std::uniform_int_distribution<size_t> pick(0, fts_texts.size() - 1);
  std::uniform_int_distribution<size_t> length(3, 8);
  std::vector<double> ours_us, fts_us;
  size_t same = 0, compared = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string& source = fts_texts[pick(corpus.rng)];
    const size_t len = std::min(length(corpus.rng), source.size());
    const size_t at = std::uniform_int_distribution<size_t>(0, source.size() - len)(corpus.rng);
    const std::string q = source.substr(at, len);
    auto t0 = Clock::now();
    const std::vector<uint64_t> ours = backend.trigram_lane(kNamespace, q);
    ours_us.push_back(micros_since(t0));
    std::string match = "\"" + q + "\"";
    t0 = Clock::now();
    const std::vector<int64_t> rows = brivak::bench::fts5_rows(db, select, match);
    fts_us.push_back(micros_since(t0));
    ++compared;
    same += ours.size() == rows.size();
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  const Latency ours = summarize(ours_us), fts = summarize(fts_us);
  brivak::bench::print_latency_rows("trigram lookups, 3-8 characters, 64 ids", "FTS5 trigram", ours, fts);
  std::printf("  (equal hit counts in %zu of %zu lookups; the trigram lane needs every query trigram, FTS5\n"
              "   matches the substring, so counts may differ)\n",
              same, compared);
  std::printf("result memory_trigram_p50_vs_fts5 %.3f\n\n", fts.p50_us / ours.p50_us);
}

}  // namespace

int main() {
  const bool full = std::getenv("BRIVAK_BENCH_FULL") != nullptr && std::string(std::getenv("BRIVAK_BENCH_FULL")) == "1";
  const size_t episodes = brivak::bench::size_from_env("BRIVAK_BENCH_MEMORY_EPISODES", full ? 1000000 : 100000);
  std::vector<size_t> sizes;
  for (size_t n = 10000; n < episodes; n *= 10) sizes.push_back(n);
  sizes.push_back(episodes);
  constexpr size_t kFtsEpisodes = 100000;
  const size_t fts_episodes = std::min(episodes, kFtsEpisodes);

  brivak::bench::Corpus corpus(episodes, 7);
  const std::vector<std::string>& texts = corpus.texts;
  std::printf("bench_memory: up to %zu episodes (8-40 words, Zipf over %zu words)\n\n", episodes,
              brivak::bench::Corpus::kVocabulary);

  auto store = std::make_shared<MemoryStore>(std::make_shared<brivak::query::MockEmbeddingProvider>());
  MemoryBackend backend(store);
  std::vector<LaneP50> quiet, backlog;
  double ours_write = 0;  // the first fts_episodes writes
  size_t written = 0;
  bool compared = false;
  for (size_t n : sizes) {
    if (written < fts_episodes) {
      const size_t upto = std::min(n, fts_episodes);
      ours_write += write_range(backend, texts, written, upto);
      written = upto;
    }
    if (written == fts_episodes && !compared) {
      compare_with_fts(backend, corpus, fts_episodes, ours_write);
      compared = true;
    }
    write_range(backend, texts, written, n);
    written = n;
    quiet.push_back(compile_table(backend, corpus, n, "quiet store"));
    {
      Backlog pending(store, texts, n);
      backlog.push_back(compile_table(backend, corpus, n, "enrichment backlog"));
    }
  }

  std::printf("p50 growth per lane (p50 at a size over p50 at the size before; goal at most 12x for 10x)\n");
  std::printf("  %-28s", "lanes");
  for (size_t i = 1; i < sizes.size(); ++i) std::printf(" %9s->%-5s %9s", size_name(sizes[i - 1]), size_name(sizes[i]), "backlog");
  std::printf("\n");
  for (size_t k = 0; k < kLanes; ++k) {
    std::printf("  %-28s", kLaneSettings[k].name);
    for (size_t i = 1; i < sizes.size(); ++i) {
      std::printf(" %15.2fx %8.2fx", quiet[i][k] / quiet[i - 1][k], backlog[i][k] / backlog[i - 1][k]);
    }
    std::printf("\n");
  }
  std::printf("\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    for (size_t k = 0; k < kLanes; ++k) {
      std::printf("result memory_p50_ms_%s_%s %.3f\n", kLaneSettings[k].key, size_name(sizes[i]), quiet[i][k] / 1000);
      std::printf("result memory_p50_ms_%s_%s_backlog %.3f\n", kLaneSettings[k].key, size_name(sizes[i]),
                  backlog[i][k] / 1000);
      if (i == 0) continue;
      std::printf("result memory_growth_%s_%s_%s %.3f\n", kLaneSettings[k].key, size_name(sizes[i - 1]),
                  size_name(sizes[i]), quiet[i][k] / quiet[i - 1][k]);
      std::printf("result memory_growth_%s_%s_%s_backlog %.3f\n", kLaneSettings[k].key, size_name(sizes[i - 1]),
                  size_name(sizes[i]), backlog[i][k] / backlog[i - 1][k]);
    }
  }
  std::printf("\n");

  return 0;
}
