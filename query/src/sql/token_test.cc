/*
 * Checks the token vocabulary, the keyword lookup and the value behaviour of TokenKind. The tests
 * loop over local tables and name the current row with SCOPED_TRACE, so a failure shows which row
 * broke while the EXPECT macros let the other rows run. The lookup test derives its words from the
 * tag names and walks a range of enum values, so it leans on the order and names that the first
 * test samples.
 */
#include "query/src/sql/token.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace brivak::query::sql {
namespace {

TEST(TokenTag, MembersKeepTheirFixedPositions) {
  struct Case {
    TokenTag tag;
    int position;
    std::string_view name;
  };
  // The rows are samples spread over the list, and a member inserted or removed shifts every later
  // position. One added between Insert and Update, for example, would move Update from 39 to 40
  // and fail each row from there on.
  const Case cases[] = {
      {TokenTag::Integer, 0, "Integer"},       {TokenTag::QuotedIdentifier, 8, "QuotedIdentifier"},
      {TokenTag::Create, 9, "Create"},         {TokenTag::Insert, 38, "Insert"},
      {TokenTag::Update, 39, "Update"},        {TokenTag::Union, 68, "Union"},
      {TokenTag::Intersect, 69, "Intersect"},  {TokenTag::Double, 98, "Double"},
      {TokenTag::Real, 99, "Real"},            {TokenTag::Content, 128, "Content"},
      {TokenTag::Event, 129, "Event"},         {TokenTag::For, 138, "For"},
      {TokenTag::Plus, 139, "Plus"},           {TokenTag::QuestionMark, 169, "QuestionMark"},
      {TokenTag::At, 170, "At"},               {TokenTag::Placeholder, 171, "Placeholder"},
      {TokenTag::Eof, 174, "Eof"},             {TokenTag::Invalid, 175, "Invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.tag), c.position);
    EXPECT_EQ(token_tag_name(c.tag), c.name);
  }
}

// The words come from the enum rather than from the keyword table, so a keyword member that was
// left out of the table fails here, coming back as Identifier.
TEST(KeywordLookup, EveryKeywordMemberIsFoundByItsWrittenFormInAnyCase) {
  // Members whose written form is not their name in upper case.
  const std::pair<TokenTag, std::string_view> exceptions[] = {
      {TokenTag::IntegerKw, "INTEGER"},         {TokenTag::FloatKw, "FLOAT"},
      {TokenTag::BlobKw, "BLOB"},               {TokenTag::AutoIncrement, "AUTO_INCREMENT"},
      {TokenTag::VectorSearch, "VECTOR_SEARCH"}, {TokenTag::JsonExtract, "JSON_EXTRACT"},
      {TokenTag::JsonSet, "JSON_SET"},          {TokenTag::ContextWindow, "CONTEXT_WINDOW"},
      {TokenTag::DotProduct, "DOT_PRODUCT"},
  };
  // These three have written forms but stand before Create in the enum, outside the range that the
  // loop adds.
  std::vector<TokenTag> members = {TokenTag::Null, TokenTag::True, TokenTag::False};
  // The range relies on the keywords being contiguous from Create, 9, to For, 138, which gives 130
  // members. A keyword placed after For would go untested.
  for (int i = static_cast<int>(TokenTag::Create); i <= static_cast<int>(TokenTag::For); ++i) {
    members.push_back(static_cast<TokenTag>(i));
  }
  for (TokenTag tag : members) {
    // The upper-case name is the first guess: Select gives SELECT. For JsonSet it gives JSONSET,
    // which is not a written form, so the exceptions list replaces it with JSON_SET.
    std::string written;
    for (char c : token_tag_name(tag)) written += static_cast<char>(std::toupper(c));
    for (const auto& [t, form] : exceptions) {
      if (t == tag) written = form;
    }
    std::string lower;
    for (char c : written) lower += static_cast<char>(std::tolower(c));
    SCOPED_TRACE(written);
    EXPECT_EQ(lookup_keyword(written).tag(), tag);
    EXPECT_EQ(lookup_keyword(lower).tag(), tag);
  }
  // The loop tries one form for each member, and for AutoIncrement that is AUTO_INCREMENT, so the
  // form without the underscore is checked separately.
  EXPECT_EQ(lookup_keyword("AUTOINCREMENT").tag(), TokenTag::AutoIncrement);
}

TEST(KeywordLookup, WordsThatAreNotKeywordsStayIdentifiersAsWritten) {
  struct Case {
    std::string_view word;
    TokenTag tag;
  };
  // The near misses probe the length rules. "selects" and "select_" have seven letters, so they
  // are never compared with SELECT; "auto_incrementx" has 15, more than the longest keyword but
  // still within the 20-byte limit.
  const Case cases[] = {
      {"select", TokenTag::Select},        {"Select", TokenTag::Select},
      {"selects", TokenTag::Identifier},   {"select_", TokenTag::Identifier},
      {"AutoIncrement", TokenTag::AutoIncrement},
      {"int", TokenTag::Int},              {"integer", TokenTag::IntegerKw},
      {"float", TokenTag::FloatKw},        {"blob", TokenTag::BlobKw},
      {"x", TokenTag::Identifier},         {"X", TokenTag::Identifier},
      {"_", TokenTag::Identifier},         {"Users", TokenTag::Identifier},
      {"null", TokenTag::Null},            {"TRUE", TokenTag::True},
      {"false", TokenTag::False},          {"vector_search", TokenTag::VectorSearch},
      {"dot_product", TokenTag::DotProduct},
      {"auto_incrementx", TokenTag::Identifier},
      // 21 letters: never a keyword, whatever the letters.
      {"abcdefghijklmnopqrstu", TokenTag::Identifier},
      {"context_window_context_window", TokenTag::Identifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    TokenKind kind = lookup_keyword(c.word);
    EXPECT_EQ(kind.tag(), c.tag);
    // Keywords carry no payload, so the text is compared only for identifiers, where it must keep
    // the letter case of the input.
    if (c.tag == TokenTag::Identifier) {
      EXPECT_EQ(kind.text(), c.word);
    }
  }
}

TEST(TokenKind, EqualityComparesMemberAndPayload) {
  // NaN differs from itself in floating-point comparison, so two kinds built from this same value
  // must come out unequal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    TokenKind a;
    TokenKind b;
    bool equal;
  };
  // Rows such as "string vs quoted" and "integer vs float" hold matching payloads under different
  // tags, which shows that the tag alone is enough to make two kinds unequal.
  const Case cases[] = {
      {"same integer", TokenKind::make_integer(1), TokenKind::make_integer(1), true},
      {"other integer", TokenKind::make_integer(1), TokenKind::make_integer(2), false},
      {"float", TokenKind::make_float(0.5), TokenKind::make_float(0.5), true},
      {"NaN equals nothing", TokenKind::make_float(nan), TokenKind::make_float(nan), false},
      {"identifier case", TokenKind::make_identifier("Users"), TokenKind::make_identifier("users"),
       false},
      {"identifier text", TokenKind::make_identifier("a"), TokenKind::make_identifier("a"), true},
      {"string vs quoted", TokenKind::make_string("a"), TokenKind::make_quoted_identifier("a"),
       false},
      {"blob", TokenKind::make_blob({1, 2}), TokenKind::make_blob({1, 2}), true},
      {"blob bytes", TokenKind::make_blob({1, 2}), TokenKind::make_blob({1, 3}), false},
      {"placeholder", TokenKind::make_placeholder(3), TokenKind::make_placeholder(4), false},
      {"keyword", TokenKind(TokenTag::Select), TokenKind(TokenTag::Select), true},
      {"other keyword", TokenKind(TokenTag::Select), TokenKind(TokenTag::From), false},
      {"integer vs float", TokenKind::make_integer(1), TokenKind::make_float(1.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(TokenKind, DebugRendering) {
  struct Case {
    TokenKind kind;
    std::string_view debug;
  };
  // The string with control characters is built with an explicit length of 9, because construction
  // from a plain literal would stop at the embedded NUL and lose the final letter. The two-byte
  // UTF-8 letter is expected to come through unescaped, and an empty blob still prints its
  // brackets.
  const Case cases[] = {
      {TokenKind(TokenTag::Select), "Select"},
      {TokenKind(TokenTag::LParen), "LParen"},
      {TokenKind(TokenTag::Eof), "Eof"},
      {TokenKind::make_integer(42), "Integer(42)"},
      {TokenKind::make_integer(-7), "Integer(-7)"},
      {TokenKind::make_placeholder(3), "Placeholder(3)"},
      {TokenKind::make_float(1.0), "Float(1.0)"},
      {TokenKind::make_float(2.5), "Float(2.5)"},
      {TokenKind::make_float(1e16), "Float(1e16)"},
      {TokenKind::make_float(1e-5), "Float(1e-5)"},
      {TokenKind::make_float(std::numeric_limits<double>::infinity()), "Float(inf)"},
      {TokenKind::make_identifier("users"), "Identifier(\"users\")"},
      {TokenKind::make_quoted_identifier("my col"), "QuotedIdentifier(\"my col\")"},
      {TokenKind::make_string("it's \"q\""), "String(\"it's \\\"q\\\"\")"},
      {TokenKind::make_string(std::string("a\tb\nc\\d\0e", 9)), "String(\"a\\tb\\nc\\\\d\\0e\")"},
      {TokenKind::make_string("\xC3\xA9"), "String(\"\xC3\xA9\")"},
      {TokenKind::make_blob({1, 171}), "Blob([1, 171])"},
      {TokenKind::make_blob({}), "Blob([])"},
      {TokenKind::make_comment("c"), "Comment(\"c\")"},
      {TokenKind::make_invalid("?"), "Invalid(\"?\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.kind.debug_string(), c.debug);
  }
}

}  // namespace
// Texts are owned (made from a std::string) or borrowed (viewing the source): both copy,
// move and give up their text alike, and a copy never shares an owned text.
TEST(TokenKind, OwnedAndBorrowedTextsCopyMoveAndTakeAlike) {
  // The borrowed kinds and the identifier view this string, so it has to be declared before the
  // cases and stay unchanged while they are in use.
  const std::string source = "it's here";
  struct Case {
    const char* name;
    TokenKind kind;
    bool text_stays_after_take;  // an Identifier's word is copied out, not moved
  };
  const Case cases[] = {
      {"owned string", TokenKind::make_string(source), false},
      {"borrowed string", TokenKind::make_borrowed_string(source), false},
      {"owned quoted identifier", TokenKind::make_quoted_identifier(source), false},
      {"borrowed quoted identifier", TokenKind::make_borrowed_quoted_identifier(source), false},
      {"identifier", TokenKind::make_identifier(source), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row itself is const, so taking and moving work on copies, and the row remains as the
    // reference to compare with.
    TokenKind copy = c.kind;
    EXPECT_EQ(copy, c.kind);
    EXPECT_EQ(copy.take_text(), source);
    // An empty result shows that the text was given up, whether it was moved out of an owned
    // string or its borrowed view was cut to length zero.
    EXPECT_EQ(copy.text(), c.text_stays_after_take ? source : "");
    EXPECT_EQ(copy.tag(), c.kind.tag());
    EXPECT_EQ(c.kind.text(), source);  // the original kept its own text

    TokenKind moved_from = c.kind;
    TokenKind moved = std::move(moved_from);
    EXPECT_EQ(moved.text(), source);
    // Starting from an owned text makes the next assignment replace a payload that has to be
    // deleted, a path that a fresh kind would not reach.
    TokenKind assigned = TokenKind::make_string("old text that is owned");
    assigned = moved;
    EXPECT_EQ(assigned, c.kind);
    // Here a move assignment puts an inline value over a text, which is owned or borrowed
    // depending on the row.
    assigned = TokenKind::make_integer(5);
    EXPECT_EQ(assigned, TokenKind::make_integer(5));
  }
  TokenKind blob = TokenKind::make_blob({1, 2, 3});
  TokenKind blob_copy = blob;
  EXPECT_EQ(blob_copy.take_blob(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(blob_copy.blob_value().empty());
  EXPECT_EQ(blob.blob_value(), (std::vector<uint8_t>{1, 2, 3}));
  // The bytes were already taken, so this moves an emptied blob. Afterwards blob_copy reads as
  // empty because it no longer holds a vector, and blob_moved because the vector it received has
  // no bytes.
  TokenKind blob_moved = std::move(blob_copy);
  EXPECT_TRUE(blob_copy.blob_value().empty());  // NOLINT(bugprone-use-after-move): a moved-from Blob reads as empty
  EXPECT_TRUE(blob_moved.blob_value().empty());
}

}  // namespace brivak::query::sql
