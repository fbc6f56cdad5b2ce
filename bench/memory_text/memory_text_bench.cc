// bench_memory_text: agent memory's text machinery against SQLite FTS5 on the same data.
//
//  - Indexing: N seeded synthetic texts (8 to 40 words drawn from a Zipf vocabulary) into
//    one InvertedIndex in bulk (add_documents, batches of 10,000: tokenised in parallel,
//    each table locked once per batch), and into an in-memory FTS5 table (unicode61,
//    diacritics kept) in one transaction. One add_document call per text is shown beside
//    it for information.
//  - Search: 1,000 queries of 1 to 3 words, top 64: tokenize_minimal + InvertedIndex::search
//    against "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 64" with the words
//    OR-ed. Overlap@10 is shown for information only: the tokenizers differ.
//  - count_tokens_exact of a 10 KB text and MockEmbeddingProvider::embed of 512 bytes.
//
// N is 100,000; BRIVAK_BENCH_MEMORY_TEXT_DOCS sets another. Results are also printed as
// "result <name> <x>" lines.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/memory_text/sqlite_fts.h"
#include "bench/memory_text/synthetic_corpus.h"
#include "query/src/text/embedding_provider.h"
#include "query/src/text/exact_token_counter.h"
#include "vector/src/inverted_index.h"
#include "vector/src/tokenize_minimal.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::Latency;
using brivak::bench::micros_since;
using brivak::bench::seconds_since;
using brivak::bench::summarize;

template <typename F>
double median_us(int calls, F&& call) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(micros_since(start));
  }
  return summarize(times).p50_us;
}

}  // namespace

int main() {
  const size_t docs = brivak::bench::size_from_env("BRIVAK_BENCH_MEMORY_TEXT_DOCS", 100000);
  constexpr size_t kVocabulary = brivak::bench::Corpus::kVocabulary;
  constexpr size_t kQueries = 1000;
  constexpr size_t kTop = 64;

  brivak::bench::Corpus corpus(docs);
  const std::vector<std::string>& texts = corpus.texts;
  const std::vector<std::string>& vocab = corpus.vocab;
  std::mt19937_64& rng = corpus.rng;
  std::vector<std::vector<std::string>> queries(kQueries);
  std::uniform_int_distribution<int> terms(1, 3);
  for (auto& q : queries) {
    const int n = terms(rng);
    for (int i = 0; i < n; ++i) q.push_back(vocab[corpus.zipf(rng)]);
  }

  std::printf("bench_memory_text: %zu texts (8-40 words, Zipf over %zu words), %zu queries, top %zu\n\n", docs,
              kVocabulary, kQueries, kTop);

  // Indexing.
  constexpr size_t kBatch = 10000;
  brivak::vector::InvertedIndex index;
  auto start = Clock::now();
  std::vector<brivak::vector::InvertedIndex::BatchEntry> batch;
  for (size_t from = 0; from < docs; from += kBatch) {
    batch.clear();
    for (size_t i = from; i < std::min(docs, from + kBatch); ++i) batch.push_back({i + 1, texts[i]});
    index.add_documents(batch);
  }
  const double ours_build = seconds_since(start);
  double single_build = 0;
  {
    brivak::vector::InvertedIndex one_by_one;
    start = Clock::now();
    for (size_t i = 0; i < docs; ++i) one_by_one.add_document(i + 1, texts[i]);
    single_build = seconds_since(start);
  }

  sqlite3* db = nullptr;
  brivak::bench::sqlite_check(sqlite3_open(":memory:", &db), db, "open");
  brivak::bench::fts5_create(db, "t", "unicode61 remove_diacritics 0");
  start = Clock::now();
  brivak::bench::fts5_insert_all(db, {"t"}, texts);
  const double fts_build = seconds_since(start);

  std::printf("%-40s %14s %14s %8s\n", "indexing", "brivak", "FTS5", "ratio");
  std::printf("%-40s %13.3fs %13.3fs %7.2fx\n", "build time (lower is better)", ours_build, fts_build,
              fts_build / ours_build);
  std::printf("%-40s %13.3fs %13.3fs %7.2fx\n\n", "  one add_document per text", single_build, fts_build,
              fts_build / single_build);

  // Search.
  sqlite3_stmt* select = nullptr;
  brivak::bench::sqlite_check(
      sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 64", -1, &select, nullptr),
      db, "prepare select");
  std::vector<double> ours_us, fts_us;
  double overlap_sum = 0;
  size_t overlap_n = 0;
  size_t ours_hits = 0, fts_hits = 0;
  for (const auto& q : queries) {
    std::string text, match;
    for (const std::string& w : q) {
      if (!text.empty()) {
        text += ' ';
        match += " OR ";
      }
      text += w;
      match += "\"" + w + "\"";
    }
    auto t0 = Clock::now();
    const auto hits = index.search(brivak::vector::tokenize_minimal(text), kTop);
    ours_us.push_back(micros_since(t0));

    t0 = Clock::now();
    const std::vector<int64_t> rows = brivak::bench::fts5_rows(db, select, match);
    fts_us.push_back(micros_since(t0));

    ours_hits += hits.size();
    fts_hits += rows.size();
    const size_t k = std::min<size_t>({10, hits.size(), rows.size()});
    if (k > 0) {
      std::set<int64_t> a, b;
      for (size_t i = 0; i < k; ++i) {
        a.insert(static_cast<int64_t>(hits[i].episode_id));
        b.insert(rows[i]);
      }
      size_t common = 0;
      for (int64_t x : a) common += b.count(x);
      overlap_sum += static_cast<double>(common) / static_cast<double>(k);
      ++overlap_n;
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);

  const Latency ours = summarize(ours_us), fts = summarize(fts_us);
  brivak::bench::print_latency_rows("search, top 64", "FTS5", ours, fts);
  std::printf("%-40s %14.1f %14.1f\n", "mean hits per query", static_cast<double>(ours_hits) / kQueries,
              static_cast<double>(fts_hits) / kQueries);
  std::printf("%-40s %14.3f   (information: the tokenizers differ)\n\n", "overlap@10",
              overlap_n ? overlap_sum / static_cast<double>(overlap_n) : 0.0);

  // Per-call costs.
  std::string ten_kb;
  while (ten_kb.size() < 10240) ten_kb += texts[ten_kb.size() % texts.size()] + "\n";
  ten_kb.resize(10240);
  size_t sink = 0;
  const double count_us = median_us(200, [&] { sink += brivak::query::count_tokens_exact(ten_kb); });
  const brivak::query::MockEmbeddingProvider embedder;
  const std::string five_twelve(ten_kb.substr(0, 512));
  const double embed_us = median_us(2000, [&] { sink += embedder.embed(five_twelve)->size(); });
  std::printf("%-40s %12.1fus   (goal: under 200us)\n", "count_tokens_exact, 10 KB", count_us);
  std::printf("%-40s %12.1fus\n", "embed, 512 bytes", embed_us);
  std::printf("\n(checksum %zu)\n", sink);
  std::printf("result memory_text_indexing_vs_fts5 %.3f\n", fts_build / ours_build);
  std::printf("result memory_text_indexing_single_vs_fts5 %.3f\n", fts_build / single_build);
  std::printf("result memory_text_search_p50_vs_fts5 %.3f\n", fts.p50_us / ours.p50_us);
  std::printf("result memory_text_search_rate_vs_fts5 %.3f\n", ours.qps / fts.qps);
  return 0;
}
