#pragma once
// Table permission rules (DEFINE TABLE ... PERMISSIONS) and scopes (DEFINE SCOPE, REMOVE
// SCOPE), and the checks SELECT, INSERT, UPDATE and DELETE make against the rules.
//
// A table without a DEFINE TABLE allows every operation. Once defined, each operation is
// decided by the first rule written for it: none refuses the operation ("{op} not
// permitted on table '{t}' (no matching permission rule)"); the literal false refuses it
// ("{op} denied on table '{t}' by table permission rule"); the literal true allows every
// row; any other condition is evaluated over each row, and only rows for which it is true
// are seen (SELECT), changed (UPDATE, DELETE) or written (INSERT, which refuses the
// statement otherwise). A condition that cannot be evaluated (an unknown column, CASE)
// counts as false. Rules and scopes live in memory only, are not part of any transaction
// and stay until a new DEFINE TABLE replaces all rules of the table.
//
// Thread safety: SqlPermissions is safe for concurrent use; the functions below are used
// by one statement of one connection at a time.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/execution_result.h"
#include "query/src/sql/bridge/sql_connection.h"
#include "query/src/sql/row_map.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query {
class BoundColumns;
}  // namespace brivak::query

namespace brivak::query::sql {

// The stored rules of one table, in the order written.
struct StoredTablePermissions {
  std::string table;
  std::vector<TablePermission> permissions;
};

struct ScopeDefinition {
  std::optional<uint64_t> session;  // seconds
  std::string name;
  std::optional<Expr> signup;
  std::optional<Expr> signin;
};

// The rules and scopes of every connection over one store. Names are exact byte strings.
class SqlPermissions {
 public:
  // Replaces every earlier rule of `rules.table`.
  void define_table(StoredTablePermissions rules);
  // The rules of `table`, or null when it has none. The returned rules never change.
  std::shared_ptr<const StoredTablePermissions> table(const std::string& table) const;

  void define_scope(ScopeDefinition scope);
  // Removes the scope if there is one.
  void remove_scope(const std::string& name);
  std::optional<ScopeDefinition> scope(const std::string& name) const;

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const StoredTablePermissions>> tables_ BRIVAK_GUARDED_BY(mu_);
  std::unordered_map<std::string, ScopeDefinition> scopes_ BRIVAK_GUARDED_BY(mu_);
};

// Which rows of a table an operation may touch: every row (`condition` null) or the rows
// for which `condition` is true.
struct RowPermission {
  std::shared_ptr<const StoredTablePermissions> rules;  // keeps `condition` alive
  const Expr* condition = nullptr;

  // Whether `row` (bare column names) may be touched; a condition that cannot be
  // evaluated over it counts as false.
  bool allows(const RowMap& row) const;
  // The same over a row in column slots, `bound` holding the condition's references.
  bool allows(const BoundColumns& bound, std::span<const BrivValue> columns) const;
};

// PermissionDenied when `op` is refused on `table` as a whole; otherwise the rows it may
// touch. Reads only the rules.
Result<RowPermission, SqlError> row_permission(SqlConnection& connection, const std::string& table, PermissionOp op);

// The statement-level check: PermissionDenied when `op` is refused on `table` as a whole.
Status<SqlError> check_table_permission(SqlConnection& connection, const std::string& table, PermissionOp op);

// The bare column names that `op`'s row condition on `table` reads (nothing when every row
// is allowed or the operation is refused), for callers that scan only some columns.
std::vector<std::string> permission_columns(SqlConnection& connection, const std::string& table, PermissionOp op);
// The same for a permission already looked up.
std::vector<std::string> permission_columns(const RowPermission& permission);

// INSERT: PermissionDenied "Create denied on table '{}' by table permission rule" unless
// every row (values in the column order of `table`, NULL for columns not written)
// satisfies the Create condition.
Status<SqlError> check_insert_permission(SqlConnection& connection, const SqlTable& table, const SqlValueRows& rows);
// The same for rows given as maps of the columns written (a column not written is NULL).
Status<SqlError> check_insert_permission(SqlConnection& connection, const SqlTable& table, const std::vector<RowMap>& rows);

// DEFINE TABLE, DEFINE SCOPE, REMOVE SCOPE: stored at once, never failing.
ExecutionResult execute_define_table(SqlConnection& connection, const Statement::DefineTable& define);
ExecutionResult execute_define_scope(SqlConnection& connection, const Statement::DefineScope& define);
ExecutionResult execute_remove_scope(SqlConnection& connection, const Statement::RemoveScope& remove);

}  // namespace brivak::query::sql
