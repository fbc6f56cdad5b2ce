// bench_hnsw: the HNSW index beside hnswlib and FAISS IndexHNSWFlat on the same seeded
// clustered data (a Gaussian mixture, normalised for the cosine metric the server uses by
// default), with brute-force ground truth. All three use M = 32 (64 on layer 0) and
// ef_construction = 256; the peers' drivers are compiled with -O3 -march=native (peers.cc).
//
// Per data set it prints:
// - build time: sequential single inserts, and an all-core build (wall and process CPU);
// - resident bytes per vector of each index;
// - for an ef grid from 10 to 1024, measured library after library at each ef (the order
//   rotates from one ef to the next, so a burst of load on the shared machine does not land
//   on one library): recall@10, single-thread queries per thread-CPU second, eight-thread
//   queries per CPU second (the sum of the eight threads' CPU times) and wall-clock rates;
// - queries per CPU second at recall 0.90, 0.95, 0.97 and 0.99, log-interpolated over ef;
// - the recall ceiling (best recall@10 at any ef of the grid) of each library, recall@10
//   at ef 64 and 256, and how many stored vectors searched for themselves come back first;
// - the 16-bit indexes' rates beside the same index in 32-bit;
// - recall@10 at ef 64 over repeated bulk builds of the 128-dimension data (min, median,
//   max).
// Every ratio also appears as a `result <name> <x>` line for scripts.
//
// Default sizes (5,000 x 128 and 2,000 x 768, 100 queries, three repeated builds, the
// sequential builds at 128 dimensions only) keep the run short; BRIVAK_BENCH_FULL=1 (or
// --full) runs 100,000 x 128 and 50,000 x 768 with 1,000 queries, both sequential builds
// and ten repeated builds. Each size runs on two mixtures: 100 broad clusters, and 500
// tight ones (noise 0.7 per coordinate), the shape of real embeddings. `--set` runs one data
// set alone (broad, clustered, or uniform on the sphere), `--build` the builds alone, `--reach`
// the in-degree, reachability and self-search of every node of repeated seeded builds.
// Thread CPU time leaves out the time a thread waits for a core on a shared machine;
// wall-clock figures are printed beside it for reference.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "bench/hnsw/peers.h"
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
const std::size_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024};
const double kRecallPoints[] = {0.90, 0.95, 0.97, 0.99};
constexpr std::size_t kEfReported = 64;  // the breadth of the equal-ef and 16-bit ratios

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU time of the calling thread, in seconds.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU time of the whole process (every thread, user and system), in seconds.
double process_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return s(u.ru_utime) + s(u.ru_stime);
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

// Wall and process CPU seconds of one build.
struct BuildTime {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
BuildTime timed(F&& build) {
  const double cpu = process_seconds();
  const Clock::time_point t = Clock::now();
  build();
  return {seconds_since(t), process_seconds() - cpu};
}

void result(const std::string& name, double x) { std::printf("result %s %.3f\n", name.c_str(), x); }
struct DataSet {
  std::string set;  // the mixture's name, "" for the default one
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

// The shape of a seeded Gaussian mixture: `centres` centres drawn from N(0, 1), points at
// N(centre, noise^2), then normalised.
struct Mixture {
  const char* name;  // "" for the default set, whose result names carry no set name
  std::size_t centres;
  float noise;
};
// Broad clusters, the set the ratios were first reported on.
constexpr Mixture kBroad{"", 100, 0.6f};
// Many tight clusters, as real embeddings are: a graph without edges between clusters
// strands a search that enters the wrong one.
constexpr Mixture kClustered{"clustered", 500, 0.7f};
// No clusters at all: points uniform on the sphere (no centre, noise 1).
constexpr Mixture kUniform{"uniform", 0, 1.0f};

// The mixture named on the command line: broad (the default), clustered or uniform.
const Mixture& mixture_named(const char* name) {
  if (std::strcmp(name, "clustered") == 0) return kClustered;
  if (std::strcmp(name, "uniform") == 0) return kUniform;
  return kBroad;
}

DataSet make_data(std::size_t n, std::size_t dim, std::size_t nq, std::uint64_t seed,
                  const Mixture& mix = kBroad) {
  DataSet d;
  d.set = mix.name;
  d.n = n;
  d.dim = dim;
  d.nq = nq;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(mix.centres * dim);
  for (float& c : centres) c = normal(rng);
  auto draw = [&](float* out) {
    const std::size_t c = mix.centres == 0 ? 0 : rng() % mix.centres;
    for (std::size_t j = 0; j < dim; ++j) {
      out[j] = (mix.centres == 0 ? 0.0f : centres[c * dim + j]) + mix.noise * normal(rng);
    }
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

// The tail of a data set's result names: its mixture (none for the default one) and dimension.
std::string suffix_of(const DataSet& d) {
  return (d.set.empty() ? "" : "_" + d.set) + "_" + std::to_string(d.dim);
}

// One library under test: the k nearest labels of a query at breadth ef.
using QueryFn = std::function<void(const float* q, std::size_t ef, std::uint32_t* out)>;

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

struct Point {
  double recall = 0;
  double qps1 = 0;       // single thread, per thread-CPU second
  double qps8 = 0;       // eight threads, per CPU second summed over the threads
  double qps1_wall = 0;  // the same per wall-clock second
  double qps8_wall = 0;
};

Point measure(const DataSet& d, std::size_t ef, const QueryFn& query) {
  Point p;
  std::vector<std::uint32_t> found(d.nq * kK, 0xffffffffu);
  double cpu = thread_seconds();
  Clock::time_point t = Clock::now();
  for (std::size_t q = 0; q < d.nq; ++q) query(d.queries.data() + q * d.dim, ef, &found[q * kK]);
  p.qps1_wall = static_cast<double>(d.nq) / seconds_since(t);
  p.qps1 = static_cast<double>(d.nq) / (thread_seconds() - cpu);
  p.recall = recall_of(d, found);
  // Eight threads, each running every query once from its own starting point.
  std::vector<double> cpus(kThreads, 0.0);
  t = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      const double start = thread_seconds();
      std::uint32_t out[kK];
      for (std::size_t i = 0; i < d.nq; ++i) {
        const std::size_t q = (i + w * 7) % d.nq;
        query(d.queries.data() + q * d.dim, ef, out);
      }
      cpus[w] = thread_seconds() - start;
    });
  }
  for (auto& w : workers) w.join();
  const double total = static_cast<double>(d.nq * kThreads);
  p.qps8_wall = total / seconds_since(t);
  double sum = 0;
  for (double c : cpus) sum += c;
  p.qps8 = total / sum;
  return p;
}

// A rate at `target` recall: the first pair of neighbouring grid points whose recalls
// enclose it, interpolated linearly in log(ef) for the recall and log-linearly for the
// rate. The first point's rate when even the smallest ef reaches the target; NaN when no
// ef does. `ef_out` receives the interpolated breadth.
double at_recall(const std::vector<Point>& pts, double target, double Point::*rate,
                 double* ef_out) {
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].recall < target) continue;
    if (i == 0) {
      *ef_out = static_cast<double>(kEfs[0]);
      return pts[0].*rate;
    }
    const Point& a = pts[i - 1];
    const Point& b = pts[i];
    const double t = b.recall > a.recall ? (target - a.recall) / (b.recall - a.recall) : 1.0;
    const double la = std::log(static_cast<double>(kEfs[i - 1]));
    const double lb = std::log(static_cast<double>(kEfs[i]));
    *ef_out = std::exp(la + t * (lb - la));
    return std::exp(std::log(a.*rate) + t * (std::log(b.*rate) - std::log(a.*rate)));
  }
  *ef_out = NAN;
  return NAN;
}

std::size_t reported_ef_index() {
  return static_cast<std::size_t>(std::find(std::begin(kEfs), std::end(kEfs), kEfReported) -
                                  std::begin(kEfs));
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

QueryFn brivak_fn(const HnswIndex& index, std::size_t dim) {
  return [&index, dim](const float* q, std::size_t ef, std::uint32_t* out) {
    brivak_query(index, q, dim, ef, out);
  };
}

// A bulk build of the data set; `seed` 0 draws from the operating system, `threads` 0 uses
// the whole data-parallel pool.
std::unique_ptr<HnswIndex> brivak_bulk(const DataSet& d, const std::vector<NodeId>& ids,
                                       std::uint8_t precision, std::uint64_t seed = 0,
                                       int threads = 0) {
  HnswIndexConfig config = brivak_config(precision);
  config.seed = seed;
  auto index = std::make_unique<HnswIndex>(d.dim, config);
  std::fflush(stdout);
  if (threads > 0) {
    tbb::task_arena arena(threads);
    arena.execute([&] { (void)index->insert_batch_contiguous(ids, d.base, d.dim); });
  } else {
    (void)index->insert_batch_contiguous(ids, d.base, d.dim);
  }
  return index;
}

// A library in the query grid.
struct Series {
  std::string name;
  std::function<void(std::size_t ef)> set_ef;  // may be empty
  QueryFn query;
  std::vector<Point> points;
};

void query_grid(const DataSet& d, std::vector<Series>& series) {
  for (std::size_t e = 0; e < std::size(kEfs); ++e) {
    for (std::size_t j = 0; j < series.size(); ++j) {
      Series& s = series[(e + j) % series.size()];
      if (s.set_ef) s.set_ef(kEfs[e]);
      s.points.push_back(measure(d, kEfs[e], s.query));
    }
  }
}

// Stored vectors searched for themselves: how many come back first, for the first two
// libraries (hnswlib and the 32-bit index), at ef 64 and 256. A vector that does not come
// back first at a wide ef is one no search of its neighbourhood reaches.
void self_search(const DataSet& d, std::vector<Series>& series, const std::string& suffix) {
  const std::size_t samples = std::min<std::size_t>(d.n, 1000);
  for (std::size_t ef : {std::size_t{64}, std::size_t{256}}) {
    std::printf("self-search at ef %zu, %zu stored vectors:", ef, samples);
    std::vector<std::pair<std::string, double>> missed;
    for (std::size_t s = 0; s < 2; ++s) {
      Series& lib = series[s];
      if (lib.set_ef) lib.set_ef(ef);
      std::size_t first = 0;
      std::uint32_t out[kK];
      for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t v = i * d.n / samples;
        lib.query(d.base.data() + v * d.dim, ef, out);
        first += out[0] == v;
      }
      std::printf("  %s %zu first, %zu not", lib.name.c_str(), first, samples - first);
      missed.emplace_back(
          "self_search_missed_ef" + std::to_string(ef) + (s == 0 ? "_hnswlib" : "") + suffix,
          static_cast<double>(samples - first));
    }
    std::printf("\n");
    for (const auto& [name, x] : missed) result(name, x);
  }
}

void print_grid(const std::vector<Series>& series) {
  const Series& peer = series[0];
  std::printf("%-12s %5s %9s %10s %10s %10s %10s  %s\n", "library", "ef", "recall@10",
              "qps1/cpu-s", "qps8/cpu-s", "qps1 wall", "qps8 wall", "x hnswlib (qps1, qps8)");
  for (std::size_t e = 0; e < std::size(kEfs); ++e) {
    for (const Series& s : series) {
      const Point& p = s.points[e];
      std::printf("%-12s %5zu %9.4f %10.0f %10.0f %10.0f %10.0f", s.name.c_str(), kEfs[e],
                  p.recall, p.qps1, p.qps8, p.qps1_wall, p.qps8_wall);
      if (&s != &peer) {
        std::printf("  %.2f %.2f", p.qps1 / peer.points[e].qps1, p.qps8 / peer.points[e].qps8);
      }
      std::printf("\n");
    }
  }
}

double recall_at_ef64(const DataSet& d, const HnswIndex& index) {
  std::vector<std::uint32_t> found(d.nq * kK, 0xffffffffu);
  for (std::size_t q = 0; q < d.nq; ++q) {
    brivak_query(index, d.queries.data() + q * d.dim, d.dim, kEfReported, &found[q * kK]);
  }
  return recall_of(d, found);
}

// Sorted recalls@10 at ef 64 of `builds` bulk builds of the same data; build b uses
// seed(b) and `threads` threads (0: the whole pool).
template <typename Seed>
std::vector<double> build_recalls(const DataSet& d, const std::vector<NodeId>& ids,
                                  std::size_t builds, Seed seed, int threads, const char* what) {
  std::vector<double> recalls;
  for (std::size_t b = 0; b < builds; ++b) {
    recalls.push_back(recall_at_ef64(d, *brivak_bulk(d, ids, 0, seed(b), threads)));
  }
  std::sort(recalls.begin(), recalls.end());
  std::printf("recall@10 at ef %zu over %zu bulk builds of %zu x %zu, %s:", kEfReported, builds,
              d.n, d.dim, what);
  for (double r : recalls) std::printf(" %.4f", r);
  std::printf("\n");
  return recalls;
}

// Recall@10 at ef 64 of `builds` bulk builds of the same data.
void recall_spread(const DataSet& d, const std::vector<NodeId>& ids, std::size_t builds) {
  const std::vector<double> recalls = build_recalls(
      d, ids, builds, [](std::size_t) { return std::uint64_t{0}; }, 0, "8 threads, unseeded");
  const std::string suffix = suffix_of(d);
  result("recall_ef64_min" + suffix, recalls.front());
  result("recall_ef64_median" + suffix, recalls[recalls.size() / 2]);
  result("recall_ef64_max" + suffix, recalls.back());
}

void run(const DataSet& d, bool sequential, std::size_t spread_builds) {
  std::printf("\n== %s%zu x %zu, %zu queries, M %zu, ef_construction %zu, cosine\n",
              d.set.empty() ? "" : (d.set + " ").c_str(), d.n, d.dim, d.nq, kM, kEfConstruction);
  const std::string suffix = suffix_of(d);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  const unsigned cores = kThreads;

  // Sequential builds, peer first.
  if (sequential) {
    BuildTime peer_seq = timed([&] {
      (void)bench_peers::build_hnswlib(d.base.data(), d.n, d.dim, kM, kEfConstruction, 1);
    });
    BuildTime ours_seq = timed([&] {
      HnswIndex seq(d.dim, brivak_config(0));
      for (std::size_t i = 0; i < d.n; ++i) {
        (void)seq.insert(ids[i], std::vector<float>(d.base.begin() + i * d.dim,
                                                    d.base.begin() + (i + 1) * d.dim));
      }
    });
    std::printf("build, sequential: brivak %.2fs  hnswlib %.2fs  (x hnswlib %.2f)\n", ours_seq.wall,
                peer_seq.wall, ours_seq.wall / peer_seq.wall);
    result("build_seq_x_hnswlib" + suffix, ours_seq.wall / peer_seq.wall);
  }

  // All-core builds, each measured with its resident growth.
  double before = rss_bytes();
  std::unique_ptr<bench_peers::Peer> peer;
  BuildTime peer_par = timed([&] {
    peer = bench_peers::build_hnswlib(d.base.data(), d.n, d.dim, kM, kEfConstruction, cores);
  });
  const double peer_bytes = (rss_bytes() - before) / static_cast<double>(d.n);
  before = rss_bytes();
  std::unique_ptr<HnswIndex> ours;
  BuildTime ours_par = timed([&] { ours = brivak_bulk(d, ids, 0); });
  const double ours_bytes = (rss_bytes() - before) / static_cast<double>(d.n);
  before = rss_bytes();
  // BRIVAK_BENCH_NO_FAISS=1 leaves FAISS out: its build is the slowest of the five, and the
  // result lines compare with hnswlib.
  const char* no_faiss = std::getenv("BRIVAK_BENCH_NO_FAISS");
  const bool with_faiss = no_faiss == nullptr || std::strcmp(no_faiss, "1") != 0;
  std::unique_ptr<bench_peers::Peer> faiss;
  BuildTime faiss_par = timed([&] {
    if (with_faiss) {
      faiss = bench_peers::build_faiss(d.base.data(), d.n, d.dim, kM, kEfConstruction, cores);
    }
  });
  const double faiss_bytes = (rss_bytes() - before) / static_cast<double>(d.n);
  std::unique_ptr<HnswIndex> ours16;
  std::unique_ptr<HnswIndex> oursb16;
  BuildTime f16_par = timed([&] { ours16 = brivak_bulk(d, ids, 1); });
  BuildTime bf16_par = timed([&] { oursb16 = brivak_bulk(d, ids, 2); });
  std::printf("build, %u threads (wall / process CPU): brivak %.2fs / %.2fs  hnswlib %.2fs / "
              "%.2fs  faiss %.2fs / %.2fs  (x hnswlib %.2f wall, %.2f CPU)\n",
              cores, ours_par.wall, ours_par.cpu, peer_par.wall, peer_par.cpu, faiss_par.wall,
              faiss_par.cpu, ours_par.wall / peer_par.wall, ours_par.cpu / peer_par.cpu);
  std::printf("build, %u threads, 16-bit forms: f16 %.2fs / %.2fs  bf16 %.2fs / %.2fs\n", cores,
              f16_par.wall, f16_par.cpu, bf16_par.wall, bf16_par.cpu);
  std::printf("bytes per vector: brivak %.0f  hnswlib %.0f  faiss %.0f  (x hnswlib %.2f)\n",
              ours_bytes, peer_bytes, faiss_bytes, ours_bytes / peer_bytes);
  result("build_x_hnswlib" + suffix, ours_par.wall / peer_par.wall);
  result("build_cpu_x_hnswlib" + suffix, ours_par.cpu / peer_par.cpu);
  result("build_f16_x_f32" + suffix, f16_par.cpu / ours_par.cpu);
  result("build_bf16_x_f32" + suffix, bf16_par.cpu / ours_par.cpu);
  result("bytes_per_vector_x_hnswlib" + suffix, ours_bytes / peer_bytes);

  auto peer_query = [](const bench_peers::Peer& p) {
    return [&p](const float* q, std::size_t, std::uint32_t* out) { p.query(q, kK, out); };
  };
  std::vector<Series> series;
  series.push_back({"hnswlib", [&](std::size_t ef) { peer->set_ef(ef); }, peer_query(*peer), {}});
  series.push_back({"brivak f32", nullptr, brivak_fn(*ours, d.dim), {}});
  if (with_faiss) {
    series.push_back({"faiss", [&](std::size_t ef) { faiss->set_ef(ef); }, peer_query(*faiss), {}});
  }
  const std::size_t f16_series = series.size();
  series.push_back({"brivak f16", nullptr, brivak_fn(*ours16, d.dim), {}});
  series.push_back({"brivak bf16", nullptr, brivak_fn(*oursb16, d.dim), {}});
  query_grid(d, series);
  print_grid(series);

  const std::size_t e64 = reported_ef_index();
  const Point& p64 = series[0].points[e64];
  const Point& o64 = series[1].points[e64];
  result("qps1_ef64_x_hnswlib" + suffix, o64.qps1 / p64.qps1);
  result("qps8_ef64_x_hnswlib" + suffix, o64.qps8 / p64.qps8);
  // Geometric mean over the ef grid of series a's rate against series b's: one ef point
  // alone moves with the machine's load.
  auto grid_geomean = [&](std::size_t a, std::size_t b, double Point::*rate) {
    double log_sum = 0;
    for (std::size_t e = 0; e < std::size(kEfs); ++e) {
      log_sum += std::log(series[a].points[e].*rate / (series[b].points[e].*rate));
    }
    return std::exp(log_sum / std::size(kEfs));
  };
  result("qps1_equal_ef_geomean_x_hnswlib" + suffix, grid_geomean(1, 0, &Point::qps1));
  result("qps8_equal_ef_geomean_x_hnswlib" + suffix, grid_geomean(1, 0, &Point::qps8));
  for (std::size_t s : {f16_series, f16_series + 1}) {
    const std::string form = s == f16_series ? "f16" : "bf16";
    const Point& h = series[s].points[e64];
    std::printf("%s at ef %zu: qps1 x f32 %.2f  qps8 x f32 %.2f  recall %+.4f; over the ef grid "
                "(geometric mean): qps1 x f32 %.2f  qps8 x f32 %.2f\n",
                form.c_str(), kEfReported, h.qps1 / o64.qps1, h.qps8 / o64.qps8,
                h.recall - o64.recall, grid_geomean(s, 1, &Point::qps1),
                grid_geomean(s, 1, &Point::qps8));
    result(form + "_qps1_x_f32" + suffix, h.qps1 / o64.qps1);
    result(form + "_qps8_x_f32" + suffix, h.qps8 / o64.qps8);
    result(form + "_qps1_geomean_x_f32" + suffix, grid_geomean(s, 1, &Point::qps1));
    result(form + "_qps8_geomean_x_f32" + suffix, grid_geomean(s, 1, &Point::qps8));
  }

  std::printf("at equal recall (queries per CPU second, ef log-interpolated):\n");
  std::vector<std::pair<std::string, double>> ratios;
  for (double target : kRecallPoints) {
    std::printf("  recall %.2f:", target);
    double peer1 = 0;
    double peer8 = 0;
    for (std::size_t s = 0; s < series.size(); ++s) {
      double ef = 0;
      const double q1 = at_recall(series[s].points, target, &Point::qps1, &ef);
      const double q8 = at_recall(series[s].points, target, &Point::qps8, &ef);
      std::printf("  %s ef %.0f qps1 %.0f qps8 %.0f", series[s].name.c_str(), ef, q1, q8);
      if (s == 0) {
        peer1 = q1;
        peer8 = q8;
      } else if (s == 1) {
        char name[64];
        std::snprintf(name, sizeof(name), "_r%.2f_x_hnswlib", target);
        ratios.emplace_back("qps1" + std::string(name) + suffix, q1 / peer1);
        ratios.emplace_back("qps8" + std::string(name) + suffix, q8 / peer8);
      }
    }
    std::printf("\n");
  }
  for (const auto& [name, x] : ratios) result(name, x);

  // The best recall any ef of the grid reaches: a graph that strands searches stops short
  // of 1 however wide the search.
  std::printf("recall ceiling (best recall@10 at ef up to %zu):", kEfs[std::size(kEfs) - 1]);
  std::vector<double> ceilings;
  for (const Series& s : series) {
    double best = 0;
    for (const Point& p : s.points) best = std::max(best, p.recall);
    std::printf("  %s %.4f", s.name.c_str(), best);
    ceilings.push_back(best);
  }
  std::printf("\n");
  result("recall_ceiling_hnswlib" + suffix, ceilings[0]);
  result("recall_ceiling" + suffix, ceilings[1]);
  for (std::size_t ef : {std::size_t{64}, std::size_t{256}}) {
    const std::size_t e = static_cast<std::size_t>(
        std::find(std::begin(kEfs), std::end(kEfs), ef) - std::begin(kEfs));
    result("recall_ef" + std::to_string(ef) + suffix, series[1].points[e].recall);
    result("recall_ef" + std::to_string(ef) + "_hnswlib" + suffix, series[0].points[e].recall);
  }
  self_search(d, series, suffix);
  series.clear();
  ours.reset();
  ours16.reset();
  oursb16.reset();
  peer.reset();
  faiss.reset();
  if (spread_builds > 0) recall_spread(d, ids, spread_builds);
}

// A digest of the graph (every node's level and lists, in dense-id order, and the entry
// point), FNV-1a over the 32-bit words: two builds of the code give equal digests exactly
// when they build the same graph (barring a collision).
std::uint64_t graph_digest(const HnswIndex& index) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint32_t w) {
    h ^= w;
    h *= 0x100000001b3ull;
  };
  const auto tables = index.read_tables();
  for (std::uint32_t d = 0; d < tables.dense_nodes().size(); ++d) {
    const brivak::index::HnswNode* node = tables.node(d);
    if (node == nullptr) continue;
    mix(d);
    mix(static_cast<std::uint32_t>(node->level));
    for (std::uint64_t l = 0; l <= node->level; ++l) {
      for (std::uint32_t u : node->layer(l).neighbors) mix(u);
      mix(0xffffffffu);
    }
  }
  mix(index.entry_point().dense);
  return h;
}

// Profiling mode: one seeded bulk build of `precision` on one thread (process CPU time
// printed; the same graph every run, so two builds of the code compare on equal graphs),
// then `rounds` single-thread passes over 200 queries at ef 64, the best pass in thread CPU
// time, and the graph's digest; for a profiler, or for before/after comparisons on a
// loaded machine (equal digests: the same graph).
int profile_queries(std::size_t n, std::size_t dim, std::uint8_t precision, std::size_t rounds) {
  const DataSet d = make_data(n, dim, 200, 42);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  std::unique_ptr<HnswIndex> index;
  const BuildTime build = timed([&] { index = brivak_bulk(d, ids, precision, 1, 1); });
  std::vector<std::uint32_t> found(d.nq * kK, 0xffffffffu);
  double best = 1e30;
  for (std::size_t r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    for (std::size_t q = 0; q < d.nq; ++q) {
      brivak_query(*index, d.queries.data() + q * d.dim, d.dim, kEfReported, &found[q * kK]);
    }
    best = std::min(best, thread_seconds() - start);
  }
  std::printf("profile %zu x %zu precision %u: build %.2fs wall %.2fs CPU; ef %zu recall@10 "
              "%.4f, %.0f queries per thread-CPU second; graph digest %016llx\n",
              n, dim, precision, build.wall, build.cpu, kEfReported, recall_of(d, found),
              static_cast<double>(d.nq) / best,
              static_cast<unsigned long long>(graph_digest(*index)));
  return 0;
}

// Variance study: where the recall spread of repeated builds comes from. Thread timing
// alone (one seed, all threads), the draws alone (one thread, a seed per build), and neither
// (one thread, one seed: the same graph every time).
int spread_study(std::size_t n, std::size_t builds) {
  const DataSet d = make_data(n, 128, 200, 42);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  auto unseeded = [](std::size_t) { return std::uint64_t{0}; };
  auto one_seed = [](std::size_t) { return std::uint64_t{1}; };
  auto seed_per_build = [](std::size_t b) { return std::uint64_t{b + 1}; };
  build_recalls(d, ids, builds, unseeded, 0, "all threads, unseeded");
  build_recalls(d, ids, builds, one_seed, 0, "all threads, seed 1 (thread timing alone)");
  build_recalls(d, ids, builds, seed_per_build, 1, "1 thread, seeds 1.. (draws alone)");
  build_recalls(d, ids, 2, one_seed, 1, "1 thread, seed 1 (nothing varies)");
  // Single inserts search with the full ef_construction; the bulk path with its floors.
  HnswIndexConfig config = brivak_config(0);
  config.seed = 1;
  HnswIndex seq(d.dim, config);
  for (std::size_t i = 0; i < d.n; ++i) {
    (void)seq.insert(ids[i], std::vector<float>(d.base.begin() + i * d.dim,
                                                d.base.begin() + (i + 1) * d.dim));
  }
  std::printf("recall@10 at ef %zu of single inserts, seed 1: %.4f\n", kEfReported,
              recall_at_ef64(d, seq));
  return 0;
}

// Build mode: the all-core (or `threads`-thread) build of one data set, hnswlib and ours
// alternating `rounds` times, wall and process CPU each, and the ratios of the sums; for
// quick before/after comparisons of the build alone. Ours stores `precision` (0 32-bit, 1
// float16, 2 bfloat16).
int build_study(const Mixture& mix, std::size_t n, std::size_t dim, int threads,
                std::size_t rounds, std::uint8_t precision) {
  const DataSet d = make_data(n, dim, 10, 44, mix);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  BuildTime peer_sum;
  BuildTime ours_sum;
  for (std::size_t r = 0; r < rounds; ++r) {
    const BuildTime peer = timed([&] {
      (void)bench_peers::build_hnswlib(d.base.data(), d.n, d.dim, kM, kEfConstruction,
                                       static_cast<unsigned>(threads));
    });
    const BuildTime ours = timed([&] { (void)brivak_bulk(d, ids, precision, 0, threads); });
    std::printf("build %s%zu x %zu, %d threads, precision %u: brivak %.2fs / %.2fs CPU  hnswlib "
                "%.2fs / %.2fs CPU\n",
                d.set.empty() ? "" : (d.set + " ").c_str(), n, dim, threads, precision, ours.wall,
                ours.cpu, peer.wall, peer.cpu);
    peer_sum.wall += peer.wall;
    peer_sum.cpu += peer.cpu;
    ours_sum.wall += ours.wall;
    ours_sum.cpu += ours.cpu;
  }
  const std::string suffix = suffix_of(d) + "_t" + std::to_string(threads) +
                             (precision == 0 ? "" : "_p" + std::to_string(precision));
  result("build_x_hnswlib" + suffix, ours_sum.wall / peer_sum.wall);
  result("build_cpu_x_hnswlib" + suffix, ours_sum.cpu / peer_sum.cpu);
  return 0;
}

// Layer facts of a built graph: each node's in-degree per layer, and whether a walk over
// layer-0 edges from the entry point reaches it.
struct GraphFacts {
  std::vector<std::vector<std::uint32_t>> in_degree;  // [layer][dense]
  std::vector<bool> reachable0;                       // [dense]
  std::size_t unreachable0 = 0;
  std::size_t no_in_edge0 = 0;
  std::size_t past_inline0 = 0;  // layer-0 lists longer than their inline slots
  std::size_t longest0 = 0;
};

GraphFacts graph_facts(const HnswIndex& index) {
  GraphFacts f;
  const auto tables = index.read_tables();
  const std::size_t n = tables.dense_nodes().size();
  f.in_degree.assign(brivak::index::kMaxLevel + 1, std::vector<std::uint32_t>(n, 0));
  for (std::uint32_t d = 0; d < n; ++d) {
    const brivak::index::HnswNode* node = tables.node(d);
    if (node == nullptr) continue;
    for (std::uint64_t l = 0; l <= node->level; ++l) {
      for (std::uint32_t u : node->layer(l).neighbors) {
        if (u < n && u != d) ++f.in_degree[l][u];
      }
    }
  }
  f.reachable0.assign(n, false);
  std::vector<std::uint32_t> stack{index.entry_point().dense};
  f.reachable0[stack.front()] = true;
  while (!stack.empty()) {
    const std::uint32_t d = stack.back();
    stack.pop_back();
    for (std::uint32_t u : tables.node(d)->layer(0).neighbors) {
      if (u < n && !f.reachable0[u] && tables.node(u) != nullptr) {
        f.reachable0[u] = true;
        stack.push_back(u);
      }
    }
  }
  for (std::uint32_t d = 0; d < n; ++d) {
    if (tables.node(d) == nullptr) continue;
    f.unreachable0 += !f.reachable0[d];
    f.no_in_edge0 += f.in_degree[0][d] == 0;
    const std::size_t size = tables.node(d)->layer(0).neighbors.size();
    f.past_inline0 += size > brivak::index::NeighborList::kInline;
    f.longest0 = std::max(f.longest0, size);
  }
  return f;
}

// The served search's first ten labels for every stored vector searched for itself at `ef`,
// on eight threads: the ids not found first.
std::vector<std::size_t> self_misses(const DataSet& d, const HnswIndex& index, std::size_t ef) {
  std::vector<std::vector<std::size_t>> per(kThreads);
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      std::uint32_t out[kK];
      for (std::size_t v = w; v < d.n; v += kThreads) {
        brivak_query(index, d.base.data() + v * d.dim, d.dim, ef, out);
        if (out[0] != v) per[w].push_back(v);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::size_t> all;
  for (const auto& p : per) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Where a missed node's edges lead, against its 200 true nearest stored vectors: how many of
// its layer-0 list and of its layer-0 in-edges come from there, and how many of an ef-64
// search's first ten for its vector do. A node linked into a neighbouring cluster shows none
// of its own neighbourhood in its list or in-edges while the search finds that neighbourhood.
void print_neighbourhood(const DataSet& d, const HnswIndex& index,
                         const brivak::index::TablesView& tables, std::size_t v,
                         std::uint32_t dense) {
  constexpr std::size_t kNear = 200;
  const float* own = d.base.data() + v * d.dim;
  std::vector<std::pair<float, std::size_t>> by_distance;
  by_distance.reserve(d.n);
  for (std::size_t u = 0; u < d.n; ++u) {
    if (u == v) continue;
    float dot = 0;
    for (std::size_t j = 0; j < d.dim; ++j) dot += own[j] * d.base[u * d.dim + j];
    by_distance.emplace_back(1.0f - dot, u);
  }
  std::partial_sort(by_distance.begin(), by_distance.begin() + kNear, by_distance.end());
  std::vector<bool> near(d.n, false);
  for (std::size_t r = 0; r < kNear; ++r) near[by_distance[r].second] = true;
  auto near_dense = [&](std::uint32_t u) {
    const std::optional<NodeId> id = index.dense_to_node_id(u);
    return id.has_value() && *id < d.n && near[static_cast<std::size_t>(*id)];
  };
  std::size_t out_near = 0;
  for (std::uint32_t u : tables.node(dense)->layer(0).neighbors) out_near += near_dense(u);
  std::size_t in_edges = 0;
  std::size_t in_near = 0;
  for (std::uint32_t w = 0; w < tables.dense_nodes().size(); ++w) {
    const brivak::index::HnswNode* x = tables.node(w);
    if (x == nullptr) continue;
    for (std::uint32_t u : x->layer(0).neighbors) {
      if (u != dense) continue;
      ++in_edges;
      in_near += near_dense(w);
    }
  }
  std::uint32_t found[kK];
  brivak_query(index, own, d.dim, 64, found);
  std::size_t found_near = 0;
  for (std::uint32_t f : found) found_near += f < d.n && near[f];
  std::printf("; of its %zu nearest: %zu in its list, %zu of %zu in-edges, %zu of an ef-64 search's "
              "first %zu",
              kNear, out_near, in_near, in_edges, found_near, kK);
}

// Reachability study: `builds` seeded bulk builds on `threads` threads; each prints the
// nodes with no layer-0 in-edge or out of reach of the entry point over layer 0, and every
// stored vector that a search for itself (all n of them) misses at ef 64 or 256, with its
// level, in-degree per layer, reachability, where it ranks at ef 64..1024, and whether a
// one-thread build of the same seed finds it.
int reach_study(const Mixture& mix, std::size_t n, std::size_t dim, int threads,
                std::size_t builds, std::uint64_t first_seed) {
  const DataSet d = make_data(n, dim, 10, 44, mix);
  std::vector<NodeId> ids(d.n);
  for (std::size_t i = 0; i < d.n; ++i) ids[i] = i;
  std::size_t total_missed = 0;
  for (std::size_t b = 0; b < builds; ++b) {
    const std::uint64_t seed = first_seed + b;
    const std::unique_ptr<HnswIndex> index = brivak_bulk(d, ids, 0, seed, threads);
    const GraphFacts f = graph_facts(*index);
    std::vector<std::size_t> missed = self_misses(d, *index, 64);
    const std::vector<std::size_t> missed256 = self_misses(d, *index, 256);
    std::printf("seed %llu, %d threads: %zu without a layer-0 in-edge, %zu unreachable on layer 0, "
                "%zu layer-0 lists past their inline slots (longest %zu); self-search misses: %zu "
                "at ef 64, %zu at ef 256\n",
                static_cast<unsigned long long>(seed), threads, f.no_in_edge0, f.unreachable0,
                f.past_inline0, f.longest0, missed.size(), missed256.size());
    std::fflush(stdout);
    total_missed += missed.size();
    if (missed.empty()) continue;
    std::unique_ptr<HnswIndex> one;
    for (std::size_t v : missed) {
      const std::uint32_t dense = *index->node_id_to_dense(v);
      const auto tables = index->read_tables();
      const brivak::index::HnswNode* node = tables.node(dense);
      std::printf("  id %zu dense %u level %llu in-degree", v, dense,
                  static_cast<unsigned long long>(node->level));
      for (std::uint64_t l = 0; l <= node->level; ++l) {
        std::printf(" L%llu:%u", static_cast<unsigned long long>(l), f.in_degree[l][dense]);
      }
      std::printf(" out-degree L0:%zu reachable %s; rank at ef", node->layer(0).neighbors.size(),
                  f.reachable0[dense] ? "yes" : "NO");
      for (std::size_t ef : {64, 256, 1024}) {
        std::uint32_t out[kK];
        brivak_query(*index, d.base.data() + v * d.dim, d.dim, ef, out);
        const std::size_t rank = static_cast<std::size_t>(std::find(out, out + kK, v) - out);
        std::printf(" %zu:%s", ef, rank < kK ? std::to_string(rank).c_str() : "-");
      }
      print_neighbourhood(d, *index, tables, v, dense);
      if (one == nullptr) one = brivak_bulk(d, ids, 0, seed, 1);
      std::uint32_t out[kK];
      brivak_query(*one, d.base.data() + v * d.dim, d.dim, 64, out);
      std::printf("; one-thread build of the seed: %s at ef 64\n",
                  out[0] == v ? "found first" : "missed too");
    }
  }
  result("reach_self_missed_ef64" + suffix_of(d) + "_t" + std::to_string(threads),
         static_cast<double>(total_missed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --spread N BUILDS: see spread_study.
  if (argc == 4 && std::strcmp(argv[1], "--spread") == 0) {
    return spread_study(std::clamp<std::size_t>(std::strtoull(argv[2], nullptr, 10), 1000, 1000000),
                        std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 2, 50));
  }
  // --profile N DIM PRECISION ROUNDS: see profile_queries.
  if (argc == 6 && std::strcmp(argv[1], "--profile") == 0) {
    return profile_queries(
        std::clamp<std::size_t>(std::strtoull(argv[2], nullptr, 10), 100, 1000000),
        std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 1, 4096),
        static_cast<std::uint8_t>(std::clamp<unsigned long long>(std::strtoull(argv[4], nullptr, 10), 0, 2)),
        std::clamp<std::size_t>(std::strtoull(argv[5], nullptr, 10), 1, 1000));
  }
  // --build broad|clustered|uniform N DIM THREADS ROUNDS [PRECISION]: see build_study;
  // PRECISION 0 (32-bit, the default), 1 (float16) or 2 (bfloat16) for ours.
  if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "--build") == 0) {
    return build_study(mixture_named(argv[2]),
                       std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 1000, 1000000),
                       std::clamp<std::size_t>(std::strtoull(argv[4], nullptr, 10), 1, 4096),
                       static_cast<int>(std::clamp<unsigned long long>(std::strtoull(argv[5], nullptr, 10), 1, 64)),
                       std::clamp<std::size_t>(std::strtoull(argv[6], nullptr, 10), 1, 20),
                       argc == 8 ? static_cast<std::uint8_t>(std::clamp<unsigned long long>(
                                       std::strtoull(argv[7], nullptr, 10), 0, 2))
                                 : std::uint8_t{0});
  }
  // --reach broad|clustered|uniform N DIM THREADS BUILDS FIRST_SEED: see reach_study.
  if (argc == 8 && std::strcmp(argv[1], "--reach") == 0) {
    return reach_study(mixture_named(argv[2]),
                       std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 1000, 1000000),
                       std::clamp<std::size_t>(std::strtoull(argv[4], nullptr, 10), 1, 4096),
                       static_cast<int>(std::clamp<unsigned long long>(std::strtoull(argv[5], nullptr, 10), 1, 64)),
                       std::clamp<std::size_t>(std::strtoull(argv[6], nullptr, 10), 1, 100),
                       std::max<std::uint64_t>(1, std::strtoull(argv[7], nullptr, 10)));
  }
  // --set broad|clustered|uniform N DIM QUERIES: the comparison on one data set alone, without the
  // sequential and repeated builds.
  if (argc == 6 && std::strcmp(argv[1], "--set") == 0) {
    const Mixture& mix = mixture_named(argv[2]);
    run(make_data(std::clamp<std::size_t>(std::strtoull(argv[3], nullptr, 10), 1000, 1000000),
                  std::clamp<std::size_t>(std::strtoull(argv[4], nullptr, 10), 1, 4096),
                  std::clamp<std::size_t>(std::strtoull(argv[5], nullptr, 10), 10, 10000), 44, mix),
        false, 0);
    return 0;
  }
  bool full = false;
  if (const char* env = std::getenv("BRIVAK_BENCH_FULL")) full = std::strcmp(env, "1") == 0;
  for (int i = 1; i < argc; ++i) full |= std::strcmp(argv[i], "--full") == 0;
  std::printf("bench_hnsw (%s; BRIVAK_BENCH_FULL=1 or --full for 100,000 x 128 and 50,000 x 768)\n",
              full ? "full sizes" : "small sizes");
  const std::size_t nq = full ? 1000 : 100;
  run(make_data(full ? 100000 : 5000, 128, nq, 42), true, full ? 10 : 3);
  run(make_data(full ? 100000 : 5000, 128, nq, 44, kClustered), false, 0);
  run(make_data(full ? 50000 : 2000, 768, nq, 43), full, 0);
  run(make_data(full ? 50000 : 2000, 768, nq, 45, kClustered), false, 0);
  return 0;
}
