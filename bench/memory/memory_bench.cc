// bench_memory: the agent memory store against SQLite FTS5 on the same episodes.
//
//  - Writes: N seeded synthetic episodes into one namespace of a MemoryStore (indexed for
//    BM25 and trigrams at once), beside two in-memory FTS5 tables (unicode61 and trigram)
//    receiving the same texts in one transaction.
//  - Trigram lookups: 1,000 queries of 3 to 8 characters cut from the texts, through the
//    memory backend's trigram lane (first 64 ids) against "... WHERE t MATCH ? LIMIT 64"
//    on the trigram table.
//  - search_and_compile, budget 512, for each lane setting of the context service, at
//    10,000 episodes and at N: p50 and p99 over 200 queries of 1 to 3 words.
//
// N is 100,000; BRIVAK_BENCH_MEMORY_EPISODES sets another (the 10,000 step is skipped when
// N is not larger).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/memory_text/sqlite_fts.h"
#include "bench/memory_text/synthetic_corpus.h"
#include "memory/src/memory_backend.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::Latency;
using brivak::bench::micros_since;
using brivak::bench::seconds_since;
using brivak::bench::summarize;
using brivak::memory::LaneConfig;
using brivak::memory::MemoryBackend;
using brivak::memory::MemoryStore;

struct LaneSetting {
  const char* name;
  LaneConfig lanes;
};

const LaneSetting kLaneSettings[] = {
    {"default (bm25+trigram)", LaneConfig{0.6f, 0.4f, 0.0f, true, true, false}},
    {"bm25", LaneConfig{1.0f, 0.0f, 0.0f, true, false, false}},
    {"trigram", LaneConfig{0.0f, 1.0f, 0.0f, false, true, false}},
    {"all (bm25+trigram+vector)", LaneConfig{0.4f, 0.2f, 0.4f, true, true, true}},
};

// Writes texts[from, to) into the store; returns the seconds the writes took. Between
// chunks of one queue's worth, outside the timing, the enrichment queue is drained so that
// every episode gets its embedding (the vector lane then scans all of them).
double write_range(MemoryBackend& backend, const std::vector<std::string>& texts, size_t from, size_t to) {
  double seconds = 0;
  MemoryStore& store = *backend.store();
  for (size_t chunk = from; chunk < to; chunk += brivak::memory::EnrichmentQueue::kCapacity) {
    const size_t end = std::min(to, chunk + brivak::memory::EnrichmentQueue::kCapacity);
    const auto start = Clock::now();
    for (size_t i = chunk; i < end; ++i) (void)backend.write_episode("bench", texts[i], std::nullopt, std::nullopt);
    seconds += seconds_since(start);
    while (auto job = store.enrichment().pop()) (void)store.enrich_episode(*job);
  }
  return seconds;
}

void compile_table(const MemoryBackend& backend, brivak::bench::Corpus& corpus, size_t episodes) {
  std::vector<std::string> queries;
  std::uniform_int_distribution<int> words(1, 3);
  for (int i = 0; i < 200; ++i) queries.push_back(corpus.words_text(words(corpus.rng)));
  std::printf("search_and_compile at %zu episodes, budget 512\n", episodes);
  std::printf("  %-28s %12s %12s %10s\n", "lanes", "p50", "p99", "facts");
  for (const LaneSetting& s : kLaneSettings) {
    std::vector<double> us;
    size_t facts = 0;
    for (const std::string& q : queries) {
      const auto t0 = Clock::now();
      const auto cc = backend.search_and_compile("bench", q, 512, s.lanes, brivak::memory::kFactCompact);
      us.push_back(micros_since(t0));
      facts += cc.facts.size();
    }
    const Latency l = summarize(us);
    std::printf("  %-28s %10.2fms %10.2fms %10.1f\n", s.name, l.p50_us / 1000, l.p99_us / 1000,
                static_cast<double>(facts) / static_cast<double>(queries.size()));
  }
  std::printf("  (goals with all lanes: p50 under 20 ms at 10,000 and under 150 ms at 100,000)\n\n");
}

}  // namespace

int main() {
  const size_t episodes = brivak::bench::size_from_env("BRIVAK_BENCH_MEMORY_EPISODES", 100000);
  constexpr size_t kSmall = 10000;
  brivak::bench::Corpus corpus(episodes, 7);
  const std::vector<std::string>& texts = corpus.texts;
  std::printf("bench_memory: %zu episodes (8-40 words, Zipf over %zu words)\n\n", episodes,
              brivak::bench::Corpus::kVocabulary);

  // Writes.
  auto store = std::make_shared<MemoryStore>(std::make_shared<brivak::query::MockEmbeddingProvider>());
  MemoryBackend backend(store);
  const size_t first = std::min(kSmall, episodes);
  double ours_write = write_range(backend, texts, 0, first);
  if (episodes > kSmall) compile_table(backend, corpus, kSmall);
  ours_write += write_range(backend, texts, first, episodes);

  sqlite3* db = nullptr;
  brivak::bench::sqlite_check(sqlite3_open(":memory:", &db), db, "open");
  brivak::bench::fts5_create(db, "words", "unicode61 remove_diacritics 0");
  brivak::bench::fts5_create(db, "tri", "trigram");
  auto start = Clock::now();
  brivak::bench::fts5_insert_all(db, {"words", "tri"}, texts);
  const double fts_write = seconds_since(start);

  const double n = static_cast<double>(episodes);
  std::printf("%-40s %14s %14s %8s\n", "writes (BM25 + trigram indexes)", "brivak", "FTS5 x2", "ratio");
  std::printf("%-40s %14.0f %14.0f %7.2fx\n", "episodes per second (higher is better)", n / ours_write,
              n / fts_write, fts_write / ours_write);
  std::printf("  (each store write also queues its enrichment job; embeddings are computed untimed)\n\n");

  // Trigram lookups.
  sqlite3_stmt* select = nullptr;
  brivak::bench::sqlite_check(
      sqlite3_prepare_v2(db, "SELECT rowid FROM tri WHERE tri MATCH ? LIMIT 64", -1, &select, nullptr), db,
      "prepare select");
  std::uniform_int_distribution<size_t> pick(0, texts.size() - 1);
  std::uniform_int_distribution<size_t> length(3, 8);
  std::vector<double> ours_us, fts_us;
  size_t same = 0, compared = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string& source = texts[pick(corpus.rng)];
    const size_t len = std::min(length(corpus.rng), source.size());
    const size_t at = std::uniform_int_distribution<size_t>(0, source.size() - len)(corpus.rng);
    const std::string q = source.substr(at, len);
    auto t0 = Clock::now();
    const std::vector<uint64_t> ours = backend.trigram_lane("bench", q);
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
              "   matches the substring, so counts may differ)\n\n",
              same, compared);

  compile_table(backend, corpus, episodes);
  return 0;
}
