#include "vector/src/tokenize_minimal.h"

#include <gtest/gtest.h>

namespace brivak::vector {
namespace {

TEST(TokenizeMinimal, SplitsLowersAndDropsSingleBytes) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Hello, World! a b2 __init__ na\u00efve", {"hello", "world", "b2", "init", "na\u00efve"}},
      {"", {}},
      {"!!! ... ___", {}},
      {"\u00e9 7 x", {"\u00e9"}},                         // one non-ASCII letter is two bytes
      {"e\u0301", {"e\u0301"}},                           // not normalised
      {"\u212a", {}},                                     // Kelvin sign lowers to "k"
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
      {"a\u00a0bc\u3000de\u2028fg", {"bc", "de", "fg"}},  // Unicode White_Space splits
      {"x\u00bfy\u2014zz", {"x\u00bfy\u2014zz"}},         // non-ASCII punctuation belongs to tokens
      {"tab\tnew\nline\rcr\x0b\x0c" "ff", {"tab", "new", "line", "cr", "ff"}},
      {"go go GO", {"go", "go", "go"}},
      {"a{b}c|d~e`f@g[h]i\\j^k", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize_minimal(c.text), c.want);
    // The visiting form hands over the same tokens, with one scratch buffer for all.
    std::vector<std::string> visited;
    std::string scratch;
    for_each_token(c.text, scratch, [&](std::string_view t) { visited.emplace_back(t); });
    EXPECT_EQ(visited, c.want);
  }
}

TEST(TokenizeMinimal, InvalidUtf8LowersAsReplacementCharacter) {
  EXPECT_EQ(tokenize_minimal("AB\xff"), (std::vector<std::string>{"ab\uFFFD"}));
}

}  // namespace
}  // namespace brivak::vector
