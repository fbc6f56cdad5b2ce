// Nanoseconds per distance for dot product, squared Euclidean and cosine distance at the
// common embedding dimensions, for every processor level this machine has, for the index's
// own F32 distance path (calculate_distance), and for FAISS's fvec_inner_product and
// fvec_L2sqr on the same vectors in the same run. "vs FAISS" is FAISS's time divided by
// ours: 1.00x or more means as fast or faster.
//
// A second table compares the mixed half-float dot products (a 32-bit query against stored
// float16 or bfloat16 vectors): the general kernel, the 128-element form, and the forms that
// take two vectors per call, in nanoseconds per distance and as a ratio to the general one,
// twice: with independent calls (throughput, where one distance's latency hides behind the
// next), and with each call's vectors chosen by the previous result (latency, as when a
// search's next step waits on the distances just computed).
//
// The vectors of one dimension fill about 1 MiB, so the loop measures arithmetic rather
// than memory. BRIVAK_BENCH_FULL=1 measures longer and repeats more.
#include <faiss/utils/distances.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/src/distance_kernel.h"
#include "index/src/half_float.h"
#include "index/src/internal/half_float_f16c.h"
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

// Best-of-N nanoseconds per distance when each call's first vector index depends on the
// previous call's result, so that calls cannot overlap; `fn(v)` computes `per_call`
// distances from vector v on and returns one of them. count is a multiple of per_call.
template <typename Fn>
double measure_dependent(const Settings& s, std::size_t count, std::size_t per_call,
                         const Fn& fn) {
  static volatile std::uint32_t zero = 0;
  const std::uint32_t mask = zero;  // 0, unknown to the compiler: a data dependency
  volatile float sink = 0.0f;
  double best = 1e300;
  for (int r = 0; r < s.repetitions; ++r) {
    std::size_t calls = 0;
    std::size_t v = 0;
    float last = 0.0f;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    do {
      for (std::size_t i = 0; i < count; i += per_call, ++calls) {
        last = fn(v);
        v = (v + per_call + (std::bit_cast<std::uint32_t>(last) & mask)) % count;
      }
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < s.min_seconds);
    sink = sink + last;
    best = std::min(best, elapsed * 1e9 / static_cast<double>(calls * per_call));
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

// One 16-bit format's mixed kernels; fixed_128 and pair_128 apply at 128 dimensions only.
struct HalfKernels {
  const char* format;
  std::uint16_t (*narrow)(float);
  float (*general)(const float*, const std::uint16_t*, std::size_t);
  float (*fixed_128)(const float*, const std::uint16_t*);
  void (*pair_128)(const float*, const std::uint16_t*, const std::uint16_t*, float*);
  void (*pair)(const float*, const std::uint16_t*, const std::uint16_t*, std::size_t, float*);
};

struct HalfRow {
  const char* format;
  std::size_t dim;
  const char* kernel;
  double ns, dependent_ns;  // per distance
  double general_ns, general_dependent_ns;
};

// The mixed kernels of one format at one dimension: each form's throughput and latency.
void measure_half(const Settings& s, const HalfKernels& k, std::size_t dim, std::size_t queries,
                  std::mt19937& rng, std::vector<HalfRow>& rows) {
  const std::size_t count =
      std::max<std::size_t>(64, (1u << 20) / (dim * sizeof(std::uint16_t))) & ~std::size_t{1};
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<float>> query(queries, std::vector<float>(dim));
  std::vector<std::vector<std::uint16_t>> base(count, std::vector<std::uint16_t>(dim));
  for (auto& v : query) {
    for (float& x : v) x = gauss(rng);
  }
  for (auto& v : base) {
    for (std::uint16_t& x : v) x = k.narrow(gauss(rng));
  }
  const float* q0 = query[0].data();
  // Each form's throughput and latency, one repetition at a time: the forms take turns, so
  // that a change of the machine's load touches them alike.
  struct Form {
    const char* kernel;
    std::function<std::pair<double, double>(const Settings&)> once;
  };
  std::vector<Form> forms;
  // fn(q, v) computes per_call distances from vector v on.
  auto add = [&](const char* kernel, std::size_t per_call, auto fn) {
    forms.push_back({kernel, [&, per_call, fn](const Settings& one) {
                       const double ns =
                           measure(one, queries, count / per_call,
                                   [&](std::size_t q, std::size_t v) {
                                     return fn(query[q].data(), v * per_call);
                                   }) /
                           static_cast<double>(per_call);
                       const double dependent = measure_dependent(
                           one, count, per_call, [&](std::size_t v) { return fn(q0, v); });
                       return std::pair(ns, dependent);
                     }});
  };
  add("general", 1,
      [&](const float* q, std::size_t v) { return k.general(q, base[v].data(), dim); });
  add("pair", 2, [&](const float* q, std::size_t v) {
    float out[2];
    k.pair(q, base[v].data(), base[v + 1].data(), dim, out);
    return out[0] + out[1];
  });
  if (dim == 128) {
    add("128", 1, [&](const float* q, std::size_t v) { return k.fixed_128(q, base[v].data()); });
    add("128 pair", 2, [&](const float* q, std::size_t v) {
      float out[2];
      k.pair_128(q, base[v].data(), base[v + 1].data(), out);
      return out[0] + out[1];
    });
  }
  std::vector<std::pair<double, double>> best(forms.size(), {1e300, 1e300});
  for (int r = 0; r < s.repetitions; ++r) {
    for (std::size_t f = 0; f < forms.size(); ++f) {
      const auto [ns, dependent] = forms[f].once(Settings{s.min_seconds, 1});
      best[f] = {std::min(best[f].first, ns), std::min(best[f].second, dependent)};
    }
  }
  for (std::size_t f = 0; f < forms.size(); ++f) {
    rows.push_back({k.format, dim, forms[f].kernel, best[f].first, best[f].second,
                    best[0].first, best[0].second});
  }
}

void print_half_table(const Settings& s, std::size_t queries) {
  namespace internal = brivak::index::internal;
  if (!brivak::index::detected_cpu_features().f16c_avx2_fma()) {
    std::printf("\nmixed half-float kernels: skipped, no F16C, AVX2 and FMA\n");
    return;
  }
  const HalfKernels kernels[] = {
      {"f16", brivak::index::f32_to_f16, internal::dot_product_f32_f16_avx2,
       internal::dot_product_f32_f16_avx2_128, internal::dot_product_f32_f16_avx2_128_pair,
       internal::dot_product_f32_f16_avx2_pair},
      {"bf16", brivak::index::f32_to_bf16, internal::dot_product_f32_bf16_avx2,
       internal::dot_product_f32_bf16_avx2_128, internal::dot_product_f32_bf16_avx2_128_pair,
       internal::dot_product_f32_bf16_avx2_pair},
  };
  std::mt19937 rng(43);
  std::vector<HalfRow> rows;
  for (std::size_t dim : {128, 768}) {
    for (const HalfKernels& k : kernels) measure_half(s, k, dim, queries, rng, rows);
  }
  std::printf("\nmixed half-float dot products (f32 query, 16-bit vectors):\n");
  std::printf("%-6s %6s %-10s %12s %11s %14s %11s\n", "format", "dim", "kernel",
              "ns/distance", "vs general", "dependent ns", "vs general");
  for (const HalfRow& r : rows) {
    std::printf("%-6s %6zu %-10s %12.2f %10.2fx %14.2f %10.2fx\n", r.format, r.dim, r.kernel,
                r.ns, r.general_ns / r.ns, r.dependent_ns, r.general_dependent_ns / r.dependent_ns);
  }
}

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
  print_half_table(settings, kQueries);
  return 0;
}
