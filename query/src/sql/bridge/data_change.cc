#include "query/src/sql/bridge/data_change.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/src/sql/bridge/permissions.h"
#include "query/src/storage_bridge/expr_eval.h"

namespace brivak::query::sql {
namespace {

std::string last_part(const ObjectName& name) { return name.parts.empty() ? std::string() : name.parts.back(); }

// The shared front of UPDATE and DELETE: the permission, the evaluability of WHERE, the
// table, and the filter over rows.
struct ChangeTarget {
  RowPermission permission;
  std::optional<SqlTable> table;
  std::vector<bool> wanted;
  std::optional<BoundColumns> bound;  // WHERE's and the condition's references, by column
};

Result<ChangeTarget, SqlError> prepare_change(SqlConnection& connection, const std::string& name, PermissionOp op,
                                              const std::optional<Expr>& where) {
  auto permission = row_permission(connection, name, op);
  if (permission.is_err()) return make_err(std::move(permission).error());
  if (where) BRIVAK_TRY(check_expression_evaluable(*where));
  ChangeTarget target{std::move(permission).value(), connection.find_table(name), {}, {}};
  if (target.table) {
    target.wanted = filter_columns(*target.table, where, permission_columns(connection, name, op));
    const Expr* bound[] = {where ? &*where : nullptr, target.permission.condition};
    target.bound.emplace(column_names(*target.table), bound);
  }
  return target;
}

RowChangeSpec change_spec(const ChangeTarget& target, const std::optional<Expr>& where) {
  RowChangeSpec spec;
  spec.filter_columns = &target.wanted;
  // `target` stays where it is while the statement runs, so the condition may refer to it.
  std::optional<SlotCondition> where_test;
  if (where) {
    where_test.emplace(*where, *target.bound);
    spec.keep_range = int_column_range(*where, *target.bound);
  }
  spec.keep = [&target, where_test, restricted = target.permission.condition != nullptr](std::span<const BrivValue> row) {
    if (where_test && (*where_test)(row) != PredicateResult::kTrue) return false;
    return !restricted || target.permission.allows(*target.bound, row);
  };
  return spec;
}

}  // namespace

std::vector<std::string> column_names(const SqlTable& table) {
  std::vector<std::string> names;
  names.reserve(table.columns.size());
  for (const SqlColumn& c : table.columns) names.push_back(c.name);
  return names;
}

namespace {

void mark_column(const SqlTable& table, const std::string& name, std::vector<bool>& wanted) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) wanted[i] = true;
  }
}

// Flags in `wanted` the columns of `table` that `root` refers to.
void mark_columns(const SqlTable& table, const Expr& root, std::vector<bool>& wanted) {
  walk_expr(root, [&](const Expr& e) {
    if (const auto* c = e.get_if<Expr::Column>()) mark_column(table, c->name, wanted);
    return true;
  });
}

}  // namespace

std::vector<bool> filter_columns(const SqlTable& table, const std::optional<Expr>& where,
                                 const std::vector<std::string>& permission_names) {
  std::vector<bool> wanted(table.columns.size(), false);
  for (const std::string& n : permission_names) mark_column(table, n, wanted);
  if (where) mark_columns(table, *where, wanted);
  return wanted;
}

SqlResult execute_update(SqlConnection& connection, const Statement::Update& update) {
  const std::string name = last_part(update.table);
  auto prepared = prepare_change(connection, name, PermissionOp::Update, update.where_clause);
  if (prepared.is_err()) return make_err(std::move(prepared).error());
  for (const Assignment& a : update.assignments) BRIVAK_TRY(check_expression_evaluable(a.value));
  const ChangeTarget& target = *prepared;
  if (!target.table) return ExecutionResult{ExecutionResult::RowsAffected{0}};
  for (const Assignment& a : update.assignments) {
    const auto& cols = target.table->columns;
    // A value for a column the table lacks would be dropped without a word.
    if (std::none_of(cols.begin(), cols.end(), [&](const SqlColumn& c) { return c.name == a.column; })) {
      return make_err(SqlError::column_not_found(a.column));
    }
  }

  // Each assignment writes the first column of its name; its value reads the row's slots
  // through references bound once for the statement.
  const std::vector<std::string> names = column_names(*target.table);
  std::vector<size_t> assigned;
  std::vector<const Expr*> values_of;
  for (const Assignment& a : update.assignments) {
    assigned.push_back(static_cast<size_t>(std::find(names.begin(), names.end(), a.column) - names.begin()));
    values_of.push_back(&a.value);
  }
  const BoundColumns bound(names, values_of);
  // The connection decodes only the columns the assignments read and keeps the stored
  // bytes of those they do not write.
  std::vector<bool> reads(names.size(), false);
  std::vector<bool> writes(names.size(), false);
  for (size_t i = 0; i < assigned.size(); ++i) {
    mark_columns(*target.table, *values_of[i], reads);
    writes[assigned[i]] = true;
  }
  std::vector<BrivValue> values;
  RowChangeSpec spec = change_spec(target, update.where_clause);
  spec.rewrite_reads = &reads;
  spec.rewrite_writes = &writes;
  spec.rewrite = [&](std::span<BrivValue> row) -> Status<SqlError> {
    // Every assignment is computed from the row as it was before any is stored.
    values.clear();
    for (const Assignment& a : update.assignments) {
      if (const auto* lit = a.value.get_if<Literal>()) {
        values.push_back(literal_to_core(*lit));
      } else {
        std::optional<BrivValue> v = eval_expr(a.value, bound, row);
        values.push_back(v ? std::move(*v) : BrivValue());
      }
    }
    // change_rows hands over one value per table column, and every assigned column is one.
    for (size_t i = 0; i < values.size(); ++i) row[assigned[i]] = std::move(values[i]);
    return ok_status<SqlError>();
  };
  auto changed = connection.change_rows(*target.table, spec);
  if (changed.is_err()) return make_err(std::move(changed).error());
  return ExecutionResult{ExecutionResult::RowsAffected{*changed}};
}

SqlResult execute_delete(SqlConnection& connection, const Statement::Delete& del) {
  auto prepared = prepare_change(connection, last_part(del.table), PermissionOp::Delete, del.where_clause);
  if (prepared.is_err()) return make_err(std::move(prepared).error());
  const ChangeTarget& target = *prepared;
  if (!target.table) return ExecutionResult{ExecutionResult::RowsAffected{0}};
  auto changed = connection.change_rows(*target.table, change_spec(target, del.where_clause));
  if (changed.is_err()) return make_err(std::move(changed).error());
  return ExecutionResult{ExecutionResult::RowsAffected{*changed}};
}

}  // namespace brivak::query::sql
