/*
 * Checks the hash embedding, the error texts and the start-up choice of embedder. The embedding
 * tests build a provider, call it directly and compare against pinned floats, norms or messages.
 * The last test captures standard output around each call, because the log line is the only
 * visible difference between one setting and another.
 */
#include "query/src/text/embedding_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/src/logger.h"

namespace brivak::query {
namespace {

// Sums in double, unlike normalize(), so that rounding in the check itself adds next to nothing to
// the error being measured.
float norm_of(const Embedding& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum));
}

TEST(MockEmbeddingProvider, KnownVectorIsUnitLengthAndStable) {
  MockEmbeddingProvider p;
  EXPECT_EQ(p.model_name(), "mock");
  EXPECT_EQ(p.dimension(), 384u);
  EXPECT_EQ(p.max_length(), 512u);
  auto v = p.embed("hello");
  ASSERT_TRUE(v.is_ok());
  ASSERT_EQ(v->size(), 384u);
  // Exact float equality is intended. These values pin the hash input, the mapping to [-1, 1] and
  // the order of summation in normalize(), so a change to one of them that alters the rounding can
  // fail here.
  EXPECT_EQ((*v)[0], -0.039453447f);
  EXPECT_EQ((*v)[1], 0.030852241f);
  EXPECT_EQ((*v)[2], -0.0033799252f);
  EXPECT_EQ((*v)[3], -0.053294756f);
  auto again = p.embed("hello");
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(*again, *v);
}

TEST(MockEmbeddingProvider, EveryVectorHas384ElementsAndNormOne) {
  MockEmbeddingProvider p;
  // The inputs cover no bytes, one byte, multi-byte characters and exactly the 512-byte maximum.
  for (std::string text : {std::string(), std::string("a"), std::string("na\u00efve \U0001F600"),
                           std::string(512, 'x')}) {
    SCOPED_TRACE(text.size());
    auto v = p.embed(text);
    ASSERT_TRUE(v.is_ok());
    ASSERT_EQ(v->size(), 384u);
    EXPECT_NEAR(norm_of(*v), 1.0f, 1e-6f);
  }
  // The empty text hashes 0xFF and the index: not a zero vector.
  auto empty = p.embed("");
  EXPECT_NE((*empty)[0], 0.0f);
  EXPECT_NE(*empty, *p.embed("a"));
}

TEST(MockEmbeddingProvider, LengthLimitCountsBytes) {
  MockEmbeddingProvider p;
  // 512 bytes pass and 513 fail, which fixes the limit as inclusive.
  EXPECT_TRUE(p.embed(std::string(512, 'a')).is_ok());
  auto too_long = p.embed(std::string(513, 'a'));
  ASSERT_TRUE(too_long.is_err());
  EXPECT_EQ(too_long.error().message(), "Text too long: 513 > 512 max");
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\u20ac";  // 600 bytes, 200 characters
  auto wide = p.embed(euros);
  ASSERT_TRUE(wide.is_err());
  EXPECT_EQ(wide.error().message(), "Text too long: 600 > 512 max");
}

TEST(MockEmbeddingProvider, BatchFailsWholeOnTheFirstError) {
  MockEmbeddingProvider p;
  auto ok = p.embed_batch({"one", "two"});
  ASSERT_TRUE(ok.is_ok());
  ASSERT_EQ(ok->size(), 2u);
  // A batch element must equal the single embedding of the same text, which also shows that the
  // order is kept.
  EXPECT_EQ((*ok)[1], *p.embed("two"));
  // The failing text sits in the middle, so a valid vector already exists when the error replaces
  // the whole list.
  auto bad = p.embed_batch({"fine", std::string(513, 'z'), "never reached"});
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().message(), "Text too long: 513 > 512 max");
  // An empty batch is a success with an empty list, not an error.
  auto none = p.embed_batch({});
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->empty());
}

TEST(MockEmbeddingProvider, NonDeterministicSettingGivesZeros) {
  MockEmbeddingSettings s;
  s.deterministic = false;
  MockEmbeddingProvider p(s);
  auto v = p.embed("hello");
  ASSERT_TRUE(v.is_ok());
  // The elements start at 0 and no hash overwrites them. The norm is then 0, below the 1e-10
  // threshold, so no division by zero takes place.
  EXPECT_EQ(*v, Embedding(384, 0.0f));  // normalising a zero vector changes nothing
}

TEST(EmbeddingProvider, NormalizeLeavesZeroNaNAndEmptyVectorsAlone) {
  MockEmbeddingProvider p;
  Embedding empty;
  p.normalize(empty);
  EXPECT_TRUE(empty.empty());
  Embedding zero(4, 0.0f);
  p.normalize(zero);
  EXPECT_EQ(zero, Embedding(4, 0.0f));
  // One NaN makes the sum and the norm NaN, and `norm > 1e-10f` is false for NaN. Only element 0
  // is compared, because NaN is unequal even to itself.
  Embedding nan{1.0f, std::nanf("")};
  p.normalize(nan);
  EXPECT_EQ(nan[0], 1.0f);
  // 9 + 16 = 25 has the exact root 5, so 3/5 and 4/5 round to the same floats as the literals and
  // exact comparison works.
  Embedding v{3.0f, 4.0f};
  p.normalize(v);
  EXPECT_EQ(v, (Embedding{0.6f, 0.8f}));
}

TEST(EmbeddingError, Texts) {
  using K = EmbeddingError::Kind;
  EXPECT_EQ((EmbeddingError{K::kModelNotAvailable, "m1"}).message(), "Embedding model not available: m1");
  // The expected size goes in `first` and the actual one in `second`; swapping them would still
  // compile but reverse the message.
  EXPECT_EQ((EmbeddingError{K::kDimensionMismatch, "", 384, 3}).message(), "Dimension mismatch: expected 384, got 3");
  EXPECT_EQ((EmbeddingError{K::kProviderFailed, "x"}).message(), "Provider error: x");
  EXPECT_EQ((EmbeddingError{K::kCacheFailed, "y"}).message(), "Cache error: y");
}

TEST(EmbedderFromSpec, LogsOneLineAndAlwaysGivesTheMock) {
  struct Case {
    const char* raw;
    const char* line;
  };
  // Each `line` is searched for as a substring, so some cases give only the telling part. The
  // prefix match is case-sensitive and needs the colon: "FASTEMBED:m1" and "fastembed" both take
  // the INFO path.
  const Case cases[] = {
      {nullptr, " INFO brivak_query::embedding_provider: memory embedder: mock (384-d) [BRIVAK_EMBEDDER=\"\"]"},
      {"  fastembed:m1  ",
       " WARN brivak_query::embedding_provider: BRIVAK_EMBEDDER=fastembed:m1 but this binary was built without "
       "the `fastembed` feature; using mock embedder"},
      {"fastembed:", " WARN brivak_query::embedding_provider: BRIVAK_EMBEDDER=fastembed: but this binary"},
      {"FASTEMBED:m1", " INFO brivak_query::embedding_provider: memory embedder: mock (384-d) "
                       "[BRIVAK_EMBEDDER=\"FASTEMBED:m1\"]"},
      {"fastembed", "[BRIVAK_EMBEDDER=\"fastembed\"]"},
      {"\xff\xfe", "[BRIVAK_EMBEDDER=\"\"]"},
      {"a\"b\tc", "[BRIVAK_EMBEDDER=\"a\\\"b\\tc\"]"},
  };
  LoggingSettings plain;
  // Colours are off so that the level and the target appear as the plain text the cases expect.
  plain.colours = false;
  apply_log_settings(plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw == nullptr ? "(unset)" : c.raw);
    testing::internal::CaptureStdout();
    auto p = embedder_from_spec(c.raw);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->model_name(), "mock");
    EXPECT_EQ(p->dimension(), 384u);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // Exactly one newline means that one call logs one line, not both the WARN and the INFO.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

}  // namespace
}  // namespace brivak::query
