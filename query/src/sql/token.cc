/*
 * Decides whether a SQL word is a keyword, and copies, moves, compares and prints token kinds. The
 * keyword table and its length index are built at compile time; a lookup folds the word to upper
 * case, scans the forms of its length and falls back to an identifier that views the word. A token
 * kind is a tag plus a small union, and its storage field says whether the union holds a plain
 * value, a borrowed pointer or an owned one. Copying, moving, taking and releasing branch on that
 * field, so it must agree with the union.
 */
#include "query/src/sql/token.h"

#include <array>
#include <cstring>
#include <limits>

#include "core/src/text_format.h"

namespace brivak::query::sql {
namespace {

// The list macro that generates the enum is stringized here, so the name at index n belongs to the
// member with value n: index 0 is Integer and index 9 is Create.
constexpr std::string_view kTagNames[] = {
#define BRIVAK_SQL_TAG_NAME(name) #name,
    BRIVAK_SQL_TOKEN_TAGS(BRIVAK_SQL_TAG_NAME)
#undef BRIVAK_SQL_TAG_NAME
};
static_assert(std::size(kTagNames) == kTokenTagCount);

// A member may have more than one written form: AUTOINCREMENT and AUTO_INCREMENT both give
// AutoIncrement, from different length buckets.
struct KeywordEntry {
  std::string_view spelling;
  TokenTag tag;
};

// Every written form of a keyword (and of NULL, TRUE, FALSE), sorted by length so that a
// lookup compares only forms of the word's own length.
constexpr KeywordEntry kKeywords[] = {
    {"AS", TokenTag::As},
    {"BY", TokenTag::By},
    {"DO", TokenTag::Do},
    {"IF", TokenTag::If},
    {"IN", TokenTag::In},
    {"IS", TokenTag::Is},
    {"ON", TokenTag::On},
    {"OR", TokenTag::Or},
    {"TO", TokenTag::To},
    {"ADD", TokenTag::Add},
    {"ALL", TokenTag::All},
    {"AND", TokenTag::And},
    {"ASC", TokenTag::Asc},
    {"AVG", TokenTag::Avg},
    {"END", TokenTag::End},
    {"FOR", TokenTag::For},
    {"INT", TokenTag::Int},
    {"KEY", TokenTag::Key},
    {"MAX", TokenTag::Max},
    {"MIN", TokenTag::Min},
    {"NOT", TokenTag::Not},
    {"SET", TokenTag::Set},
    {"SUM", TokenTag::Sum},
    {"BLOB", TokenTag::BlobKw},
    {"BOOL", TokenTag::Bool},
    {"CASE", TokenTag::Case},
    {"CAST", TokenTag::Cast},
    {"CHAR", TokenTag::Char},
    {"DATE", TokenTag::Date},
    {"DESC", TokenTag::Desc},
    {"DIFF", TokenTag::Diff},
    {"DROP", TokenTag::Drop},
    {"ELSE", TokenTag::Else},
    {"FAIL", TokenTag::Fail},
    {"FROM", TokenTag::From},
    {"INTO", TokenTag::Into},
    {"JOIN", TokenTag::Join},
    {"LAST", TokenTag::Last},
    {"LEFT", TokenTag::Left},
    {"LIKE", TokenTag::Like},
    {"LIVE", TokenTag::Live},
    {"NULL", TokenTag::Null},
    {"REAL", TokenTag::Real},
    {"TEXT", TokenTag::Text},
    {"THEN", TokenTag::Then},
    {"TIME", TokenTag::Time},
    {"TRUE", TokenTag::True},
    {"WHEN", TokenTag::When},
    {"ABORT", TokenTag::Abort},
    {"ALTER", TokenTag::Alter},
    {"BEGIN", TokenTag::Begin},
    {"COUNT", TokenTag::Count},
    {"CROSS", TokenTag::Cross},
    {"EVENT", TokenTag::Event},
    {"FALSE", TokenTag::False},
    {"FIRST", TokenTag::First},
    {"FLOAT", TokenTag::FloatKw},
    {"GROUP", TokenTag::Group},
    {"INDEX", TokenTag::Index},
    {"INNER", TokenTag::Inner},
    {"LIMIT", TokenTag::Limit},
    {"NULLS", TokenTag::Nulls},
    {"ORDER", TokenTag::Order},
    {"OUTER", TokenTag::Outer},
    {"RIGHT", TokenTag::Right},
    {"SCOPE", TokenTag::Scope},
    {"TABLE", TokenTag::Table},
    {"UNION", TokenTag::Union},
    {"USING", TokenTag::Using},
    {"WHERE", TokenTag::Where},
    {"BIGINT", TokenTag::Bigint},
    {"COLUMN", TokenTag::Column},
    {"COMMIT", TokenTag::Commit},
    {"COSINE", TokenTag::Cosine},
    {"CREATE", TokenTag::Create},
    {"DEFINE", TokenTag::Define},
    {"DELETE", TokenTag::Delete},
    {"DOUBLE", TokenTag::Double},
    {"ESCAPE", TokenTag::Escape},
    {"EXCEPT", TokenTag::Except},
    {"EXISTS", TokenTag::Exists},
    {"HAVING", TokenTag::Having},
    {"IGNORE", TokenTag::Ignore},
    {"INSERT", TokenTag::Insert},
    {"OFFSET", TokenTag::Offset},
    {"RELATE", TokenTag::Relate},
    {"REMOVE", TokenTag::Remove},
    {"RENAME", TokenTag::Rename},
    {"SELECT", TokenTag::Select},
    {"SIGNIN", TokenTag::Signin},
    {"SIGNUP", TokenTag::Signup},
    {"UNIQUE", TokenTag::Unique},
    {"UPDATE", TokenTag::Update},
    {"VALUES", TokenTag::Values},
    {"VECTOR", TokenTag::Vector},
    {"BETWEEN", TokenTag::Between},
    {"BOOLEAN", TokenTag::Boolean},
    {"CASCADE", TokenTag::Cascade},
    {"COLLATE", TokenTag::Collate},
    {"CONTENT", TokenTag::Content},
    {"DECIMAL", TokenTag::Decimal},
    {"DEFAULT", TokenTag::Default},
    {"FOREIGN", TokenTag::Foreign},
    {"INTEGER", TokenTag::IntegerKw},
    {"NOTHING", TokenTag::Nothing},
    {"NUMERIC", TokenTag::Numeric},
    {"PRIMARY", TokenTag::Primary},
    {"RELEASE", TokenTag::Release},
    {"REPLACE", TokenTag::Replace},
    {"SESSION", TokenTag::Session},
    {"TINYINT", TokenTag::Tinyint},
    {"VARCHAR", TokenTag::Varchar},
    {"CONFLICT", TokenTag::Conflict},
    {"DATETIME", TokenTag::Datetime},
    {"DISTINCT", TokenTag::Distinct},
    {"JSON_SET", TokenTag::JsonSet},
    {"ROLLBACK", TokenTag::Rollback},
    {"SMALLINT", TokenTag::Smallint},
    {"DUPLICATE", TokenTag::Duplicate},
    {"EMBEDDING", TokenTag::Embedding},
    {"EUCLIDEAN", TokenTag::Euclidean},
    {"INTERSECT", TokenTag::Intersect},
    {"RETURNING", TokenTag::Returning},
    {"SAVEPOINT", TokenTag::Savepoint},
    {"TIMESTAMP", TokenTag::Timestamp},
    {"REFERENCES", TokenTag::References},
    {"DOT_PRODUCT", TokenTag::DotProduct},
    {"PERMISSIONS", TokenTag::Permissions},
    {"TRANSACTION", TokenTag::Transaction},
    {"JSON_EXTRACT", TokenTag::JsonExtract},
    {"AUTOINCREMENT", TokenTag::AutoIncrement},
    {"VECTOR_SEARCH", TokenTag::VectorSearch},
    {"AUTO_INCREMENT", TokenTag::AutoIncrement},
    {"CONTEXT_WINDOW", TokenTag::ContextWindow},
};
// The 130 members from Create to For, with Null, True and False, make 133; the second form of
// AutoIncrement makes 134. Adding a form means raising this number.
static_assert(std::size(kKeywords) == 134);

constexpr size_t kMaxKeywordLength = 14;
// Words of 15 to 20 bytes pass the first length test in lookup_keyword but skip the table scan, so
// they become identifiers too.
constexpr size_t kLookupBufferSize = 20;

// kBucketStart[n] is the index of the first written form of length n; forms of length n
// occupy [kBucketStart[n], kBucketStart[n + 1]).
constexpr std::array<uint16_t, kMaxKeywordLength + 2> make_bucket_starts() {
  // There are two extra slots, one because lengths count from 0 and one as the end bound of the
  // longest bucket. The indexes run from 0 to 15, and starts[15] is 134, the table size.
  std::array<uint16_t, kMaxKeywordLength + 2> starts{};
  for (size_t n = 0; n < starts.size(); ++n) {
    // Each n scans from the front to the first form at least n long. Nine forms have two letters
    // and fourteen have three, so starts[2] is 0, starts[3] is 9 and starts[4] is 23. A length
    // without forms gets an empty range: starts[1] and starts[2] are both 0.
    uint16_t i = 0;
    while (i < std::size(kKeywords) && kKeywords[i].spelling.size() < n) ++i;
    starts[n] = i;
  }
  return starts;
}
constexpr auto kBucketStart = make_bucket_starts();

// The bucket ranges hold only if lengths never decrease along the table; a form placed out of
// order could fall outside its bucket and never match. Order within one length does not change the
// result.
constexpr bool keywords_sorted_by_length() {
  for (size_t i = 1; i < std::size(kKeywords); ++i) {
    if (kKeywords[i - 1].spelling.size() > kKeywords[i].spelling.size()) return false;
  }
  // In a sorted table the last form is the longest, so this one entry shows whether
  // kMaxKeywordLength is still exact.
  return kKeywords[std::size(kKeywords) - 1].spelling.size() == kMaxKeywordLength;
}
static_assert(keywords_sorted_by_length());

}  // namespace

// The tag is used directly as an index, so it must be a declared member. The view points at a
// string literal and stays valid for the whole run.
std::string_view token_tag_name(TokenTag tag) { return kTagNames[static_cast<size_t>(tag)]; }

// For "users", the five-letter bucket offers UNION and USING under the letter U, both comparisons
// fail, and the result is an identifier that still reads "users", because the folded copy serves
// only the comparison.
TokenKind lookup_keyword(std::string_view word) {
  if (word.empty() || word.size() > kLookupBufferSize) return TokenKind::make_identifier(word);
  if (word.size() <= kMaxKeywordLength) {
    char upper[kLookupBufferSize];
    for (size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      // Only a to z are folded, independent of the locale. Digits, underscores and non-ASCII bytes
      // pass through unchanged.
      upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // The forms in this range are exactly as long as the word, so the memcmp stays inside both
    // buffers and a match covers the whole word, not a prefix.
    for (size_t i = kBucketStart[word.size()]; i < kBucketStart[word.size() + 1]; ++i) {
      // The first letter rules out almost every candidate without a call.
      if (kKeywords[i].spelling[0] == upper[0] &&
          std::memcmp(kKeywords[i].spelling.data(), upper, word.size()) == 0) {
        return TokenKind(kKeywords[i].tag);
      }
    }
  }
  return TokenKind::make_identifier(word);
}

TokenKind TokenKind::borrowed_text(TokenTag tag, std::string_view text) {
  // A text too long for the length field is copied instead; no statement text is that long
  // in practice.
  if (text.size() > std::numeric_limits<uint32_t>::max()) return owned_text(tag, std::string(text));
  TokenKind k(tag);
  k.storage_ = Storage::kBorrowed;
  k.size_ = static_cast<uint32_t>(text.size());
  k.value_.view = text.data();
  return k;
}

TokenKind TokenKind::owned_text(TokenTag tag, std::string text) {
  TokenKind k(tag);
  // The storage field is set only after the allocation succeeds. If new throws, k is still kInline
  // and its destructor deletes nothing.
  k.value_.text = new std::string(std::move(text));
  k.storage_ = Storage::kOwnedText;
  return k;
}

TokenKind TokenKind::make_blob(std::vector<uint8_t> v) {
  TokenKind k(TokenTag::Blob);
  k.value_.blob = new std::vector<uint8_t>(std::move(v));
  k.storage_ = Storage::kOwnedBlob;
  return k;
}

// Copying the union as it stands is enough for inline values and borrowed views. An owned pointer
// is then replaced by a fresh allocation, because two kinds holding the same pointer would delete
// it twice.
TokenKind::TokenKind(const TokenKind& other)
    : tag_(other.tag_), storage_(other.storage_), size_(other.size_), value_(other.value_) {
  if (storage_ == Storage::kOwnedText) {
    value_.text = new std::string(*other.value_.text);
  } else if (storage_ == Storage::kOwnedBlob) {
    value_.blob = new std::vector<uint8_t>(*other.value_.blob);
  }
}

TokenKind& TokenKind::operator=(const TokenKind& other) {
  // The temporary is complete before this kind gives up its payload, so a failed allocation leaves
  // the old value in place.
  if (this != &other) *this = TokenKind(other);
  return *this;
}

TokenKind& TokenKind::operator=(TokenKind&& other) noexcept {
  // Without this test a self-move would delete the payload and then keep the dangling pointer.
  if (this != &other) {
    if (storage_ >= Storage::kOwnedText) release();
    tag_ = other.tag_;
    storage_ = other.storage_;
    size_ = other.size_;
    value_ = other.value_;
    // The source keeps its tag and a stale pointer, but kInline stops its destructor from deleting
    // what now belongs here. A moved-from text reads as empty, while a moved-from integer keeps
    // its number.
    other.storage_ = Storage::kInline;
  }
  return *this;
}

void TokenKind::release() {
  if (storage_ == Storage::kOwnedText) {
    delete value_.text;
  } else if (storage_ == Storage::kOwnedBlob) {
    delete value_.blob;
  }
  storage_ = Storage::kInline;
}

std::string TokenKind::take_text() {
  // Only the content moves out; the string object stays owned by this kind until it is destroyed
  // or assigned over.
  if (storage_ == Storage::kOwnedText) return std::move(*value_.text);
  std::string out(text());
  // A zero length makes the borrowed text read as empty from now on, as after taking an owned one.
  if (storage_ == Storage::kBorrowed && tag_ != TokenTag::Identifier) size_ = 0;
  return out;
}

const std::vector<uint8_t>& TokenKind::blob_value() const {
  // The shared empty vector gives the returned reference something to bind to when the kind holds
  // no blob.
  static const std::vector<uint8_t> kNoBytes;
  return storage_ == Storage::kOwnedBlob ? *value_.blob : kNoBytes;
}

std::vector<uint8_t> TokenKind::take_blob() {
  if (storage_ != Storage::kOwnedBlob) return {};
  return std::move(*value_.blob);
}

bool operator==(const TokenKind& a, const TokenKind& b) {
  // Integer 1 and float 1.0 already differ here. Past this line both tags agree, so one accessor
  // fits both payloads.
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case TokenTag::Integer:
      return a.integer_value() == b.integer_value();
    case TokenTag::Float:
      return a.float_value() == b.float_value();
    case TokenTag::Placeholder:
      return a.placeholder_number() == b.placeholder_number();
    case TokenTag::Blob:
      return a.blob_value() == b.blob_value();
    // The storage is not compared, so an owned and a borrowed text with the same characters are
    // equal.
    case TokenTag::String:
    case TokenTag::QuotedIdentifier:
    case TokenTag::Identifier:
    case TokenTag::Comment:
    case TokenTag::Invalid:
      return a.text() == b.text();
    // A new member with a payload needs its own case here and in debug_string, or its payload is
    // ignored.
    default:
      return true;
  }
}

std::string TokenKind::debug_string() const {
  std::string out(token_tag_name(tag_));
  switch (tag_) {
    case TokenTag::Integer:
      out += '(' + std::to_string(integer_value()) + ')';
      break;
    case TokenTag::Float:
      out += '(' + format_float_debug(float_value()) + ')';
      break;
    case TokenTag::Placeholder:
      out += '(' + std::to_string(placeholder_number()) + ')';
      break;
    case TokenTag::Blob: {
      out += "([";
      const auto& bytes = blob_value();
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
      }
      out += "])";
      break;
    }
    case TokenTag::String:
    case TokenTag::QuotedIdentifier:
    case TokenTag::Identifier:
    case TokenTag::Comment:
    case TokenTag::Invalid:
      out += '(' + format_string_debug(text()) + ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace brivak::query::sql
