// bench_hnsw: the HNSW index beside hnswlib and FAISS IndexHNSWFlat on the same seeded
// clustered data (a Gaussian mixture, normalised for the cosine metric the server uses by
// default), with brute-force ground truth.
//
// Per data set it prints: build time (sequential single inserts, and a bulk build on all
// cores), resident memory per vector, and for ef 16..256 recall@10 with single-thread and
// 8-thread queries per second, each with its ratio to hnswlib. All three libraries use
// M = 32 (64 on layer 0) and ef_construction = 256.
//
// Default sizes (10,000 x 128 and 4,000 x 768, 100 queries) keep `make bench` to a few
// minutes; BRIVAK_BENCH_FULL=1 (or --full) runs 100,000 x 128 and 50,000 x 768 with 1,000
// queries. Timings are wall-clock on a possibly shared machine: compare within one run.

#include <malloc.h>
#include <time.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>

#include "index/src/hnsw_index.h"

namespace {

using brivak::index::HnswIndex;
using brivak::index::HnswIndexConfig;
using brivak::index::NodeId;
using brivak::index::QuantizedVector;
using brivak::index::SearchCandidate;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kM = 32;
constexpr std::size_t kEfConstruction = 256;
constexpr std::size_t kK = 10;
constexpr int kThreads = 8;
const std::size_t kEfs[] = {16, 32, 64, 128, 256};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident set size in bytes, after returning freed memory to the system.
double rss_bytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return 0;
}

struct DataSet {
  std::size_t n = 0;
  std::size_t dim = 0;
  std::vector<float> base;     // n x dim, unit length
  std::vector<float> queries;  // nq x dim, unit length
  std::size_t nq = 0;
  std::vector<std::uint32_t> truth;  // nq x kK, by descending inner product
};

void normalize(float* v, std::size_t dim) {
  double s = 0;
  for (std::size_t j = 0; j < dim; ++j) s += double{v[j]} * v[j];
  const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 1.0f;
  for (std::size_t j = 0; j < dim; ++j) v[j] *= inv;
}

// Seeded Gaussian mixture: 100 centres drawn from N(0, 1), points at N(centre, 0.6^2).
DataSet make_data(std::size_t n, std::size_t dim, std::size_t nq, std::uint64_t seed) {
  DataSet d;
  d.n = n;
  d.dim = dim;
  d.nq = nq;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr std::size_t kCentres = 100;
  std::vector<float> centres(kCentres * dim);
  for (float& c : centres) c = normal(rng);
  auto draw = [&](float* out) {
    const std::size_t c = rng() % kCentres;
    for (std::size_t j = 0; j < dim; ++j) out[j] = centres[c * dim + j] + 0.6f * normal(rng);
    normalize(out, dim);
  };
  d.base.resize(n * dim);
  for (std::size_t i = 0; i < n; ++i) draw(d.base.data() + i * dim);
  d.queries.resize(nq * dim);
  for (std::size_t i = 0; i < nq; ++i) draw(d.queries.data() + i * dim);

  d.truth.resize(nq * kK);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::pair<float, std::uint32_t>> scores(n);
      for (std::size_t q = t; q < nq; q += kThreads) {
        const float* qv = d.queries.data() + q * dim;
        for (std::size_t i = 0; i < n; ++i) {
          const float* v = d.base.data() + i * dim;
          float s = 0;
          for (std::size_t j = 0; j < dim; ++j) s += qv[j] * v[j];
          scores[i] = {-s, static_cast<std::uint32_t>(i)};
        }
        std::partial_sort(scores.begin(), scores.begin() + kK, scores.end());
        for (std::size_t r = 0; r < kK; ++r) d.truth[q * kK + r] = scores[r].second;
      }
    });
  }
  for (auto& w : workers) w.join();
  return d;
}

// One library under test: answers the k nearest labels of a query at breadth ef.
using QueryFn = std::function<void(const float* q, std::size_t ef, std::uint32_t* out)>;

struct QueryStats {
  double recall = 0;
  double qps1 = 0;
  double qps8 = 0;
};

QueryStats measure(const DataSet& d, std::size_t ef, const QueryFn& query) {
  QueryStats s;
  std::vector<std::uint32_t> found(d.nq * kK, 0xffffffffu);
  Clock::time_point t = Clock::now();
  for (std::size_t q = 0; q < d.nq; ++q) query(d.queries.data() + q * d.dim, ef, &found[q * kK]);
  s.qps1 = static_cast<double>(d.nq) / seconds_since(t);
  std::size_t hits = 0;
  for (std::size_t q = 0; q < d.nq; ++q) {
    for (std::size_t a = 0; a < kK; ++a) {
      for (std::size_t b = 0; b < kK; ++b) hits += found[q * kK + a] == d.truth[q * kK + b];
    }
  }
  s.recall = static_cast<double>(hits) / static_cast<double>(d.nq * kK);
  // Eight threads, each running every query once.
  t = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      std::uint32_t out[kK];
      for (std::size_t i = 0; i < d.nq; ++i) {
        const std::size_t q = (i + w * 7) % d.nq;
        query(d.queries.data() + q * d.dim, ef, out);
      }
    });
  }
  for (auto& w : workers) w.join();
  s.qps8 = static_cast<double>(d.nq * kThreads) / seconds_since(t);
  return s;
}

HnswIndexConfig brivak_config(std::uint8_t precision) {
  HnswIndexConfig c;  // the server's defaults: M 32, M0 64, ef_construction 256, cosine
  c.max_connections = kM;
  c.max_connections_layer0 = 2 * kM;
  c.ef_construction = kEfConstruction;
  c.precision = precision;
  c.metric = 0;
  return c;
}

// The vector index server's single-query graph search: beams of ef/64 (1..8) on the upper
// layers, min(64, ef, max(8, ef/4)) on layer 1, ef on layer 0.
void brivak_query(const HnswIndex& index, const float* q, std::size_t dim, std::size_t ef,
                  std::uint32_t* out) {
  const brivak::index::EntryPoint ep = index.entry_point();
  auto tables = index.read_tables();
  const brivak::index::HnswNode* entry = tables.node(ep.dense);
  const QuantizedVector qv =
      QuantizedVector::from_f32_normalized(std::vector<float>(q, q + dim), index.precision());
  const float d0 = 1.0f - brivak::index::dot_product_quantized(qv, tables.stored_vector(*entry));
  std::vector<SearchCandidate> w{{entry->id, d0}};
  const std::size_t eu = std::clamp<std::size_t>(ef / 64, 1, 8);
  for (std::uint64_t layer = ep.level; layer >= 2; --layer) {
    w = index.search_layer_ref(qv, w, eu, layer, tables);
  }
  if (ep.level >= 1) {
    const std::size_t e1 = std::min<std::size_t>({64, ef, std::max<std::size_t>(8, ef / 4)});
    w = index.search_layer_ref(qv, w, e1, 1, tables);
  }
  w = index.search_layer_ref(qv, w, std::max(ef, kK), 0, tables);
  for (std::size_t r = 0; r < kK; ++r) {
    out[r] = r < w.size() ? static_cast<std::uint32_t>(w[r].id) : 0xffffffffu;
  }
}

void print_row(const char* lib, std::size_t ef, const QueryStats& s, const QueryStats* peer) {
  std::printf("  %-22s ef %3zu  recall@10 %.4f  qps1 %9.0f  qps8 %10.0f", lib, ef, s.recall,
              s.qps1, s.qps8);
  if (peer != nullptr) {
    std::printf("  x hnswlib: qps1 %.2f qps8 %.2f", s.qps1 / peer->qps1, s.qps8 / peer->qps8);
  }
  std::printf("\n");
}

void run(const DataSet& d) {
  std::printf("\n== %zu x %zu, %zu queries, M %zu, ef_construction %zu, cosine\n", d.n, d.dim,
              d.nq, kM, kEfConstruction);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // hnswlib, sequential and all-core build.
  std::vector<QueryStats> hnswlib_stats;
  double hnswlib_seq = 0;
  double hnswlib_par = 0;
  double hnswlib_rss = 0;
  {
    hnswlib::InnerProductSpace space(d.dim);
    double before = rss_bytes();
    Clock::time_point t = Clock::now();
    auto seq = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, d.n, kM, kEfConstruction, 100);
    for (std::size_t i = 0; i < d.n; ++i) seq->addPoint(d.base.data() + i * d.dim, i);
    hnswlib_seq = seconds_since(t);
    hnswlib_rss = (rss_bytes() - before) / static_cast<double>(d.n);
    seq.reset();
    auto par = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, d.n, kM, kEfConstruction, 100);
    t = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < cores; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < d.n; i = next++) par->addPoint(d.base.data() + i * d.dim, i);
      });
    }
    for (auto& w : workers) w.join();
    hnswlib_par = seconds_since(t);
    // hnswlib reads its ef from the index, not from the query.
    for (std::size_t ef : kEfs) {
      par->setEf(ef);
      hnswlib_stats.push_back(measure(d, ef, [&](const float* q, std::size_t, std::uint32_t* out) {
        auto result = par->searchKnn(q, kK);
        std::size_t r = result.size();
        for (std::size_t i = r; i < kK; ++i) out[i] = 0xffffffffu;
        while (!result.empty()) {
          out[--r] = static_cast<std::uint32_t>(result.top().second);
          result.pop();
        }
      }));
    }
  }

  // FAISS IndexHNSWFlat, built on all cores (OpenMP).
  std::vector<QueryStats> faiss_stats;
  double faiss_build = 0;
  double faiss_rss = 0;
  {
    double before = rss_bytes();
    faiss::IndexHNSWFlat index(static_cast<int>(d.dim), kM, faiss::METRIC_INNER_PRODUCT);
    index.hnsw.efConstruction = kEfConstruction;
    omp_set_num_threads(static_cast<int>(cores));
    Clock::time_point t = Clock::now();
    index.add(static_cast<faiss::Index::idx_t>(d.n), d.base.data());
    faiss_build = seconds_since(t);
    faiss_rss = (rss_bytes() - before) / static_cast<double>(d.n);
    omp_set_num_threads(1);
    for (std::size_t ef : kEfs) {
      // FAISS 1.7.3 reads its breadth from the index; set it before each series.
      index.hnsw.efSearch = static_cast<int>(ef);
      faiss_stats.push_back(measure(d, ef, [&](const float* q, std::size_t, std::uint32_t* out) {
        float dist[kK];
        faiss::Index::idx_t labels[kK];
        index.search(1, q, kK, dist, labels);
        for (std::size_t r = 0; r < kK; ++r) out[r] = static_cast<std::uint32_t>(labels[r]);
      }));
    }
  }

  // Brivak: sequential single inserts, then an all-core bulk build (queries on the latter).
  double ours_seq = 0;
  double ours_rss = 0;
  {
    HnswIndex seq(d.dim, brivak_config(0));
    double before = rss_bytes();
    Clock::time_point t = Clock::now();
    for (std::size_t i = 0; i < d.n; ++i) {
      (void)seq.insert(ids[i], std::vector<float>(d.base.begin() + i * d.dim,
                                                  d.base.begin() + (i + 1) * d.dim));
    }
    ours_seq = seconds_since(t);
    ours_rss = (rss_bytes() - before) / static_cast<double>(d.n);
    std::vector<QueryStats> single_stats;
    for (std::size_t ef : kEfs) {
      single_stats.push_back(measure(d, ef, [&](const float* q, std::size_t e, std::uint32_t* out) {
        brivak_query(seq, q, d.dim, e, out);
      }));
    }
    std::printf("build, sequential: brivak %.2fs  hnswlib %.2fs  (x hnswlib %.2f)\n", ours_seq,
                hnswlib_seq, ours_seq / hnswlib_seq);
    std::printf("memory per vector: brivak %.0f B  hnswlib %.0f B  faiss %.0f B  (x hnswlib %.2f)\n",
                ours_rss, hnswlib_rss, faiss_rss, ours_rss / hnswlib_rss);
    std::printf("queries on the single-insert build:\n");
    for (std::size_t i = 0; i < std::size(kEfs); ++i) {
      print_row("brivak (single)", kEfs[i], single_stats[i], &hnswlib_stats[i]);
    }
  }

  std::vector<QueryStats> bulk_stats;
  double ours_bulk = 0;
  for (std::uint8_t precision : {0, 1, 2}) {
    HnswIndex bulk(d.dim, brivak_config(precision));
    Clock::time_point t = Clock::now();
    std::fflush(stdout);
    (void)bulk.insert_batch_contiguous(ids, d.base, d.dim);
    const double build = seconds_since(t);
    std::vector<QueryStats> stats;
    for (std::size_t ef : kEfs) {
      stats.push_back(measure(d, ef, [&](const float* q, std::size_t e, std::uint32_t* out) {
        brivak_query(bulk, q, d.dim, e, out);
      }));
    }
    const char* name = precision == 0 ? "brivak (bulk f32)" : precision == 1 ? "brivak (bulk f16)"
                                                                              : "brivak (bulk bf16)";
    if (precision == 0) {
      ours_bulk = build;
      bulk_stats = stats;
      std::printf("build, %u cores: brivak bulk %.2fs  hnswlib addPoint x%u %.2fs  faiss %.2fs  "
                  "(x hnswlib %.2f, x faiss %.2f)\n",
                  cores, ours_bulk, cores, hnswlib_par, faiss_build, ours_bulk / hnswlib_par,
                  ours_bulk / faiss_build);
      std::printf("queries on the bulk build (recall of each beside it):\n");
      for (std::size_t i = 0; i < std::size(kEfs); ++i) {
        print_row(name, kEfs[i], stats[i], &hnswlib_stats[i]);
        print_row("hnswlib (parallel)", kEfs[i], hnswlib_stats[i], nullptr);
        print_row("faiss IndexHNSWFlat", kEfs[i], faiss_stats[i], &hnswlib_stats[i]);
      }
    } else {
      std::printf("%s: build %.2fs\n", name, build);
      for (std::size_t i = 0; i < std::size(kEfs); ++i) {
        print_row(name, kEfs[i], stats[i], &hnswlib_stats[i]);
        std::printf("    recall x f32: %+.4f\n", stats[i].recall - bulk_stats[i].recall);
      }
    }
  }
}

}  // namespace

// Thread CPU time in seconds: on a shared machine it leaves out the time spent waiting for a
// core.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Recall@10 of `found` (nq x kK labels) against the ground truth.
double recall_of(const DataSet& d, const std::vector<std::uint32_t>& found) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < d.nq; ++q) {
    for (std::size_t a = 0; a < kK; ++a) {
      for (std::size_t b = 0; b < kK; ++b) hits += found[q * kK + a] == d.truth[q * kK + b];
    }
  }
  return static_cast<double>(hits) / static_cast<double>(d.nq * kK);
}

// Single-thread queries per CPU second over `rounds` passes (the best pass, the least
// disturbed by other processes) and the recall of the last pass.
std::pair<double, double> cpu_qps(const DataSet& d, std::size_t rounds, const QueryFn& query,
                                  std::size_t ef) {
  std::vector<std::uint32_t> found(d.nq * kK, 0xffffffffu);
  double best = 1e30;
  for (std::size_t r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    for (std::size_t q = 0; q < d.nq; ++q) query(d.queries.data() + q * d.dim, ef, &found[q * kK]);
    best = std::min(best, thread_seconds() - start);
  }
  return {recall_of(d, found), static_cast<double>(d.nq) / best};
}

// Profiling mode: a bulk-built 32-bit index and an all-core hnswlib build on the same data,
// then `rounds` single-thread passes over the queries per breadth, timed in thread CPU time,
// for a profiler to look at the search alone and for a steadier ratio on a loaded machine.
int profile_queries(std::size_t n, std::size_t dim, std::size_t rounds) {
  const DataSet d = make_data(n, dim, 200, 42);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  HnswIndex index(d.dim, brivak_config(0));
  (void)index.insert_batch_contiguous(ids, d.base, d.dim);
  hnswlib::InnerProductSpace space(d.dim);
  hnswlib::HierarchicalNSW<float> peer(&space, d.n, kM, kEfConstruction, 100);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < d.n; i = next++) peer.addPoint(d.base.data() + i * d.dim, i);
    });
  }
  for (auto& w : workers) w.join();
  std::printf("profile %zu x %zu, %zu queries, single thread, queries per CPU second\n", n, dim,
              d.nq);
  for (std::size_t ef : kEfs) {
    const auto ours = cpu_qps(d, rounds, [&](const float* q, std::size_t e, std::uint32_t* out) {
      brivak_query(index, q, d.dim, e, out);
    }, ef);
    peer.setEf(ef);
    const auto theirs = cpu_qps(d, rounds, [&](const float* q, std::size_t, std::uint32_t* out) {
      auto result = peer.searchKnn(q, kK);
      std::size_t r = result.size();
      for (std::size_t i = r; i < kK; ++i) out[i] = 0xffffffffu;
      while (!result.empty()) {
        out[--r] = static_cast<std::uint32_t>(result.top().second);
        result.pop();
      }
    }, ef);
    std::printf("  ef %3zu  brivak recall@10 %.4f qps %8.0f   hnswlib recall@10 %.4f qps %8.0f"
                "   x hnswlib %.2f\n",
                ef, ours.first, ours.second, theirs.first, theirs.second,
                ours.second / theirs.second);
  }
  return 0;
}

int main(int argc, char** argv) {
  // --profile N DIM ROUNDS: the query loops alone (see profile_queries).
  if (argc == 5 && std::strcmp(argv[1], "--profile") == 0) {
    const std::size_t rounds =
        std::clamp<std::size_t>(std::strtoull(argv[4], nullptr, 10), 1, 1000);
    return profile_queries(std::clamp<std::size_t>(std::strtoull(argv[2], nullptr, 10), 100, 1000000),
                           std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 1, 4096),
                           rounds);
  }
  bool full = false;
  if (const char* env = std::getenv("BRIVAK_BENCH_FULL")) full = std::strcmp(env, "1") == 0;
  for (int i = 1; i < argc; ++i) full |= std::strcmp(argv[i], "--full") == 0;
  std::printf("bench_hnsw (%s; BRIVAK_BENCH_FULL=1 or --full for 100,000 x 128 and 50,000 x 768)\n",
              full ? "full sizes" : "small sizes");
  const std::size_t nq = full ? 1000 : 100;
  run(make_data(full ? 100000 : 10000, 128, nq, 42));
  run(make_data(full ? 50000 : 4000, 768, nq, 43));
  return 0;
}
