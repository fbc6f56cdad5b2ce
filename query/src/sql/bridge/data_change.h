#pragma once
// UPDATE and DELETE over a storage connection.
//
// Both are checked in full before they read: the table's permission for the operation,
// expression forms the row evaluator does not compute (NotImplemented), assignments to
// columns the table lacks (ColumnNotFound). Then every row of the table is scanned inside
// the connection's transaction and exactly the rows that pass WHERE (and the permission
// condition) are rewritten or deleted by the id in their key, so rows of equal content
// are each changed once. UPDATE assignments all see the row as it was before the
// statement ('SET a = b, b = a' swaps); an assignment that cannot be evaluated stores
// NULL. A new row refused by its columns (NOT NULL, value kinds) fails the statement
// with nothing changed. A table without a definition has no rows to change.
//
// Thread safety: as the connection: one statement at a time.

#include <optional>
#include <string>
#include <vector>

#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/sql_bridge.h"
#include "query/src/sql/bridge/sql_connection.h"

namespace brivak::query::sql {

// The names of `table`'s columns, in order.
std::vector<std::string> column_names(const SqlTable& table);

// One flag per column of `table`: set for the columns WHERE or the permission condition
// reads (`permission_names`), so rows that fail the filter are never decoded in full.
std::vector<bool> filter_columns(const SqlTable& table, const std::optional<Expr>& where,
                                 const std::vector<std::string>& permission_names);

// RowsAffected with the number of rows rewritten.
SqlResult execute_update(SqlConnection& connection, const Statement::Update& update);
// RowsAffected with the number of rows deleted.
SqlResult execute_delete(SqlConnection& connection, const Statement::Delete& del);

}  // namespace brivak::query::sql
