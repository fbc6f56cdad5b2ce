/*
 * Pins the values cosine_similarity returns, with a table of ordinary and degenerate inputs and
 * with one input where the order and width of the summation show in the result.
 */
#include "grpc/src/collection_server_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

TEST(CosineSimilarity, ZeroForEmptyMismatchedOrZeroVectorsAndExactOtherwise) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<float> query;
    std::vector<float> stored;
    float expected;  // NaN: expect NaN
  };
  // In the general case the dot product is 3*4 + 4*3 = 24 and both lengths are 5. The infinite
  // case ends as infinity divided by infinity, which is NaN.
  const std::vector<Case> cases = {
      {"same direction", {1, 0}, {1, 0}, 1.0f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"opposite", {1, 0}, {-1, 0}, -1.0f},
      {"scaled", {3, 4}, {6, 8}, 1.0f},
      {"general", {3, 4}, {4, 3}, 24.0f / (5.0f * 5.0f)},
      {"empty query", {}, {1, 2}, 0.0f},
      {"both empty", {}, {}, 0.0f},
      {"length differs", {1, 2, 3}, {1, 2}, 0.0f},
      {"zero query", {0, 0}, {1, 1}, 0.0f},
      {"zero stored", {1, 1}, {0, 0}, 0.0f},
      {"nan in query", {nan, 1}, {1, 1}, nan},
      {"infinite stored", {1, 1}, {INFINITY, 1}, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float got = cosine_similarity(c.query, c.stored);
    // NaN compares unequal even to itself, so EXPECT_EQ could not accept it.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(CosineSimilarity, SumsInPositionOrderInSinglePrecision) {
  // 1e8 + 1 - 1e8 is 0 in float arithmetic taken left to right; a reordered or widened sum
  // would give a different dot product.
  const std::vector<float> q = {1e8f, 1.0f, -1e8f};
  // Against ones the dot product is the plain sum of q: 1e8f + 1 rounds back to 1e8f, because
  // neighbouring floats there are 8 apart.
  const std::vector<float> e = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(cosine_similarity(q, e), 0.0f);
}

}  // namespace
}  // namespace brivak::grpc
