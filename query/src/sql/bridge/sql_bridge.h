#pragma once
// SqlBridge: executes one parsed statement over a storage connection.
//
// Dispatch refuses the statement kinds it does not execute with fixed texts before anything
// else happens. SELECT of one table and INSERT ... VALUES are checked in full before they
// read or write: unsupported clauses and expression forms, functions the evaluator does not
// compute, expression trees deeper than kMaxExprDepth (checked without recursion), LIMIT
// and OFFSET that are not integer literals, column values that do not fit their columns.
// So a statement either runs as written or fails without a trace; it never answers with
// rows that silently ignore part of the query.
//
// Thread safety: a bridge and its connection are used by one statement at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/result.h"
#include "query/src/sql/ast.h"
#include "query/src/sql/bridge/execution_result.h"
#include "query/src/sql/bridge/sql_connection.h"
#include "query/src/sql/sql_error.h"

namespace brivak::query::sql {

namespace aggregate {
struct AggregateRows;
}
class JoinRowSet;
struct JoinLeaf;

using SqlResult = Result<ExecutionResult, SqlError>;

// Deepest expression tree a statement may hold. Evaluation recurses once per level, so the
// threads that run statements need stack for this depth (kStatementStackBytes).
inline constexpr size_t kMaxExprDepth = 10000;
inline constexpr size_t kStatementStackBytes = size_t{64} << 20;

// The highest placeholder index ("?" numbered from 1, "$n" as n) anywhere in a statement:
// every expression of every clause, nested SELECTs included. Walks without recursion.
class PlaceholderVisitor {
 public:
  void visit_statement(const Statement& stmt);
  void visit_expr(const Expr& expr);
  uint32_t highest() const { return highest_; }

 private:
  uint32_t highest_ = 0;
};

// InvalidArgument "expression nesting too deep" when some expression of `stmt` (nested
// SELECTs included) is more than kMaxExprDepth levels deep. Walks without recursion.
Status<SqlError> check_expression_depth(const Statement& stmt);

// What a statement is checked for before it runs, found in one walk of its expressions
// (nested SELECTs included): its highest placeholder index, as PlaceholderVisitor gives it,
// and check_expression_depth's outcome.
struct StatementChecks {
  uint32_t highest_placeholder = 0;
  Status<SqlError> depth = ok_status<SqlError>();
};
StatementChecks check_statement(const Statement& stmt);

// NotImplemented when `expr` holds a form the row evaluator never computes (CASE, CAST,
// subqueries, unknown functions, LIKE ... ESCAPE, bitwise operators, ...).
Status<SqlError> check_expression_evaluable(const Expr& expr);

// One output name per select item: "*", "{table}.*", the alias, a column's bare name,
// "{function}()" for a call, "?column?" for anything else.
std::vector<std::string> extract_select_columns(const std::vector<SelectItem>& items);

// Absent: nothing; an integer literal: its value; anything else: InvalidArgument
// "LIMIT/OFFSET must be an integer literal" (a negative literal is written as a unary minus
// and so is refused).
Result<std::optional<uint64_t>, SqlError> extract_limit(const std::optional<Expr>& expr);

// The storage column type CREATE TABLE gives a SQL type.
SqlColumnType column_type_of(const DataType& type);

// NotImplemented for the first form in `root` the row evaluator never computes ("Expression
// not yet supported: {}", "Function not yet supported: {}"). Walks without recursion.
Status<SqlError> check_evaluable(const Expr& root);

// The refusals every SELECT meets before it reads: set operations, ORDER BY positions and
// NULLS FIRST/LAST, LIMIT/OFFSET that are not integer literals, WHERE forms the evaluator
// does not compute, then the aggregate checks, HAVING without aggregates or the select
// list's forms.
Status<SqlError> check_select_clauses(const SelectStmt& select);

// An aggregate result as result rows, values in column order.
ExecutionResult aggregate_result(aggregate::AggregateRows agg);

// `project(i)` of rows 0 .. count - 1, then DISTINCT (on the projected values), OFFSET and
// LIMIT. Without DISTINCT only the rows OFFSET and LIMIT leave are projected.
ExecutionResult::Rows project_rows(std::vector<std::string> columns, size_t count,
                                   const std::function<std::vector<BrivValue>(size_t)>& project, bool distinct,
                                   uint64_t offset, std::optional<uint64_t> limit);

// What a failed transaction block answers every statement but COMMIT and ROLLBACK.
inline constexpr char kFailedBlockText[] =
    "current transaction is aborted, commands ignored until end of transaction block";

// True for the statements a failed transaction block still runs: COMMIT (END) and
// ROLLBACK, which end it.
bool ends_transaction_block(const Statement& stmt);

class SqlBridge {
 public:
  explicit SqlBridge(SqlConnection& connection) : connection_(connection) {}

  // Runs `stmt`. In a failed transaction block (status kFailed) every statement but those
  // of `ends_transaction_block` is refused with Transaction `kFailedBlockText`.
  SqlResult execute_statement(const Statement& stmt);

  // The row set of a FROM item that is a table or a join (select_join.cc). With `wanted`,
  // leaf rows hold only the columns named in it. Reads each leaf once; changes nothing.
  Result<JoinRowSet, SqlError> resolve_table_ref(const TableRef& ref,
                                                 const std::unordered_set<std::string>* wanted = nullptr);

 private:
  SqlResult execute_join_select(const SelectStmt& select);
  // Every row of one table leaf of a join: the rows of `prefetched` (a scan of the leaf's
  // `wanted` columns already run), else of a scan run here. Every leaf's rows pass through
  // here and nowhere else, on the statement's thread, so a per-row filter of a table
  // applies to joins in this one place.
  Result<JoinLeaf, SqlError> scan_leaf(const TableRef::Table& table, const std::unordered_set<std::string>* wanted,
                                       std::optional<Result<SqlValueRows, SqlError>> prefetched);
  SqlResult execute_select(const SelectStmt& select);
  SqlResult execute_insert(const Statement::Insert& insert);
  // INSERT whose rows give few of the table's columns: rows as maps of the columns given.
  SqlResult insert_sparse(const Statement::Insert& insert, const SqlTable& table, const std::string& name);
  SqlResult execute_create_table(const Statement::CreateTable& create);

  SqlConnection& connection_;
};

}  // namespace brivak::query::sql
