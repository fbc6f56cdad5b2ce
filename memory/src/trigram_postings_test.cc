#include "memory/src/trigram_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace brivak::memory {
namespace {

// The same inserts into the general trigram index and into TrigramPostings: every trigram
// has the same list in both. Ids mostly grow, with some out of order and some repeated;
// the texts mix ASCII with multi-byte and invalid UTF-8 and grow the table several times.
TEST(TrigramPostings, ListsEqualThoseOfTheGeneralIndex) {
  std::mt19937 rng(31);
  const std::vector<std::string> pieces = {"ab", "c", "d ", "é", "Ω", "\xF0\x9F\x98\x80", "\xFF", "Z", "xy", "0"};
  query::TrigramIndex reference;
  TrigramPostings postings;
  EXPECT_TRUE(postings.empty());
  std::vector<std::string> texts;
  uint64_t id = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    for (size_t k = 0, n = 2 + rng() % 12; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
    const uint64_t at = rng() % 10 == 0 ? rng() % (id + 1) : ++id;  // an earlier id or a repeat
    reference.insert_sorted(at, query::trigrams_of(t));
    std::vector<uint64_t> keys;
    TrigramPostings::keys_of(t, keys);
    postings.insert(at, keys);
  }
  EXPECT_FALSE(postings.empty());
  size_t compared = 0;
  for (const std::string& t : texts) {
    for (const query::Trigram& g : query::trigrams_of(t)) {
      const auto* want = reference.find(g);
      const auto* got = postings.find(TrigramPostings::key_of(g));
      ASSERT_NE(want, nullptr);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(TrigramPostings::ids_of(*got), *want);
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_EQ(postings.find(TrigramPostings::key_of(query::Trigram{{U'q', U'q', U'q'}})), nullptr);
  EXPECT_EQ(postings.find(0), nullptr);
  EXPECT_EQ(TrigramPostings().find(TrigramPostings::key_of(query::Trigram{{U'a', U'b', U'c'}})), nullptr);
}

// Ids on both sides of block edges and at the ends of the id range, posted out of order
// and repeated, come back ascending and once each.
TEST(TrigramPostings, IdsAtBlockEdgesKeepTheirOrder) {
  const std::vector<uint64_t> ids = {64, 0, 63, 127, 128, ~uint64_t{0}, 1, uint64_t{1} << 63, 65, 63, 0, 129};
  TrigramPostings postings;
  const std::vector<uint64_t> keys = {TrigramPostings::key_of(query::Trigram{{U'a', U'b', U'c'}})};
  std::vector<uint64_t> want;
  for (uint64_t id : ids) {
    postings.insert(id, keys);
    want.push_back(id);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    const auto* list = postings.find(keys[0]);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(TrigramPostings::ids_of(*list), want) << "after " << id;
  }
}

// keys_of reads ASCII text itself: its keys, as a set, must be those of trigrams_of, packed,
// for every byte below 0x80 (NUL, controls, both cases) and for text with other bytes too.
TEST(TrigramPostings, KeysAreThoseOfTrigramsOf) {
  std::mt19937 rng(37);
  std::vector<std::string> texts = {"", "a", "ab", "abc", "ABC abc", "aaaa", std::string("a\0b\0c", 5),
                                    "Zebra ZEBRA zebra", "\x7F\x01~{|}", "naïve Naïve", "x\xFFy", "İstanbul"};
  for (int i = 0; i < 500; ++i) {
    std::string t;
    const bool ascii = i % 4 != 0;
    for (size_t k = 0, n = rng() % 40; k < n; ++k) t.push_back(static_cast<char>(ascii ? rng() % 0x80 : rng() % 0x100));
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::vector<uint64_t> want;
    for (const query::Trigram& g : query::trigrams_of(t)) want.push_back(TrigramPostings::key_of(g));
    std::vector<uint64_t> got = {42};  // cleared first
    TrigramPostings::keys_of(t, got);
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, want) << "text of " << t.size() << " bytes";
  }
}

}  // namespace
}  // namespace brivak::memory
