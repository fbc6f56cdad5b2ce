#include "vector/src/inverted_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <map>
#include <random>
#include <thread>

#include "vector/src/tokenize_minimal.h"

namespace brivak::vector {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

std::vector<MemoryHit> search(const InvertedIndex& idx, std::string_view query, size_t limit) {
  return idx.search(tokenize_minimal(query), limit);
}

TEST(InvertedIndex, ScoresAreExact32BitValues) {
  InvertedIndex idx;
  idx.add_document(1, "hello world");
  // idf with N 1, df 1: ln(0.5 / 1.5 + 1).
  const float idf = std::log((1.0f - 1.0f + 0.5f) / (1.0f + 0.5f) + 1.0f);
  EXPECT_EQ(bits(idf), bits(0.28768212f));
  auto hits = search(idx, "hello world", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode_id, 1u);
  EXPECT_EQ(bits(hits[0].score), bits(0.57536423f));

  hits = search(idx, "hello", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(bits(hits[0].score), bits(0.28768212f));

  // A repeated query term counts twice.
  hits = search(idx, "hello hello", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(bits(hits[0].score), bits(0.28768212f + 0.28768212f));
}

TEST(InvertedIndex, ScoreFollowsTheFormulaInOrder) {
  InvertedIndex idx;
  idx.add_document(1, "apple banana apple cherry");
  idx.add_document(2, "banana date");
  idx.add_document(3, "elder fig grape");
  const float n = 3, avgdl = 9.0f / 3.0f;
  auto contribution = [&](float df, float tf, float dl) {
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    const float norm = 1.2f * ((dl * 0.75f) / avgdl + (1.0f - 0.75f));
    return (idf * tf * (1.2f + 1.0f)) / (tf + norm);
  };
  auto hits = search(idx, "Apple BANANA", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].episode_id, 1u);
  float want1 = 0.0f;
  want1 += contribution(1, 2, 4);
  want1 += contribution(2, 1, 4);
  EXPECT_EQ(bits(hits[0].score), bits(want1));
  EXPECT_EQ(hits[1].episode_id, 2u);
  float want2 = 0.0f;
  want2 += contribution(2, 1, 2);
  EXPECT_EQ(bits(hits[1].score), bits(want2));
}

TEST(InvertedIndex, NonAsciiTermsCountTheirDocuments) {
  InvertedIndex idx;
  idx.add_document(1, "Na\u00efve \u00c9T\u00c9");
  idx.add_document(2, "na\u00efve other");
  idx.add_document(3, "unrelated words");
  // df 2 of N 3 for "naïve"; both documents have length 2 = avgdl.
  const float idf = std::log((3.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);
  const float norm = 1.2f * ((2.0f * 0.75f) / 2.0f + (1.0f - 0.75f));
  const float want = (idf * 1.0f * (1.2f + 1.0f)) / (1.0f + norm);
  auto hits = search(idx, "NA\u00cfVE", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].episode_id, 1u);
  EXPECT_EQ(bits(hits[0].score), bits(want));
  EXPECT_EQ(bits(hits[1].score), bits(want));
  hits = search(idx, "\u00e9t\u00e9", 10);
  ASSERT_EQ(hits.size(), 1u);
}

TEST(InvertedIndex, EqualScoresComeBackByAscendingIdAndTheCutKeepsLargerIds) {
  InvertedIndex idx;
  for (uint64_t id : {5, 2, 9, 7}) idx.add_document(id, "same words");
  idx.add_document(11, "other text");
  auto hits = search(idx, "same", 10);
  ASSERT_EQ(hits.size(), 4u);
  for (size_t i = 0; i < hits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hits[i].episode_id, (std::vector<uint64_t>{2, 5, 7, 9})[i]);
    EXPECT_EQ(bits(hits[i].score), bits(hits[0].score));
  }
  hits = search(idx, "same", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode_id, 9u);
  hits = search(idx, "same", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].episode_id, 7u);
  EXPECT_EQ(hits[1].episode_id, 9u);
}

TEST(InvertedIndex, BoundedSelectionKeepsTheBest) {
  InvertedIndex idx;
  // Document i holds "ww" i times among fillers of equal length: higher i scores higher.
  for (uint64_t i = 1; i <= 50; ++i) {
    std::string text;
    for (uint64_t k = 0; k < 50; ++k) text += k < i ? "ww " : "filler ";
    idx.add_document(i, text);
  }
  auto hits = search(idx, "ww", 5);
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hits[i].episode_id, 50 - i);
}

TEST(InvertedIndex, EmptyAnswers) {
  InvertedIndex idx;
  EXPECT_TRUE(search(idx, "anything", 10).empty());  // empty index
  idx.add_document(1, "hello world");
  idx.add_document(2, "a b c !!!");  // no tokens: counted, never found
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_TRUE(search(idx, "missing words", 10).empty());
  EXPECT_TRUE(search(idx, "hello", 0).empty());
  EXPECT_TRUE(idx.search({}, 10).empty());
}

TEST(InvertedIndex, TermsCommonToAlmostAllDocumentsStillScore) {
  // idf = ln(1 + (N - df + 0.5) / (df + 0.5)) stays above 0 even when every document
  // holds the term.
  InvertedIndex idx;
  for (uint64_t i = 1; i <= 20; ++i) idx.add_document(i, "common word" + std::string(i % 2 ? " odd" : ""));
  auto hits = search(idx, "common", 100);
  EXPECT_EQ(hits.size(), 20u);
  for (const MemoryHit& h : hits) EXPECT_GT(h.score, 0.0f);
}

TEST(InvertedIndex, ConcurrentSearchesDuringIndexing) {
  InvertedIndex idx;
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 2000; ++i) idx.add_document(i, "alpha beta gamma " + std::to_string(i));
  });
  size_t last = 0;
  for (int round = 0; round < 200; ++round) {
    auto hits = search(idx, "alpha", 5000);
    EXPECT_GE(hits.size(), last);
    last = hits.size();
  }
  writer.join();
  EXPECT_EQ(search(idx, "beta", 5000).size(), 2000u);
}

// The same document count and, for each query, the same hits with the same score bits.
void expect_same_answers(const InvertedIndex& got_index, const InvertedIndex& want_index,
                         std::initializer_list<const char*> queries) {
  EXPECT_EQ(got_index.doc_count(), want_index.doc_count());
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const auto want = search(want_index, q, 100);
    const auto got = search(got_index, q, 100);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].episode_id, want[i].episode_id);
      EXPECT_EQ(bits(got[i].score), bits(want[i].score));
    }
  }
}

TEST(InvertedIndex, BulkBuildEqualsOneDocumentAtATime) {
  // Ids out of order, a repeated id, one far past the others (kept apart from the dense
  // lengths) and one made dense later, a document without tokens, non-ASCII and capitals.
  const std::vector<std::pair<uint64_t, std::string>> docs = {
      {3, "Alpha beta BETA gamma"},   {1, "beta delta"},      {2, "!!! a b"},
      {1'000'000'000'000, "alpha omega"}, {9000, "Na\u00efve na\u00efve \u00c9T\u00c9 alpha"},
      {4, "gamma gamma gamma delta"}, {3, "alpha alpha"},     {6000, "delta omega beta"},
  };
  InvertedIndex one;
  for (const auto& [id, text] : docs) one.add_document(id, text);
  std::vector<InvertedIndex::BatchEntry> batch;
  for (const auto& [id, text] : docs) batch.push_back({id, text});
  InvertedIndex bulk;
  bulk.add_documents(batch);
  expect_same_answers(bulk, one, {"alpha", "beta gamma", "delta omega alpha", "na\u00efve \u00e9t\u00e9", "gamma gamma", "x"});
  // The far id is found (the shorter of the two omega documents scores higher).
  const auto omega = search(bulk, "omega", 10);
  ASSERT_EQ(omega.size(), 2u);
  EXPECT_EQ(omega[0].episode_id, 1'000'000'000'000u);
  EXPECT_EQ(omega[1].episode_id, 6000u);
}

TEST(InvertedIndex, BulkBatchesOfManyDocumentsEqualOneDocumentAtATime) {
  // Batches large enough to be tokenised on several threads, a smaller one after a larger
  // (the batch's buffers are kept from one to the next) and a larger one again.
  std::vector<std::string> texts;
  for (size_t i = 0; i < 20000; ++i) {
    texts.push_back("w" + std::to_string(i % 97) + " w" + std::to_string(i % 13) + " doc" + std::to_string(i));
  }
  InvertedIndex one;
  for (size_t i = 0; i < texts.size(); ++i) one.add_document(i + 1, texts[i]);
  InvertedIndex bulk;
  size_t from = 0;
  for (size_t size : {10000u, 2000u, 8000u}) {
    std::vector<InvertedIndex::BatchEntry> batch;
    for (size_t i = from; i < from + size; ++i) batch.push_back({i + 1, texts[i]});
    bulk.add_documents(batch);
    from += size;
  }
  expect_same_answers(bulk, one, {"w5", "w5 w7", "doc4999", "w96 doc1 doc19999"});
}

// The scoring of the index written out plainly: every document scored, all of them
// sorted, the cut taken. Texts of lower-case ASCII words only.
class ReferenceScorer {
 public:
  explicit ReferenceScorer(const std::vector<std::pair<uint64_t, std::string>>& docs) {
    uint64_t total = 0;
    for (const auto& [id, text] : docs) {
      Doc d{id, {}, 0};
      for (const std::string& t : tokenize_minimal(text)) {
        ++d.tf[t];
        ++d.length;
      }
      for (const auto& [t, n] : d.tf) ++df_[t];
      total += d.length;
      docs_.push_back(std::move(d));
    }
    n_ = static_cast<float>(docs.size());
    avgdl_ = static_cast<float>(total) / static_cast<float>(docs.size());
  }

  std::vector<MemoryHit> search(const std::vector<std::string>& terms, size_t limit) const {
    std::vector<MemoryHit> all;
    for (const Doc& d : docs_) {
      const float dl = static_cast<float>(d.length);
      const float norm = 1.2f * ((dl * 0.75f) / avgdl_ + (1.0f - 0.75f));
      float score = 0.0f;
      for (const std::string& term : terms) {
        auto it = d.tf.find(term);
        if (it == d.tf.end()) continue;
        const float tf = static_cast<float>(it->second);
        const auto f = static_cast<float>(df_.at(term));
        const float idf = std::log((n_ - f + 0.5f) / (f + 0.5f) + 1.0f);
        score += (idf * tf * (1.2f + 1.0f)) / (tf + norm);
      }
      if (score > 0.0f) all.push_back(MemoryHit{d.id, score});
    }
    std::sort(all.begin(), all.end(), [](const MemoryHit& a, const MemoryHit& b) {
      return a.score > b.score || (a.score == b.score && a.episode_id > b.episode_id);
    });
    if (all.size() > limit) all.resize(limit);
    std::sort(all.begin(), all.end(), [](const MemoryHit& a, const MemoryHit& b) {
      return a.score > b.score || (a.score == b.score && a.episode_id < b.episode_id);
    });
    return all;
  }

 private:
  struct Doc {
    uint64_t id;
    std::map<std::string, uint32_t> tf;
    uint32_t length;
  };
  std::vector<Doc> docs_;
  std::map<std::string, uint64_t> df_;
  float n_ = 0, avgdl_ = 0;
};

TEST(InvertedIndex, SkippingRangesChangesNoAnswer) {
  // Skewed word frequencies, lengths from 1 to 60 words, ids with gaps, and many documents
  // with equal scores: the answers must equal the plain scoring to the last bit. Ids from 1,
  // and ids crossing 2^32 (lists change their form midway), in order or with every tenth
  // document indexed last (earlier ids into lists of either form).
  struct Case {
    uint64_t first_id;
    bool deferred;
  };
  for (const Case c : {Case{0, false}, Case{(uint64_t{1} << 32) - 3000, false}, Case{(uint64_t{1} << 32) - 3000, true}}) {
    SCOPED_TRACE(testing::Message() << "ids after " << c.first_id << (c.deferred ? ", some late" : ""));
    std::mt19937_64 rng(42);
    const std::vector<std::string> words = {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "ii", "jj", "kk", "ll"};
    std::vector<std::pair<uint64_t, std::string>> docs;
    uint64_t id = c.first_id;
    for (int d = 0; d < 3000; ++d) {
      id += 1 + rng() % 3;
      std::string text;
      const size_t len = 1 + rng() % 60;
      for (size_t w = 0; w < len; ++w) {
        const size_t r = rng() % 100;
        text += words[r < 40 ? 0 : r < 60 ? 1 : r < 72 ? 2 : 3 + r % 9] + " ";
      }
      if (d % 7 == 0) text = "aa bb";  // equal scores
      docs.emplace_back(id, text);
    }
    InvertedIndex idx;
    for (size_t d = 0; d < docs.size(); ++d) {
      if (!c.deferred || d % 10 != 0) idx.add_document(docs[d].first, docs[d].second);
    }
    for (size_t d = 0; c.deferred && d < docs.size(); d += 10) idx.add_document(docs[d].first, docs[d].second);
    const ReferenceScorer reference(docs);
    const std::vector<std::vector<std::string>> queries = {
        {"aa"}, {"bb"}, {"kk"}, {"aa", "bb"}, {"aa", "aa", "kk"}, {"cc", "dd", "ee"}, {"ll", "aa"}};
    for (const auto& q : queries) {
      for (size_t limit : {1, 5, 64, 1000}) {
        SCOPED_TRACE(testing::Message() << q.size() << " terms, first " << q[0] << ", limit " << limit);
        const auto want = reference.search(q, limit);
        const auto got = idx.search(q, limit);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].episode_id, want[i].episode_id);
          EXPECT_EQ(bits(got[i].score), bits(want[i].score));
        }
      }
    }
  }
}

TEST(InvertedIndex, ALateDocumentInARangeOfOnePostingKeepsItsBoundTrue) {
  // Ids 130 and 140 share a range. 140 comes after a later range was begun, and is long;
  // the range's bound must still cover the short 130, which ties with 1 and, as the larger
  // id, is the one kept.
  InvertedIndex idx;
  idx.add_document(1, "zz");
  idx.add_document(130, "zz");
  idx.add_document(200, "zz qq");
  idx.add_document(140, "zz aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp");
  const auto hits = search(idx, "zz", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode_id, 130u);
}

TEST(InvertedIndex, ARangeOfOnePostingIsBoundedByThatPosting) {
  // "zz" has one posting in the range of 100 and one, in a long document, in the range of
  // 300. A search for "aa zz" must bound the range of 100 by its one short posting: bounded
  // any lower, it is skipped and the long document 1, which holds only "aa", wins.
  InvertedIndex idx;
  idx.add_document(1, "aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp");
  idx.add_document(100, "zz");
  idx.add_document(300, "zz qq rr ss tt uu vv ww xx yy a1 a2 a3 a4 a5 a6 a7 a8");
  for (std::uint64_t id = 400; id < 420; ++id) idx.add_document(id, "bb cc");
  const auto hits = search(idx, "aa zz", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].episode_id, 100u);
}

TEST(InvertedIndex, PrepareCountsDistinctTermsInOrder) {
  PreparedDocument doc;
  InvertedIndex::prepare("Beta alpha BETA x beta Gamma", doc);
  EXPECT_EQ(doc.length, 5u);
  ASSERT_EQ(doc.terms.size(), 3u);
  EXPECT_EQ(doc.term(doc.terms[0]), "alpha");
  EXPECT_EQ(doc.terms[0].freq, 1u);
  EXPECT_EQ(doc.term(doc.terms[1]), "beta");
  EXPECT_EQ(doc.terms[1].freq, 3u);
  EXPECT_EQ(doc.term(doc.terms[2]), "gamma");
  // Reused: nothing of the first document is left.
  InvertedIndex::prepare("", doc);
  EXPECT_EQ(doc.length, 0u);
  EXPECT_TRUE(doc.terms.empty());
}

}  // namespace
}  // namespace brivak::vector
