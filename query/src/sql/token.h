#pragma once
// The vocabulary of the SQL dialect: token kinds in their fixed order, the keyword table,
// source positions and the token record that the lexer produces and the parser consumes.
// Thread safety: plain values; the keyword table is immutable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brivak::query::sql {

// Position of a token or an error in the source text. Offsets are bytes from 0; lines
// and columns count from 1, columns in code points.
struct SourceSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t line = 1;
  uint64_t column = 1;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// X(Member): the 176 token kinds in their fixed order. The order is part of the contract
// (debug names, variant positions): never renumber.
#define BRIVAK_SQL_TOKEN_TAGS(X)                                                            \
  X(Integer) X(Float) X(String) X(Blob) X(Null) X(True) X(False) X(Identifier)             \
  X(QuotedIdentifier)                                                                       \
  X(Create) X(Table) X(Index) X(Drop) X(Alter) X(Add) X(Column) X(Rename) X(To) X(Cascade) \
  X(Primary) X(Key) X(Foreign) X(References) X(Unique) X(Default) X(AutoIncrement) X(If)    \
  X(Exists) X(Ignore) X(Replace) X(Conflict) X(Do) X(Nothing) X(Duplicate) X(Abort)         \
  X(Fail) X(Returning) X(Select) X(Insert)                                                  \
  X(Update) X(Delete) X(Into) X(Values) X(Set) X(From) X(Where) X(Join) X(Inner) X(Left)    \
  X(Right) X(Outer) X(Cross) X(On) X(Using) X(As) X(Distinct) X(All) X(Group) X(Having)     \
  X(Order) X(By) X(Asc) X(Desc) X(Nulls) X(First) X(Last) X(Limit) X(Offset) X(Union)       \
  X(Intersect) X(Except) X(And) X(Or) X(Not) X(Is) X(In) X(Like) X(Escape) X(Between)       \
  X(Case) X(When) X(Then) X(Else) X(End) X(Cast) X(Collate) X(Begin) X(Commit) X(Rollback)  \
  X(Transaction) X(Savepoint) X(Release) X(Int) X(IntegerKw) X(Bigint) X(Smallint)          \
  X(Tinyint) X(FloatKw) X(Double)                                                           \
  X(Real) X(Decimal) X(Numeric) X(Varchar) X(Char) X(Text) X(BlobKw) X(Boolean) X(Bool)     \
  X(Date) X(Time) X(Timestamp) X(Datetime) X(Count) X(Sum) X(Avg) X(Min) X(Max) X(Vector)   \
  X(VectorSearch) X(JsonExtract) X(JsonSet) X(ContextWindow) X(Embedding) X(Cosine)         \
  X(Euclidean) X(DotProduct) X(Relate) X(Live) X(Content)                                   \
  X(Event) X(Diff) X(Define) X(Scope) X(Remove) X(Session) X(Signin) X(Signup)              \
  X(Permissions) X(For)                                                                     \
  X(Plus) X(Minus) X(Star) X(Slash) X(Percent) X(Eq) X(Ne) X(Lt) X(Le) X(Gt) X(Ge)          \
  X(Concat) X(BitAnd) X(BitOr) X(BitNot) X(LeftShift) X(RightShift) X(LParen) X(RParen)     \
  X(LBracket) X(RBracket) X(Comma) X(Semicolon) X(Dot) X(Colon) X(DoubleColon) X(Arrow)     \
  X(DoubleArrow) X(LeftArrow) X(BiArrow) X(QuestionMark) X(At)                              \
  X(Placeholder) X(Comment) X(Whitespace) X(Eof) X(Invalid)

// Which member of the token-kind union a token is; the payload lives in TokenKind.
enum class TokenTag : uint8_t {
#define BRIVAK_SQL_TAG_ENUM(name) name,
  BRIVAK_SQL_TOKEN_TAGS(BRIVAK_SQL_TAG_ENUM)
#undef BRIVAK_SQL_TAG_ENUM
};

inline constexpr int kTokenTagCount = static_cast<int>(TokenTag::Invalid) + 1;
static_assert(kTokenTagCount == 176);

// The member's name as written in the tag list ("Select", "LParen", "Eof").
std::string_view token_tag_name(TokenTag tag);

// A token kind with its payload: Integer (int64), Float (double), String and
// QuotedIdentifier (unescaped text), Blob (owned bytes), Identifier (the word as written),
// Placeholder (uint32), Comment and Invalid (owned text). Every other member carries
// nothing.
//
// The lexer's texts are borrowed: an Identifier, and a String or QuotedIdentifier whose
// content reads as written (no escape, no doubled quote), views the source text, so a
// token list never outlives its source. Texts built from pieces, and those made with the
// make_* functions below from a std::string, are owned (behind a pointer). A kind is 16
// bytes and a token one cache line, a third less than with room for a string in every
// token: a long statement's list is that much less memory to write and read.
class TokenKind {
 public:
  TokenKind() : tag_(TokenTag::Eof) {}
  // A member without payload. Precondition: `tag` carries no payload.
  explicit TokenKind(TokenTag tag) : tag_(tag) {}

  static TokenKind make_integer(int64_t v) {
    TokenKind k(TokenTag::Integer);
    k.value_.integer = v;
    return k;
  }
  static TokenKind make_float(double v) {
    TokenKind k(TokenTag::Float);
    k.value_.real = v;
    return k;
  }
  static TokenKind make_string(std::string v) { return owned_text(TokenTag::String, std::move(v)); }
  static TokenKind make_blob(std::vector<uint8_t> v);
  static TokenKind make_identifier(std::string_view word) { return borrowed_text(TokenTag::Identifier, word); }
  static TokenKind make_quoted_identifier(std::string v) {
    return owned_text(TokenTag::QuotedIdentifier, std::move(v));
  }
  static TokenKind make_placeholder(uint32_t n) {
    TokenKind k(TokenTag::Placeholder);
    k.value_.placeholder = n;
    return k;
  }
  static TokenKind make_comment(std::string v) { return owned_text(TokenTag::Comment, std::move(v)); }
  static TokenKind make_invalid(std::string v) { return owned_text(TokenTag::Invalid, std::move(v)); }
  // String and QuotedIdentifier members whose text is `text` itself, not a copy: `text`
  // must outlive the kind and its copies.
  static TokenKind make_borrowed_string(std::string_view text) {
    return borrowed_text(TokenTag::String, text);
  }
  static TokenKind make_borrowed_quoted_identifier(std::string_view text) {
    return borrowed_text(TokenTag::QuotedIdentifier, text);
  }

  TokenKind(const TokenKind& other);
  TokenKind(TokenKind&& other) noexcept
      : tag_(other.tag_), storage_(other.storage_), size_(other.size_), value_(other.value_) {
    other.storage_ = Storage::kInline;
  }
  TokenKind& operator=(const TokenKind& other);
  TokenKind& operator=(TokenKind&& other) noexcept;
  ~TokenKind() {
    if (storage_ >= Storage::kOwnedText) release();
  }

  TokenTag tag() const { return tag_; }
  bool is(TokenTag tag) const { return tag_ == tag; }

  // Payload accessors. Preconditions: the tag carries that payload.
  int64_t integer_value() const { return value_.integer; }
  double float_value() const { return value_.real; }
  uint32_t placeholder_number() const { return value_.placeholder; }
  // A moved-from Blob kind reads as empty bytes.
  const std::vector<uint8_t>& blob_value() const;
  // Text of String, QuotedIdentifier, Identifier, Comment and Invalid.
  std::string_view text() const {
    switch (storage_) {
      case Storage::kBorrowed:
        return std::string_view(value_.view, size_);
      case Storage::kOwnedText:
        return *value_.text;
      case Storage::kInline:
      case Storage::kOwnedBlob:
        break;
    }
    return {};
  }

  // Moves the text or bytes out (String and QuotedIdentifier text, Blob bytes); the kind
  // keeps its tag with an empty payload. An Identifier's text is copied and stays. Used by
  // the parser, which never rewinds.
  std::string take_text();
  std::vector<uint8_t> take_blob();

  // Same member and equal payloads: integers by value, floats by floating-point equality
  // (NaN equals nothing), texts and bytes byte for byte (letter case matters).
  friend bool operator==(const TokenKind& a, const TokenKind& b);

  // Debug rendering quoted by parse errors: the member name, and for payload members the
  // payload in parentheses: Integer(42), Float(1.0), Float(1e16), Identifier("users"),
  // Blob([1, 171]), Placeholder(3).
  std::string debug_string() const;

 private:
  // Where the payload lives. Owned storages sort last: the destructor tests one bound.
  enum class Storage : uint8_t { kInline, kBorrowed, kOwnedText, kOwnedBlob };

  static TokenKind borrowed_text(TokenTag tag, std::string_view text);
  static TokenKind owned_text(TokenTag tag, std::string text);
  void release();

  TokenTag tag_;
  Storage storage_ = Storage::kInline;
  uint32_t size_ = 0;  // length of a borrowed text
  union Value {
    int64_t integer;
    double real;
    uint32_t placeholder;
    const char* view;           // kBorrowed
    std::string* text;          // kOwnedText
    std::vector<uint8_t>* blob;  // kOwnedBlob
  } value_{.integer = 0};
};
static_assert(sizeof(TokenKind) == 16);

// One lexeme: its kind, its text in the source (quotes, X prefix and $ included; empty for
// Eof) and its position. `text` points into the source text.
struct Token {
  TokenKind kind;
  std::string_view text;
  SourceSpan span;
};
static_assert(sizeof(Token) == 64, "one token per cache line");

// The keyword member for a word (letters, digits, underscores), matched without regard to
// ASCII letter case, or Identifier carrying the word as written. Words longer than 20 bytes
// are identifiers. Never allocates.
TokenKind lookup_keyword(std::string_view word);

}  // namespace brivak::query::sql
