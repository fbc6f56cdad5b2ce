#pragma once
// The SQL lexer: one pass over a statement text that yields its tokens (ending with Eof)
// or every lexical error it met, in text order. Comments and white space yield nothing.
// Thread safety: a Lexer is used by one thread and consumed by tokenize().

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/token.h"

namespace brivak::query::sql {

struct LexError {
  std::string message;
  // start, line and column of the first character of the token being read; end is the
  // byte offset at which the error was found.
  SourceSpan span;

  friend bool operator==(const LexError&, const LexError&) = default;
};

struct LexerOptions {
  // On: a backslash inside '...' is an ordinary character (the SQL standard's form).
  // Off: backslash escapes \n \r \t \0 \\ \' \" are recognised.
  bool standard_conforming_strings = false;
};

class Lexer {
 public:
  // `source` must outlive the returned tokens: Identifier kinds and token texts point
  // into it. Invalid UTF-8 is read as one U+FFFD character per maximal invalid subpart.
  explicit Lexer(std::string_view source, LexerOptions options = {});

  // The token list ending with Eof when no error was recorded, else every error in the
  // order met. Consumes the lexer.
  Result<std::vector<Token>, std::vector<LexError>> tokenize() &&;

 private:
  static constexpr char32_t kEnd = 0xFFFFFFFF;  // "no character": the end of the text

  char32_t peek() const;
  char32_t peek_next() const;
  char32_t advance();
  bool at_end() const { return position_ >= source_.size(); }
  void add_token(TokenKind kind);
  void add_error(std::string message);

  void scan_token();
  void scan_number(bool point_seen);
  void scan_string();
  // Bytes from position_ to the quote that likely closes the string literal being read (0
  // when no quote follows): capacity for its content.
  size_t string_literal_size_estimate() const;
  void scan_quoted_identifier(char quote);
  void scan_blob();
  void scan_dollar_placeholder();
  void scan_word();
  void skip_line_comment();
  void skip_block_comment();
  // Moves over the run of ASCII bytes from position_ for which `in_run` holds. Callers pass
  // byte classes without a line break, so each byte is one column.
  template <typename InRun>
  void skip_ascii_run(InRun in_run);
  // Appends the bytes of the character that starts at `from` and ends at position_.
  void append_consumed(std::string& out, uint64_t from) const;

  std::string_view source_;
  LexerOptions options_;
  uint64_t position_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
  std::vector<Token> tokens_;
  std::vector<LexError> errors_;
  uint32_t placeholder_count_ = 0;

  // Start of the token being read.
  uint64_t token_start_ = 0;
  uint64_t token_line_ = 1;
  uint64_t token_column_ = 1;
};

}  // namespace brivak::query::sql
