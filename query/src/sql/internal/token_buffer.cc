/*
 * Hands a used token list's memory to the thread's next lexer through a thread-local vector.
 */
#include "query/src/sql/internal/token_buffer.h"

#include <utility>

namespace brivak::query::sql::internal {
namespace {

thread_local std::vector<Token> spare_tokens;

}  // namespace

std::vector<Token> take_token_buffer() { return std::exchange(spare_tokens, {}); }

void recycle_token_buffer(std::vector<Token>& tokens) {
  const size_t capacity = tokens.capacity();
  // An equal capacity is refused too, so a list without any never passes.
  if (capacity > kMaxRetainedTokenBytes / sizeof(Token) || capacity <= spare_tokens.capacity()) return;
  // Destroys the old tokens but keeps the capacity.
  tokens.clear();
  spare_tokens = std::move(tokens);
  tokens = {};
}

}  // namespace brivak::query::sql::internal
