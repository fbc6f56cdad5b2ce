#pragma once
// Error propagation inside the parser's grammar operations.

#include <utility>

#include "core/src/result.h"

#define BRIVAK_SQL_CONCAT_INNER(a, b) a##b
#define BRIVAK_SQL_CONCAT(a, b) BRIVAK_SQL_CONCAT_INNER(a, b)

// `BRIVAK_SQL_ASSIGN(Expr left, parse_and_expr());` declares or assigns `lhs` from the
// value of a Result expression, or returns its error from the enclosing function.
#define BRIVAK_SQL_ASSIGN(lhs, expr) \
  BRIVAK_SQL_ASSIGN_IMPL(BRIVAK_SQL_CONCAT(brivak_sql_result_, __LINE__), lhs, expr)

#define BRIVAK_SQL_ASSIGN_IMPL(tmp, lhs, expr)                         \
  auto tmp = (expr);                                                   \
  if (tmp.is_err()) return ::brivak::make_err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
