/*
 * Holds best_similarities to a slow oracle. scan_everything scores each stored vector with
 * plain_dot, ranks with the lane's own better_similarity and cuts at the depth, and expect_same
 * then compares ids and score bits rank by rank. The tables and queries are picked to strain
 * pruning: near ties, exact ties, overflow, NaN, tiny products and rows the sketches cannot bound.
 * One test skips the table and checks the sketch margin directly, since the pruning rests on it.
 */
#include "memory/src/vector_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "memory/src/memory_scan.h"

namespace brivak::memory {
namespace {

// Sums in index order because float addition is not associative: another order could change the
// last bits, which expect_same compares. An empty query or a length mismatch scores 0, as in the
// lane.
float plain_dot(std::span<const float> q, std::span<const float> v) {
  if (q.empty() || v.size() != q.size()) return 0.0f;
  float s = 0.0f;
  for (size_t i = 0; i < q.size(); ++i) s += q[i] * v[i];
  return s;
}

// Every stored vector scored by the plain loop, best `depth` kept.
std::vector<Similarity> scan_everything(const EmbeddingTable& t, std::span<const float> q, size_t depth) {
  std::vector<Similarity> all;
  auto visit = [&](uint64_t id, std::span<const float> v) { all.push_back({id, plain_dot(q, v)}); };
  t.for_each(0, UINT64_MAX, visit);
  // Ids past the direct range are visited separately; without this the oracle would miss the row
  // stored at kDirectIds + 3.
  t.for_each_far(visit);
  std::sort(all.begin(), all.end(), better_similarity);
  if (all.size() > depth) all.resize(depth);
  return all;
}

// Scores are compared as bits, so 0.0 and -0.0 differ while a NaN matches the same NaN, which ==
// would refuse. The size check comes first because the loop indexes both lists by the length of
// `got`.
void expect_same(const std::vector<Similarity>& got, const std::vector<Similarity>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << ", rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << what << ", rank " << i;
  }
}

// Unit vectors around a few centres (noise `spread` per coordinate), as embeddings of
// related texts cluster.
std::vector<std::vector<float>> clustered(std::mt19937& rng, size_t count, size_t dim, size_t centres, float spread) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> c(centres, std::vector<float>(dim));
  for (auto& v : c) {
    for (float& x : v) x = normal(rng);
  }
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v = c[rng() % centres];
    double n = 0;
    for (float& x : v) {
      x += spread * normal(rng);
      n += static_cast<double>(x) * x;
    }
    // The squared length was summed in double before any element is divided, so each element is
    // scaled by the same norm.
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    out.push_back(std::move(v));
  }
  return out;
}

// The margin must cover the gap between exact and estimated dot product for each engine that can
// run here, because scan_slice drops vectors on the strength of it.
TEST(VectorLane, SketchBoundsHoldForEveryEngine) {
  std::vector<ApproximateDotFn> engines = {&approximate_dot_portable, &approximate_dot};
  // The wide engine is optional: a null pointer means there is none to test.
  if (approximate_dot_wide() != nullptr) engines.push_back(approximate_dot_wide());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  size_t checked = 0;
  for (size_t n : {1u, 5u, 16u, 17u, 40u, 100u, 384u}) {
    for (float magnitude : {1e-30f, 1e-3f, 1.0f, 1e6f}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<float> v(n), q(n);
        // About a quarter of the elements shrink by 1e-4. The one-byte codes share one scale per
        // vector, so small elements beside large ones lose the most precision.
        for (float& x : v) x = unit(rng) * magnitude * (rng() % 4 == 0 ? 1e-4f : 1.0f);
        for (float& x : q) x = unit(rng);
        std::vector<int8_t> codes(n);
        const EmbeddingTable::Sketch s = EmbeddingTable::sketch_of(v, codes.data());
        double qn = 0;
        for (float x : q) qn += static_cast<double>(x) * x;
        const double exact = plain_dot(q, v);
        for (ApproximateDotFn engine : engines) {
          const double estimate = s.scale * engine(q.data(), codes.data(), n);
          // The norm is rounded to the nearest float here, not upwards as norm_bound does, so the
          // margin has to hold with slightly less room than the lane gives it.
          EXPECT_LE(std::fabs(exact - estimate), static_cast<double>(s.margin(static_cast<float>(std::sqrt(qn)))))
              << "n " << n << ", magnitude " << magnitude;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 0u);
  std::vector<int8_t> codes(2);
  const float bad[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  // A NaN, or an element as large as 2e15, must give infinite slack, so that no finite bound is
  // claimed for such a row.
  EXPECT_TRUE(std::isinf(EmbeddingTable::sketch_of(bad, codes.data()).slack));
  const float huge[] = {1.0f, 2e15f};
  EXPECT_TRUE(std::isinf(EmbeddingTable::sketch_of(huge, codes.data()).slack));
}

TEST(VectorLane, AnswersExactlyAsScoringEveryVector) {
  std::mt19937 rng(17);
  struct Case {
    const char* name;
    size_t count, dim, centres;
    float spread;
    size_t depth;
  };
  // Tight clusters put many near-equal similarities around the cut; the large case spans
  // several parallel slices.
  const Case cases[] = {{"spread", 3000, 384, 40, 1.0f, 64},
                        {"tight clusters", 3000, 384, 5, 0.02f, 64},
                        {"short vectors", 40000, 8, 10, 0.3f, 64},
                        {"depth one", 2000, 32, 3, 0.5f, 1},
                        {"depth over count", 50, 16, 2, 0.5f, 64}};
  for (const Case& c : cases) {
    EmbeddingTable t;
    const auto vectors = clustered(rng, c.count, c.dim, c.centres, c.spread);
    // Ids start at 1. The 40000 short vectors reach id 40000, which takes at least three slices of
    // 16384 ids.
    for (size_t i = 0; i < vectors.size(); ++i) t.put(i + 1, vectors[i]);
    auto queries = clustered(rng, 4, c.dim, c.centres, c.spread);
    queries.push_back(vectors[c.count / 2]);        // a stored vector itself
    // With each score equal, the ids alone decide the cut, so a vector whose upper bound just
    // equals the floor must survive pruning.
    queries.push_back(std::vector<float>(c.dim));    // all zeros: every score ties at 0
    for (size_t k = 0; k < queries.size(); ++k) {
      expect_same(best_similarities(t, queries[k], c.depth), scan_everything(t, queries[k], c.depth),
                  std::string(c.name) + ", query " + std::to_string(k));
    }
  }
}

TEST(VectorLane, OddRowsAndQueriesAreScoredAsThePlainLoopScoresThem) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  EmbeddingTable t;
  std::mt19937 rng(23);
  const auto vectors = clustered(rng, 500, 6, 2, 0.1f);
  for (size_t i = 0; i < vectors.size(); ++i) t.put(i + 1, vectors[i]);
  // Identical vectors tie (ascending ids win); other lengths and empty rows score 0;
  // rows with NaN, infinity, huge or subnormal elements are outside the sketch's bound.
  const std::vector<std::vector<float>> odd = {vectors[0], vectors[0], {},   {1.0f, 2.0f},
                                               {kNan, 0, 0, 0, 0, 0},  {kInf, 0, 0, 0, 0, 0},
                                               {3e15f, 1, 1, 1, 1, 1}, {tiny, tiny, -tiny, tiny, tiny, tiny},
                                               {-2e20f, 0, 0, 0, 0, 1}};
  for (size_t i = 0; i < odd.size(); ++i) t.put(1000 + i, odd[i]);
  // The same vector now sits under ids 1, 1000, 1001 and this far id, so a tie spans the direct
  // and the far scan.
  t.put(EmbeddingTable::kDirectIds + 3, vectors[0]);
  // Id 7 now equals id 10, which holds vectors[9], and must rank ahead of it.
  t.put(7, vectors[9]);  // replaced: only the newer vector counts
  const std::vector<std::vector<float>> queries = {vectors[0], {1, 1, 1, 1, 1, 1}, {kNan, 1, 1, 1, 1, 1},
                                                   {kInf, 1, 0, 0, 0, 0}, {2e15f, 1, 0, 0, 0, 0}, {},
                                                   // estimates overflow to -inf or +inf
                                                   {-3e38f, 0, 0, 0, 0, 0}, {-kInf, 0, 0, 0, 0, 0},
                                                   {3e38f, -3e38f, 0, 0, 0, 0}};
  for (size_t k = 0; k < queries.size(); ++k) {
    for (size_t depth : {1u, 10u, 64u}) {
      expect_same(best_similarities(t, queries[k], depth), scan_everything(t, queries[k], depth),
                  "query " + std::to_string(k) + ", depth " + std::to_string(depth));
    }
  }
  // One-element rows whose estimates overflow while the exact scores stay finite.
  EmbeddingTable single;
  const std::vector<std::vector<float>> one = {{0.5f}, {-0.25f}, {0.0f}, {1.0f}};
  for (size_t i = 0; i < one.size(); ++i) single.put(i + 1, one[i]);
  // With -infinity the four scores are -inf, +inf, NaN and -inf. Id 2 leads, and ids 1, 3 and 4
  // follow by id, since NaN ranks as -infinity.
  for (float x : {-3e38f, 3e38f, 1e37f, -kInf}) {
    const std::vector<float> q = {x};
    for (size_t depth : {1u, 2u, 4u}) {
      expect_same(best_similarities(single, q, depth), scan_everything(single, q, depth),
                  "one element " + std::to_string(x) + ", depth " + std::to_string(depth));
    }
  }
}

TEST(VectorLane, TinyVectorsThatTieAnswerAsScoringEveryVector) {
  // Products near and below the smallest normal float: the bound's relative part
  // vanishes and only its absolute part keeps exact ties from being pruned.
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Rows of 1e-20 against queries of 1e-25 give products near 1e-45, about the smallest subnormal
  // float.
  for (float row_scale : {1e-18f, 1e-20f}) {
    EmbeddingTable t;
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < 40; ++i) {
      std::vector<float> v(8);
      for (float& x : v) x = unit(rng) * row_scale;
      rows.push_back(v);
      // Row 0 gets ids 1, 101, 201, 301 and 401; with 40 rows the ranges do not overlap. Depths 3
      // and 7 then cut through a group of five equal scores.
      for (uint64_t copy = 0; copy < 5; ++copy) t.put(i + 1 + 100 * copy, v);  // exact ties
    }
    std::vector<std::vector<float>> queries = {rows[3]};
    for (float q_scale : {1e-20f, 1e-22f, 1e-25f}) {
      std::vector<float> q(8);
      for (float& x : q) x = unit(rng) * q_scale;
      queries.push_back(q);
    }
    for (size_t k = 0; k < queries.size(); ++k) {
      for (size_t depth : {1u, 3u, 7u, 64u}) {
        expect_same(best_similarities(t, queries[k], depth), scan_everything(t, queries[k], depth),
                    "rows " + std::to_string(row_scale) + ", query " + std::to_string(k) + ", depth " +
                        std::to_string(depth));
      }
    }
  }
}

}  // namespace
}  // namespace brivak::memory
