#pragma once
// ExecutionResult: the successful outcome of one SQL statement.
// Thread safety: a plain value.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/src/briv_value.h"

namespace brivak::query::sql {

struct ExecutionResult {
  // SELECT: output column names in order (names may repeat); each row holds one value per
  // column, in column order.
  struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<BrivValue>> rows;
  };
  // INSERT, UPDATE, DELETE.
  struct RowsAffected {
    uint64_t count = 0;
  };
  // Schema statements.
  struct Success {};
  // BEGIN, COMMIT, ROLLBACK.
  struct TransactionControl {};

  std::variant<Rows, RowsAffected, Success, TransactionControl> value;
};

}  // namespace brivak::query::sql
