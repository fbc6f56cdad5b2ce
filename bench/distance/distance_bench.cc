// Nanoseconds per distance for dot product, squared Euclidean and cosine distance at the
// common embedding dimensions, for every processor level this machine has, for the index's
// own F32 distance path (calculate_distance), and for FAISS's fvec_inner_product and
// fvec_L2sqr on the same vectors in the same run. "vs FAISS" is FAISS's time divided by
// ours: 1.00x or more means as fast or faster.
//
// The vectors of one dimension fill about 1 MiB, so the loop measures arithmetic rather
// than memory. BRIVAK_BENCH_FULL=1 measures longer and repeats more.
#include <faiss/utils/distances.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/src/distance_kernel.h"
#include "index/src/simd_capability.h"
#include "index/src/vector_distance.h"

namespace {

using brivak::index::DistanceKernel;
using brivak::index::DistanceMetric;
using brivak::index::QuantizedVector;
using brivak::index::SimdCapability;

struct Settings {
  double min_seconds;  // per repetition
  int repetitions;     // best of
};

// Best-of-N nanoseconds per call of fn over all (query, vector) pairs.
template <typename Fn>
double measure(const Settings& s, std::size_t queries, std::size_t vectors, const Fn& fn) {
  volatile float sink = 0.0f;
  double best = 1e300;
  for (int r = 0; r < s.repetitions; ++r) {
    std::size_t calls = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    do {
      float acc = 0.0f;
      for (std::size_t q = 0; q < queries; ++q) {
        for (std::size_t v = 0; v < vectors; ++v) acc += fn(q, v);
      }
      sink = sink + acc;
      calls += queries * vectors;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < s.min_seconds);
    best = std::min(best, elapsed * 1e9 / static_cast<double>(calls));
  }
  return best;
}

const char* level_name(SimdCapability level) {
  switch (level) {
    case SimdCapability::kScalar: return "scalar";
    case SimdCapability::kSse41: return "sse4.1";
    case SimdCapability::kAvx2: return "avx2+fma";
    case SimdCapability::kAvx512: return "avx512f";
  }
  return "?";
}

struct Row {
  std::string metric;
  std::size_t dim;
  std::string kernel;
  double ns;
  double faiss_ns;
};

}  // namespace

int main() {
  const char* full_env = std::getenv("BRIVAK_BENCH_FULL");
  const bool full = full_env != nullptr && std::string(full_env) == "1";
  const Settings settings = full ? Settings{0.2, 7} : Settings{0.01, 3};
  const std::size_t kQueries = 4;
  const SimdCapability levels[] = {SimdCapability::kScalar, SimdCapability::kSse41,
                                   SimdCapability::kAvx2, SimdCapability::kAvx512};

  std::printf("bench_distance: processor level in force %s%s\n",
              level_name(brivak::index::simd_capability()),
              full ? " (full run)" : " (quick run; BRIVAK_BENCH_FULL=1 for a longer one)");
  std::vector<Row> rows;
  std::mt19937 rng(42);
  std::normal_distribution<float> gauss(0.0f, 1.0f);

  for (std::size_t dim : {128, 384, 768, 1536}) {
    const std::size_t count = std::max<std::size_t>(64, (1u << 20) / (dim * sizeof(float)));
    std::vector<std::vector<float>> base(count), query(kQueries);
    for (auto& v : base) {
      v.resize(dim);
      for (float& x : v) x = gauss(rng);
    }
    for (auto& v : query) {
      v.resize(dim);
      for (float& x : v) x = gauss(rng);
    }
    std::vector<QuantizedVector> qbase, qquery;
    for (const auto& v : base) qbase.push_back(QuantizedVector::from_f32(v, 0));
    for (const auto& v : query) qquery.push_back(QuantizedVector::from_f32(v, 0));

    const double faiss_dot = measure(settings, kQueries, count, [&](std::size_t q, std::size_t v) {
      return faiss::fvec_inner_product(query[q].data(), base[v].data(), dim);
    });
    const double faiss_l2 = measure(settings, kQueries, count, [&](std::size_t q, std::size_t v) {
      return faiss::fvec_L2sqr(query[q].data(), base[v].data(), dim);
    });
    // FAISS has no cosine distance: one inner product and two norms, like ours.
    const double faiss_cos = measure(settings, kQueries, count, [&](std::size_t q, std::size_t v) {
      const float* a = query[q].data();
      const float* b = base[v].data();
      float na = std::sqrt(faiss::fvec_norm_L2sqr(a, dim));
      float nb = std::sqrt(faiss::fvec_norm_L2sqr(b, dim));
      return 1.0f - faiss::fvec_inner_product(a, b, dim) / (na * nb);
    });

    for (SimdCapability level : levels) {
      if (!brivak::index::machine_supports(level)) continue;
      const DistanceKernel k(level);
      rows.push_back({"dot", dim, level_name(level),
                      measure(settings, kQueries, count,
                              [&](std::size_t q, std::size_t v) {
                                return k.dot_product(query[q], base[v]);
                              }),
                      faiss_dot});
      rows.push_back({"l2 squared", dim, level_name(level),
                      measure(settings, kQueries, count,
                              [&](std::size_t q, std::size_t v) {
                                return k.l2_squared(query[q], base[v]);
                              }),
                      faiss_l2});
      rows.push_back({"cosine", dim, level_name(level),
                      measure(settings, kQueries, count,
                              [&](std::size_t q, std::size_t v) {
                                return k.cosine_distance(query[q], base[v]);
                              }),
                      faiss_cos});
    }
    // The index's own path for F32 vectors (dimension kernels where they apply).
    const struct {
      const char* name;
      DistanceMetric metric;
      double faiss_ns;
    } index_metrics[] = {{"dot", DistanceMetric::kDotProduct, faiss_dot},
                         {"euclidean (root)", DistanceMetric::kEuclidean, faiss_l2},
                         {"cosine", DistanceMetric::kCosine, faiss_cos}};
    for (const auto& m : index_metrics) {
      rows.push_back({m.name, dim, "index path",
                      measure(settings, kQueries, count,
                              [&](std::size_t q, std::size_t v) {
                                return brivak::index::calculate_distance(
                                    m.metric, false, false, qquery[q], qbase[v]);
                              }),
                      m.faiss_ns});
    }
  }

  std::printf("%-18s %6s %-12s %12s %12s %10s\n", "metric", "dim", "kernel", "ns/distance",
              "FAISS ns", "vs FAISS");
  for (const Row& r : rows) {
    std::printf("%-18s %6zu %-12s %12.2f %12.2f %9.2fx\n", r.metric.c_str(), r.dim,
                r.kernel.c_str(), r.ns, r.faiss_ns, r.faiss_ns / r.ns);
  }

  // The fastest level kernel per metric and dimension against FAISS.
  std::printf("\nbest level per metric and dimension:\n");
  std::map<std::pair<std::string, std::size_t>, const Row*> best;
  for (const Row& r : rows) {
    if (r.kernel == "index path") continue;
    auto& slot = best[{r.metric, r.dim}];
    if (slot == nullptr || r.ns < slot->ns) slot = &r;
  }
  for (const auto& [key, r] : best) {
    std::printf("%-18s %6zu %-12s %12.2f %12.2f %9.2fx\n", r->metric.c_str(), r->dim,
                r->kernel.c_str(), r->ns, r->faiss_ns, r->faiss_ns / r->ns);
  }
  return 0;
}
