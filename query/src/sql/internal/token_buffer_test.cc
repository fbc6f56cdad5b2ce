#include "query/src/sql/internal/token_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "query/src/sql/lexer.h"
#include "query/src/sql/parser.h"

namespace brivak::query::sql::internal {
namespace {

// An INSERT of `rows` rows of three values: seven tokens a row.
std::string insert_of(size_t rows) {
  std::string sql = "INSERT INTO b VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + std::to_string(i) + ", 'name-" + std::to_string(i) + "', 0.5)";
  }
  return sql;
}

// Lexes and parses `text` on this thread, the parser released at the end.
void parse(const std::string& text) {
  auto tokens = Lexer(text).tokenize();
  ASSERT_TRUE(tokens.is_ok());
  Parser parser(std::move(tokens).value());
  ASSERT_TRUE(parser.parse_statement().is_ok());
}

TEST(TokenBuffer, ParsedStatementLeavesItsListForTheNextOnTheThread) {
  (void)take_token_buffer();
  const std::string text = insert_of(1000);
  parse(text);
  std::vector<Token> spare = take_token_buffer();
  EXPECT_TRUE(spare.empty());
  EXPECT_GE(spare.capacity(), 7000u);

  // The next statement lexed here starts from that memory.
  const Token* memory = spare.data();
  recycle_token_buffer(spare);
  auto tokens = Lexer(text).tokenize();
  ASSERT_TRUE(tokens.is_ok());
  EXPECT_EQ(tokens.value().data(), memory);

  // A failed lex gives its list back too.
  { Parser released(std::move(tokens).value()); }
  ASSERT_TRUE(Lexer(text + " !").tokenize().is_err());
  EXPECT_EQ(take_token_buffer().data(), memory);
}

TEST(TokenBuffer, ListsBeyondTheBoundAreNotKept) {
  (void)take_token_buffer();
  const size_t bound_tokens = kMaxRetainedTokenBytes / sizeof(Token);
  parse(insert_of(bound_tokens / 7 + 1));  // more tokens than the bound holds
  EXPECT_EQ(take_token_buffer().capacity(), 0u);

  std::vector<Token> large;
  large.reserve(bound_tokens + 1);
  recycle_token_buffer(large);
  EXPECT_EQ(large.capacity(), bound_tokens + 1);  // still the owner's
  EXPECT_EQ(take_token_buffer().capacity(), 0u);
}

TEST(TokenBuffer, SpareIsTheLargestListWithinTheBound) {
  (void)take_token_buffer();
  std::vector<Token> small;
  small.reserve(10);
  std::vector<Token> larger;
  larger.reserve(100);
  recycle_token_buffer(small);
  recycle_token_buffer(larger);
  EXPECT_EQ(larger.capacity(), 0u);  // taken
  std::vector<Token> smaller;
  smaller.reserve(50);
  recycle_token_buffer(smaller);
  EXPECT_EQ(smaller.capacity(), 50u);  // not taken: the spare is larger
  EXPECT_EQ(take_token_buffer().capacity(), 100u);
}

TEST(TokenBuffer, EachThreadHasItsOwnSpare) {
  (void)take_token_buffer();
  std::vector<Token> list;
  list.reserve(100);
  recycle_token_buffer(list);
  size_t other_thread_capacity = 1;
  std::thread([&] { other_thread_capacity = take_token_buffer().capacity(); }).join();
  EXPECT_EQ(other_thread_capacity, 0u);
  EXPECT_EQ(take_token_buffer().capacity(), 100u);
}

}  // namespace
}  // namespace brivak::query::sql::internal
