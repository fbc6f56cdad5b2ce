/*
 * Keeps table rules and scopes in two maps behind one mutex and turns the rules into decisions for
 * statements. row_permission is the centre: it looks up a table's rules, picks the one for the
 * operation and answers with a refusal, with no condition, or with a condition to test on each
 * row. The statement check, the column listing and the INSERT checks build on that answer, and
 * RowPermission::allows applies the condition to a single row. The execute functions at the end
 * update the maps from parsed statements.
 */
#include "query/src/sql/bridge/permissions.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "query/src/sql/bridge/data_change.h"
#include "query/src/storage_bridge/expr_eval.h"

namespace brivak::query::sql {
namespace {

// Rules are filed under the last part alone, so DEFINE TABLE s.p and DEFINE TABLE p write the same
// entry. An empty name gives an empty string.
std::string last_part(const ObjectName& name) { return name.parts.empty() ? std::string() : name.parts.back(); }

// Only a bare TRUE or FALSE counts. A condition such as 1 = 1 gives nullopt and is evaluated row
// by row.
std::optional<bool> literal_bool(const Expr& e) {
  const auto* lit = e.get_if<Literal>();
  if (lit == nullptr || lit->kind() != Literal::Kind::Boolean) return std::nullopt;
  return std::get<bool>(lit->value);
}

}  // namespace

void SqlPermissions::define_table(StoredTablePermissions rules) {
  auto stored = std::make_shared<const StoredTablePermissions>(std::move(rules));
  MutexLock lock(mu_);
  // std::move is only a cast here, so stored->table can still be read as the key whichever
  // argument is evaluated first.
  tables_.insert_or_assign(stored->table, std::move(stored));
}

std::shared_ptr<const StoredTablePermissions> SqlPermissions::table(const std::string& table) const {
  MutexLock lock(mu_);
  auto it = tables_.find(table);
  // The copied pointer keeps these rules alive after the lock is released, even if a new DEFINE
  // TABLE replaces the entry meanwhile.
  return it == tables_.end() ? nullptr : it->second;
}

void SqlPermissions::define_scope(ScopeDefinition scope) {
  MutexLock lock(mu_);
  // The key needs its own copy, because the definition moved into the map keeps its name too.
  std::string name = scope.name;
  scopes_.insert_or_assign(std::move(name), std::move(scope));
}

void SqlPermissions::remove_scope(const std::string& name) {
  MutexLock lock(mu_);
  scopes_.erase(name);
}

std::optional<ScopeDefinition> SqlPermissions::scope(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = scopes_.find(name);
  if (it == scopes_.end()) return std::nullopt;
  return it->second;
}

bool RowPermission::allows(const RowMap& row) const {
  return condition == nullptr || eval_predicate(*condition, row) == PredicateResult::kTrue;
}

bool RowPermission::allows(const BoundColumns& bound, std::span<const BrivValue> columns) const {
  return condition == nullptr || eval_predicate(*condition, bound, columns) == PredicateResult::kTrue;
}

Result<RowPermission, SqlError> row_permission(SqlConnection& connection, const std::string& table, PermissionOp op) {
  RowPermission out;
  out.rules = connection.permissions().table(table);
  if (!out.rules) return out;
  const auto& rules = out.rules->permissions;
  auto rule = std::find_if(rules.begin(), rules.end(), [&](const TablePermission& p) { return p.op == op; });
  const std::string op_name(permission_op_name(op));
  if (rule == rules.end()) {
    return make_err(SqlError::permission_denied(op_name + " not permitted on table '" + table +
                                                "' (no matching permission rule)"));
  }
  const std::optional<bool> fixed = literal_bool(rule->condition);
  // fixed has three states. nullopt == false is false, so a condition that is no literal gets past
  // this test; below, nullopt != true holds, so its address is kept.
  if (fixed == false) {
    return make_err(SqlError::permission_denied(op_name + " denied on table '" + table + "' by table permission rule"));
  }
  // The pointer leads into the rule list owned by out.rules, so it must not be used once the last
  // holder of those rules is gone.
  if (fixed != true) out.condition = &rule->condition;
  return out;
}

// Success does not mean that every row may be touched: the row condition is dropped here, and the
// caller still has to apply it.
Status<SqlError> check_table_permission(SqlConnection& connection, const std::string& table, PermissionOp op) {
  auto verdict = row_permission(connection, table, op);
  if (verdict.is_err()) return make_err(std::move(verdict).error());
  return ok_status<SqlError>();
}

std::vector<std::string> permission_columns(SqlConnection& connection, const std::string& table, PermissionOp op) {
  auto verdict = row_permission(connection, table, op);
  // A refusal gives the same empty list as a rule without a condition, so callers must learn of it
  // from row_permission or check_table_permission.
  if (verdict.is_err()) return {};
  return permission_columns(*verdict);
}

std::vector<std::string> permission_columns(const RowPermission& permission) {
  std::vector<std::string> names;
  if (permission.condition == nullptr) return names;
  // Walks the expression with an explicit stack instead of recursion. Names are neither sorted nor
  // made unique: a > 1 AND a < 5 lists a twice.
  std::vector<const Expr*> stack{permission.condition};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* c = e->get_if<Expr::Column>()) names.push_back(c->name);
    expr_children(*e, stack);
  }
  return names;
}

namespace {

// INSERT's Create rule over `count` rows: `allowed(verdict, r)` says whether row r meets
// the rule's condition.
template <typename Allowed>
Status<SqlError> check_insert_rows(SqlConnection& connection, const SqlTable& table, size_t count,
                                   const Allowed& allowed) {
  // The operation is decided before any row is looked at, so a refused Create fails even when
  // count is 0.
  auto verdict = row_permission(connection, table.name, PermissionOp::Create);
  if (verdict.is_err()) return make_err(std::move(verdict).error());
  // Past this point the condition is not null, which the column-slot check below needs when it
  // binds it.
  if (verdict->condition == nullptr) return ok_status<SqlError>();
  for (size_t r = 0; r < count; ++r) {
    if (!allowed(*verdict, r)) {
      return make_err(
          SqlError::permission_denied("Create denied on table '" + table.name + "' by table permission rule"));
    }
  }
  return ok_status<SqlError>();
}

}  // namespace

Status<SqlError> check_insert_permission(SqlConnection& connection, const SqlTable& table, const SqlValueRows& rows) {
  std::optional<BoundColumns> bound;
  const size_t width = table.columns.size();
  return check_insert_rows(connection, table, rows.count, [&](const RowPermission& verdict, size_t r) {
    // The condition is known only after the rule lookup, so binding waits for the first row and is
    // then reused for the others.
    if (!bound) bound.emplace(column_names(table), std::vector<const Expr*>{verdict.condition});
    // Values lie row after row in one array: with width 3, row 2 covers slots 6 to 8.
    return verdict.allows(*bound, std::span<const BrivValue>(rows.values.data() + r * width, width));
  });
}

Status<SqlError> check_insert_permission(SqlConnection& connection, const SqlTable& table, const std::vector<RowMap>& rows) {
  return check_insert_rows(connection, table, rows.size(), [&](const RowPermission& verdict, size_t r) {
    // The condition sees the row as it will be stored: columns not written are NULL.
    RowMap row = rows[r];
    // try_emplace adds only the missing columns, so a written value is kept.
    for (const SqlColumn& c : table.columns) row.try_emplace(c.name);
    return verdict.allows(row);
  });
}

ExecutionResult execute_define_table(SqlConnection& connection, const Statement::DefineTable& define) {
  // The table itself is not looked up, so rules can be stored before it is created.
  connection.permissions().define_table(StoredTablePermissions{last_part(define.name), define.permissions});
  return ExecutionResult{ExecutionResult::Success{}};
}

ExecutionResult execute_define_scope(SqlConnection& connection, const Statement::DefineScope& define) {
  connection.permissions().define_scope(ScopeDefinition{define.session, define.name, define.signup, define.signin});
  return ExecutionResult{ExecutionResult::Success{}};
}

ExecutionResult execute_remove_scope(SqlConnection& connection, const Statement::RemoveScope& remove) {
  connection.permissions().remove_scope(remove.name);
  return ExecutionResult{ExecutionResult::Success{}};
}

}  // namespace brivak::query::sql
