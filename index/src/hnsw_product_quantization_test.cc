/*
 * Checks the codebook alone and inside an index. The codebook tests cover refused settings,
 * nearest-centroid encoding, and a distance recomputed by hand through the public accessors. The
 * index tests insert more vectors than the training threshold and read standard output to see
 * whether training ran.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_product_quantization.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

// One generator is passed through all n calls, so its state carries on from vector to vector
// instead of restarting at the seed.
std::vector<std::vector<float>> random_set(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(random_vector(rng, dim));
  return out;
}

TEST(HnswProductQuantization, TrainingRefusesSettingsThatCannotWork) {
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t dim;
    std::uint64_t segments;
    std::uint64_t bits;
    std::string message;
  };
  // Where a case breaks more than one limit, the expected message fixes which check comes first:
  // 10 bits is over the byte limit too, but 1024 clusters for 1000 points is what gets reported.
  const Case cases[] = {
      {"too few vectors", 999, 8, 8, 8, "Insufficient training vectors: 999 < 1000"},
      {"indivisible", 1000, 100, 8, 8, "Dimension 100 not divisible by segments 8"},
      {"too few points for the clusters", 1000, 8, 8, 10,
       "Not enough data points (1000) for 1024 clusters"},
      {"codes wider than a byte", 1000, 8, 8, 9, "Invalid codebook settings: 8 segments, 9 bits"},
      {"bits beyond a shift", 1000, 8, 8, 64, "Invalid codebook settings: 8 segments, 64 bits"},
      {"zero segments", 1000, 8, 0, 8, "Invalid codebook settings: 0 segments, 8 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ProductQuantizationCodebook::train(random_set(c.n, c.dim, 1), c.segments, c.bits);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The smallest accepted set, exactly 1000 vectors, with the widest accepted code, 8 bits or 256
  // clusters.
  EXPECT_TRUE(ProductQuantizationCodebook::train(random_set(1000, 4, 2), 1, 8).is_ok());
}

TEST(HnswProductQuantization, InitialCentroidsAndEncoding) {
  // Points that are already 256 tight clusters: k-means keeps the spread-out initial choice.
  const std::size_t n = 1000;
  std::vector<std::vector<float>> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({static_cast<float>(i), 0.0f});
  auto r = ProductQuantizationCodebook::train(points, 1, 8);
  ASSERT_TRUE(r.is_ok());
  const ProductQuantizationCodebook& book = r.value();
  EXPECT_EQ(book.segment_dim(), 2u);
  EXPECT_EQ(book.centroid_count(), 256u);
  // Encoding a training point picks a centroid no farther than any other.
  for (std::size_t i : {0u, 3u, 500u, 999u}) {
    const std::vector<std::uint8_t> code = book.encode(points[i]);
    ASSERT_EQ(code.size(), 1u);
    // All points, and hence all centroids, have 0 as second element, so comparing first elements
    // alone ranks the centroids as the full distance does.
    const float mine = std::fabs(book.centroid(0, code[0])[0] - points[i][0]);
    for (std::uint64_t c = 0; c < 256; ++c) {
      EXPECT_LE(mine, std::fabs(book.centroid(0, c)[0] - points[i][0]));
    }
  }
}

TEST(HnswProductQuantization, EuclideanDistanceOfAVectorToItselfIsItsQuantizationError) {
  auto set = random_set(1200, 8, 3);
  auto r = ProductQuantizationCodebook::train(set, 4, 4);
  ASSERT_TRUE(r.is_ok());
  const ProductQuantizationCodebook& book = r.value();
  const std::vector<float>& v = set[7];
  const std::vector<std::uint8_t> code = book.encode(v);
  // Sums are grouped as in `distance`, a partial sum per segment and then the total, because
  // another order could round differently and fail the exact comparison below.
  float expected = 0.0f;
  for (std::uint64_t s = 0; s < 4; ++s) {
    float part = 0.0f;
    for (std::uint64_t e = 0; e < 2; ++e) {
      const float d = v[s * 2 + e] - book.centroid(s, code[s])[e];
      part = part + d * d;
    }
    expected = expected + part;
  }
  EXPECT_EQ(book.distance(1, v, v), std::sqrt(expected));
  // Sixteen centroids per segment stand for 1200 points, so this vector is not expected to match
  // its centroids exactly.
  EXPECT_GT(book.distance(1, v, v), 0.0f);
}

TEST(HnswProductQuantization, InsertTrainsOnceTheThresholdIsReached) {
  HnswIndexConfig config = small_config(1);
  config.use_pq = true;
  config.pq_training_threshold = 1000;
  config.pq_segments = 2;
  config.pq_bits = 4;
  HnswIndex index(4, config);
  const auto set = random_set(1001, 4, 4);
  const QuantizedVector a = QuantizedVector::from_f32(set[0], 0);
  const QuantizedVector b = QuantizedVector::from_f32(set[1], 0);
  // Before training, the quantized distance falls back to the exact one.
  EXPECT_EQ(index.calculate_distance_pq(a, b), index.calculate_distance(a, b));
  testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < 1001; ++i) ASSERT_TRUE(index.insert(i, set[i]).is_ok());
  const std::string out = testing::internal::GetCapturedStdout();
  // 1001 inserts pass the threshold of 1000 by one, yet the output holds a single line, so the
  // extra insert did not train again.
  EXPECT_EQ(out, "PQ codebook trained: 2 segments, 4 bits, 1000 training vectors\n");
  EXPECT_TRUE(index.pq_trained());
  EXPECT_NE(index.calculate_distance_pq(a, b), index.calculate_distance(a, b));
  // Half-precision operands keep the exact distance.
  const QuantizedVector h = QuantizedVector::from_f32(set[1], 1);
  EXPECT_EQ(index.calculate_distance_pq(a, h), index.calculate_distance(a, h));
  auto hits = index.search(set[5], 1);
  ASSERT_TRUE(hits.is_ok());
  ASSERT_EQ(hits.value().size(), 1u);
}

TEST(HnswProductQuantization, HalfPrecisionIndexNeverTrains) {
  HnswIndexConfig config = small_config(1);
  config.use_pq = true;
  config.pq_training_threshold = 1000;
  config.precision = 1;
  HnswIndex index(4, config);
  const auto set = random_set(1010, 4, 5);
  testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < set.size(); ++i) ASSERT_TRUE(index.insert(i, set[i]).is_ok());
  // 1010 inserts pass the threshold of 1000, so the silence comes from the half precision and not
  // from too few vectors.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(index.pq_trained());
}

}  // namespace
}  // namespace brivak::index
