/*
 * Runs MemoryBackend against a MemoryStore with a mock embedding provider, and checks
 * format_compiled against exact strings. Each fixture test gets a fresh store, so ids run 1, 2, 3
 * in write order and many expected ids rest on that. The search tests write episodes, compile a
 * query and read facts, exact_tokens and truncated to see what each stage kept or dropped. The
 * FormatCompiled tests fill a CompiledContext by hand and need no store.
 */
#include "memory/src/memory_backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <random>

#include "query/src/text/exact_token_counter.h"
#include "query/src/text/trigram_index.h"

namespace brivak::memory {
namespace {

constexpr LaneConfig kAllLanes{1.0f, 1.0f, 1.0f, true, true, true};
// With this lane alone every hit scores the weight 1.0, so hits tie and the expected order is that
// of ascending ids.
constexpr LaneConfig kTrigramOnly{0.0f, 1.0f, 0.0f, false, true, false};

// All episodes of a test share one recent date, so recency is equal and the ranking is
// the retrieval order.
uint64_t recent_ms() { return static_cast<uint64_t>(wall_clock_seconds() * 1000.0); }

class MemoryBackendTest : public ::testing::Test {
 protected:
  MemoryBackendTest()
      : store_(std::make_shared<MemoryStore>(std::make_shared<query::MockEmbeddingProvider>())),
        backend_(store_),
        date_(recent_ms()) {}

  uint64_t write(const std::string& text, const std::string& ns = "ns") {
    return backend_.write_episode(ns, text, date_, std::nullopt).episode_id;
  }

  // A one-word text of exactly `tokens` tokens that holds the trigram "qqq".
  static std::string text_of(size_t tokens) { return "qqq" + std::string(tokens - 3, 'k'); }

  // Declared before backend_ because members are initialised in this order and backend_ is built
  // from store_.
  std::shared_ptr<MemoryStore> store_;
  MemoryBackend backend_;
  uint64_t date_;
};

void expect_empty(const CompiledContext& cc, uint64_t budget) {
  EXPECT_EQ(cc.body, "");
  EXPECT_TRUE(cc.facts.empty());
  EXPECT_EQ(cc.exact_tokens, 0u);
  EXPECT_EQ(cc.budget, budget);
  EXPECT_FALSE(cc.truncated);
}

TEST_F(MemoryBackendTest, BudgetZeroLanesOffAndUnknownNamespaceGiveTheEmptyContext) {
  write("alpha beta gamma");
  expect_empty(backend_.search_and_compile("ns", "alpha", 0, kAllLanes, kFactMarkdown), 0);
  expect_empty(backend_.search_and_compile("ns", "alpha", 100, LaneConfig{1, 1, 1, false, false, false}, 0), 100);
  expect_empty(backend_.search_and_compile("elsewhere", "alpha", 100, kAllLanes, kFactMarkdown), 100);
}

TEST_F(MemoryBackendTest, TokenCountsOfTheTestTexts) {
  // The budget sums below rest on these counts: a text of n characters has n tokens. text_of needs
  // at least 3, since tokens - 3 is unsigned.
  for (size_t n : {20, 30, 50}) EXPECT_EQ(query::count_tokens_exact(text_of(n)), n);
}

TEST_F(MemoryBackendTest, SelectionSkipsWhatDoesNotFitAndAssemblyCutsIt) {
  const uint64_t a = write(text_of(30));
  write(text_of(50));
  const uint64_t c = write(text_of(20));
  // After the 30-token episode, 30 of the 60 tokens are left: the 50-token one does not fit, the
  // later 20-token one does.
  const CompiledContext cc = backend_.search_and_compile("ns", "qqq", 60, kTrigramOnly, kFactPlain);
  ASSERT_EQ(cc.facts.size(), 2u);
  EXPECT_EQ(cc.facts[0].episode_id, a);
  EXPECT_EQ(cc.facts[1].episode_id, c);
  EXPECT_EQ(cc.exact_tokens, 50u);
  EXPECT_EQ(cc.budget, 60u);
  // Two of the three episodes are included, so a true flag means that the 50-token one was also
  // selected and then dropped at assembly.
  EXPECT_TRUE(cc.truncated);
  EXPECT_EQ(cc.body, text_of(30) + "\n" + text_of(20));
}

TEST_F(MemoryBackendTest, ThreeFittingCandidatesStopWhenTheBudgetIsReached) {
  // The suffixes ax, bx and cx make each text a different single word, so the similarity of two
  // texts is 0 and redundancy cannot change the order.
  for (int i = 0; i < 3; ++i) write(text_of(30) + std::string(1, static_cast<char>('a' + i)) + "x");
  // Equal token counts, no shared words.
  const size_t t = query::count_tokens_exact(text_of(30) + "ax");
  // Two texts fill the budget exactly, so selection ends before it takes the third; truncated
  // stays false since both selected facts are included.
  const CompiledContext cc = backend_.search_and_compile("ns", "qqq", 2 * t, kTrigramOnly, kFactPlain);
  EXPECT_EQ(cc.facts.size(), 2u);
  EXPECT_EQ(cc.exact_tokens, 2 * t);
  EXPECT_FALSE(cc.truncated);
}

TEST_F(MemoryBackendTest, OneCandidateOverTheBudgetIsSelectedThenLeftOut) {
  write(text_of(50));
  const CompiledContext cc = backend_.search_and_compile("ns", "qqq", 40, kTrigramOnly, kFactMarkdown);
  EXPECT_TRUE(cc.facts.empty());
  EXPECT_EQ(cc.exact_tokens, 0u);
  // Tells this case from a query that matched nothing, which also has no facts but leaves
  // truncated false.
  EXPECT_TRUE(cc.truncated);
  EXPECT_EQ(cc.body, "");
}

TEST_F(MemoryBackendTest, TheTwinLosesToAnUnrelatedThird) {
  const uint64_t first = write("qqq alpha beta");
  const uint64_t twin = write("qqq alpha beta");
  const uint64_t third = write("qqq gamma delta");
  // Once first is taken, the twin has the same word set, similarity 3/3 = 1, while third shares
  // only qqq, 1 of 5 distinct words = 0.2. The lower redundancy puts third ahead although its id
  // is higher; the large budget still admits all three.
  const CompiledContext cc = backend_.search_and_compile("ns", "qqq", 1000, kTrigramOnly, kFactCompact);
  ASSERT_EQ(cc.facts.size(), 3u);
  EXPECT_EQ(cc.facts[0].episode_id, first);
  EXPECT_EQ(cc.facts[1].episode_id, third);
  EXPECT_EQ(cc.facts[2].episode_id, twin);
  EXPECT_FALSE(cc.truncated);
}

TEST_F(MemoryBackendTest, Bm25LaneFindsEveryMatchingEpisode) {
  write("the deploy failed on monday");
  write("deploy again after the fix");
  write("a deploy is scheduled");
  write("nothing related here");
  const LaneConfig bm25{1.0f, 0.0f, 0.0f, true, false, false};
  const CompiledContext cc = backend_.search_and_compile("ns", "deploy", 10000, bm25, kFactMarkdown);
  EXPECT_EQ(cc.facts.size(), 3u);
  EXPECT_FALSE(cc.truncated);
  for (const ContextFact& f : cc.facts) {
    EXPECT_GT(f.trust_hint, 0.0f);
    EXPECT_EQ(f.t_valid_from, date_);
    EXPECT_FALSE(f.t_valid_to.has_value());
    // The count covers the fact's text alone, without the Markdown heading that the body adds.
    EXPECT_EQ(f.tokens, query::count_tokens_exact(f.text));
  }
}

TEST_F(MemoryBackendTest, AMissingQueryTrigramSilencesTheTrigramLane) {
  write("abcdef");
  write("abcxyz");
  EXPECT_EQ(backend_.search_and_compile("ns", "abc", 100, kTrigramOnly, 0).facts.size(), 2u);
  // The trigram abc is known but bcq occurs nowhere, so the query finds nothing rather than the
  // two episodes with abc.
  EXPECT_TRUE(backend_.search_and_compile("ns", "abcq", 100, kTrigramOnly, 0).facts.empty());
  EXPECT_EQ(backend_.search_and_compile("ns", "BCD", 100, kTrigramOnly, 0).facts.size(), 1u);
  // Two characters form no trigram, and a query without trigrams matches nothing, not everything.
  EXPECT_TRUE(backend_.search_and_compile("ns", "ab", 100, kTrigramOnly, 0).facts.empty());
}

TEST_F(MemoryBackendTest, TrigramLaneGivesTheFirst64IdsOfTheIntersection) {
  for (int i = 1; i <= 300; ++i) write(i % 3 == 0 ? "xyzw " + std::to_string(i) : "xyz only " + std::to_string(i));
  std::vector<uint64_t> want;
  for (uint64_t id = 3; want.size() < 64; id += 3) want.push_back(id);
  EXPECT_EQ(backend_.trigram_lane("ns", "XYZW"), want);
  EXPECT_EQ(backend_.trigram_lane("ns", "xyz").size(), 64u);
  EXPECT_EQ(backend_.trigram_lane("ns", "xyz")[63], 64u);
  // The trigrams "zw ", "w 2" and " 29" must all occur. Episode 129 lacks the last two, and of 290
  // to 299 only the multiples of 3 were written with xyzw.
  EXPECT_EQ(backend_.trigram_lane("ns", "zw 29"), (std::vector<uint64_t>{291, 294, 297}));
  EXPECT_TRUE(backend_.trigram_lane("ns", "xyzq").empty());
  EXPECT_TRUE(backend_.trigram_lane("missing", "xyz").empty());
}

// Texts over a four-letter alphabet share many trigrams, so posting lists are long and
// intersections of every size occur; the lane must give exactly the first 64 ids holding
// every trigram of the query.
TEST_F(MemoryBackendTest, TrigramLaneMatchesAPlainIntersection) {
  std::mt19937 rng(29);
  auto text = [&](size_t length) {
    std::string t;
    for (size_t i = 0; i < length; ++i) t.push_back("abcd "[rng() % 5]);
    return t;
  };
  std::vector<std::vector<query::Trigram>> sets;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = text(4 + rng() % 30);
    write(t);
    std::vector<query::Trigram> set = query::trigrams_of(t);
    std::sort(set.begin(), set.end());
    // std::includes below needs sorted input and counts repeats: a query holding a trigram twice
    // would demand two in the text. Without duplicates it is a plain subset test.
    set.erase(std::unique(set.begin(), set.end()), set.end());
    sets.push_back(std::move(set));
  }
  size_t hits = 0;
  for (int k = 0; k < 300; ++k) {
    const std::string q = text(3 + rng() % 6);
    std::vector<query::Trigram> wanted = query::trigrams_of(q);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<uint64_t> want;
    // An empty wanted is included in every set, so it is shut out here to agree with the lane,
    // which gives nothing for a query without trigrams. Reading sets in write order gives
    // ascending ids, and the size check cuts them at the lane's 64.
    for (size_t i = 0; i < sets.size() && want.size() < MemoryBackend::kLaneDepth && !wanted.empty(); ++i) {
      if (std::includes(sets[i].begin(), sets[i].end(), wanted.begin(), wanted.end())) want.push_back(i + 1);
    }
    EXPECT_EQ(backend_.trigram_lane("ns", q), want) << "query '" << q << "'";
    hits += want.size();
  }
  EXPECT_GT(hits, 300u);  // the queries do find episodes
}

TEST_F(MemoryBackendTest, VectorLaneCatchesUpOnEnrichmentAndLongQueriesSilenceItOnly) {
  const std::string long_query(600, 'z');
  write("short note");
  write(long_query);  // BM25 and trigram lanes both find it
  EXPECT_EQ(store_->enrichment().len(), 2u);
  const LaneConfig vector_only{0.0f, 0.0f, 1.0f, false, false, true};
  const CompiledContext found = backend_.search_and_compile("ns", "short note", 1000, vector_only, 0);
  EXPECT_EQ(store_->enrichment().len(), 0u);  // drained before the lane ran
  ASSERT_FALSE(found.facts.empty());
  EXPECT_EQ(found.facts[0].episode_id, 1u);
  EXPECT_NEAR(found.facts[0].trust_hint, 1.0f, 1e-5f);  // the text's own embedding

  const LaneConfig no_vector{1.0f, 1.0f, 0.0f, true, true, false};
  const CompiledContext with = backend_.search_and_compile("ns", long_query, 100000, kAllLanes, 0);
  // The 600-character query is too long for the vector lane. Had that lane still added a score,
  // the hint with all lanes would differ from this one; equal hints show that the other two lanes
  // work on unchanged.
  const CompiledContext without = backend_.search_and_compile("ns", long_query, 100000, no_vector, 0);
  ASSERT_EQ(with.facts.size(), 1u);
  ASSERT_EQ(without.facts.size(), 1u);
  EXPECT_EQ(with.facts[0].episode_id, 2u);
  EXPECT_EQ(with.facts[0].trust_hint, without.facts[0].trust_hint);
  EXPECT_GT(with.facts[0].trust_hint, 1.0f);  // BM25 plus the trigram lane's 1.0
}

TEST_F(MemoryBackendTest, VectorLaneScoresAreSequentialDotProducts) {
  // Eleven episodes: one full block of eight and a partial one.
  for (int i = 0; i < 11; ++i) write("note number " + std::to_string(i) + " about topic " + std::to_string(i % 3));
  const std::string query = "topic 1 notes";
  const LaneConfig vector_only{0.0f, 0.0f, 1.0f, false, false, true};
  const CompiledContext cc = backend_.search_and_compile("ns", query, 100000, vector_only, kFactPlain);
  ASSERT_FALSE(cc.facts.empty());
  query::MockEmbeddingProvider embedder;
  auto normalised = [&](const std::string& text) {
    query::Embedding v = *embedder.embed(text);
    embedder.normalize(v);
    return v;
  };
  const query::Embedding q = normalised(query);
  for (const ContextFact& f : cc.facts) {
    SCOPED_TRACE(f.text);
    const query::Embedding v = normalised(f.text);
    float dot = 0.0f;
    for (size_t i = 0; i < v.size(); ++i) dot += q[i] * v[i];
    // Compared as bits, with no tolerance: adding in another order, or fusing a multiply with its
    // add, could change the last bit. The lane weight 1.0 leaves the score as it is.
    EXPECT_EQ(std::bit_cast<uint32_t>(f.trust_hint), std::bit_cast<uint32_t>(dot));
  }
}

TEST_F(MemoryBackendTest, FactStylesShapeTheBody) {
  const uint64_t id = write("qqq a\nb");
  struct Case {
    FactStyle style;
    std::string body;
  };
  // The line feed in the text tells the styles apart: Compact turns it into a space, the others
  // keep it. Plain adds no closing line feed, and the unknown style 9 falls back to Markdown.
  const Case cases[] = {
      {kFactMarkdown, "### Memory " + std::to_string(id) + "\nqqq a\nb\n"},
      {kFactCompact, "mem" + std::to_string(id) + "|qqq a b\n"},
      {kFactPlain, "qqq a\nb"},
      {9, "### Memory " + std::to_string(id) + "\nqqq a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    const CompiledContext cc = backend_.search_and_compile("ns", "qqq", 1000, kTrigramOnly, c.style);
    EXPECT_EQ(cc.body, c.body);
    ASSERT_EQ(cc.facts.size(), 1u);
    EXPECT_EQ(cc.facts[0].text, "qqq a\nb");
  }
  write("qqq second");
  const CompiledContext two = backend_.search_and_compile("ns", "qqq", 1000, kTrigramOnly, kFactCompact);
  // Each Compact entry ends in a line feed and entries are joined by another, hence the blank
  // line.
  EXPECT_EQ(two.body, "mem1|qqq a b\n\nmem2|qqq second\n");
}

// The 5 tokens are a fixed figure, not a count of the text: format_compiled prints what the fact
// carries.
ContextFact fact(std::string text, float trust, uint64_t ep = 3) {
  return ContextFact{std::move(text), 5, ep, 1700000000000, std::nullopt, trust};
}

TEST(FormatCompiled, EmptyContextInEveryFormat) {
  CompiledContext cc;
  cc.budget = 100;
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatToon),
            "<context tokens=\"0\" budget=\"100\" truncated=\"false\">\n</context>");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatJson),
            "{\"body\":\"\",\"exact_tokens\":0,\"budget\":100,\"truncated\":false,\"facts\":[]}");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatMarkdown), "");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatText), "");
  // A body without facts shows only in Json and Markdown.
  cc.body = "orphan body";
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatText), "");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatToon).find("orphan"), std::string::npos);
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatMarkdown), "orphan body");
}

TEST(FormatCompiled, LineFeedsAndTrust) {
  CompiledContext cc;
  cc.body = "### Memory 3\na\nb\n";
  // The trust values probe Toon's rounding to two decimals: 0.126 gives 0.13, while 0.125 is exact
  // in binary, a true tie, and goes to the even digit, 0.12.
  cc.facts = {fact("a\nb", 0.126f), fact("<&\"\r>", 0.4f, 17), fact("x", 1.0f, 18), fact("y", 0.125f, 19)};
  cc.exact_tokens = 20;
  cc.budget = 64;
  cc.truncated = true;
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatToon),
            "<context tokens=\"20\" budget=\"64\" truncated=\"true\">\n"
            "  <fact ep=\"3\" trust=\"0.13\" tokens=\"5\">a b</fact>\n"
            "  <fact ep=\"17\" trust=\"0.40\" tokens=\"5\"><&\"\r></fact>\n"
            "  <fact ep=\"18\" trust=\"1.00\" tokens=\"5\">x</fact>\n"
            "  <fact ep=\"19\" trust=\"0.12\" tokens=\"5\">y</fact>\n"
            "</context>");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatText), "a\nb\n\n<&\"\r>\n\nx\n\ny");
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatMarkdown), cc.body);
  // The float trust is widened to a double and written with the digits that identify it, so 0.126f
  // appears as 0.12600000202655792.
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatJson),
            "{\"body\":\"### Memory 3\\na\\nb\\n\",\"exact_tokens\":20,\"budget\":64,\"truncated\":true,\"facts\":["
            "{\"text\":\"a\\nb\",\"tokens\":5,\"episode_id\":3,\"t_valid_from\":1700000000000,\"t_valid_to\":null,"
            "\"trust_hint\":0.12600000202655792},"
            "{\"text\":\"<&\\\"\\r>\",\"tokens\":5,\"episode_id\":17,\"t_valid_from\":1700000000000,\"t_valid_to\":null,"
            "\"trust_hint\":0.4000000059604645},"
            "{\"text\":\"x\",\"tokens\":5,\"episode_id\":18,\"t_valid_from\":1700000000000,\"t_valid_to\":null,"
            "\"trust_hint\":1.0},"
            "{\"text\":\"y\",\"tokens\":5,\"episode_id\":19,\"t_valid_from\":1700000000000,\"t_valid_to\":null,"
            "\"trust_hint\":0.125}]}");
  EXPECT_TRUE(nlohmann::json::accept(MemoryBackend::format_compiled(cc, kFormatJson)));
  for (OutputFormat f : {4, 7, 255}) {
    SCOPED_TRACE(static_cast<int>(f));
    EXPECT_EQ(MemoryBackend::format_compiled(cc, f), MemoryBackend::format_compiled(cc, kFormatToon));
  }
}

TEST(FormatCompiled, JsonEscapesControlsAndKeepsUnicode) {
  CompiledContext cc;
  cc.facts = {fact("\x01\b\f\t\\ \u00e9\U0001F600", std::nanf(""))};
  EXPECT_EQ(MemoryBackend::format_compiled(cc, kFormatJson),
            "{\"body\":\"\",\"exact_tokens\":0,\"budget\":0,\"truncated\":false,\"facts\":["
            "{\"text\":\"\\u0001\\b\\f\\t\\\\ \u00e9\U0001F600\",\"tokens\":5,\"episode_id\":3,"
            "\"t_valid_from\":1700000000000,\"t_valid_to\":null,\"trust_hint\":null}]}");
}

}  // namespace
}  // namespace brivak::memory
