/*
 * Carries out DROP TABLE and ALTER TABLE by working out the whole change first and handing it to
 * the connection in one call. For ALTER TABLE, an AlterPlan starts as a copy of the definition,
 * takes the operations one after another and records which old column feeds each new one. The
 * connection is asked to alter the table only when every operation was accepted and the plan
 * differs from the original. DROP TABLE likewise settles its full list of names before anything is
 * dropped.
 */
#include "query/src/sql/bridge/schema_change.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/src/packed_row.h"

namespace brivak::query::sql {
namespace {

// Qualifiers are ignored: s.p and p name the same table.
std::string last_part(const ObjectName& name) { return name.parts.empty() ? std::string() : name.parts.back(); }

SqlError column_exists(const std::string& column, const std::string& table) {
  return SqlError::invalid_argument("Column '" + column + "' already exists in table '" + table + "'");
}

SqlError column_missing(const std::string& column, const std::string& table) {
  return SqlError::invalid_argument("Column '" + column + "' not found in table '" + table + "'");
}

bool is_not_null(const ColumnDef& c) {
  return std::any_of(c.constraints.begin(), c.constraints.end(),
                     [](const ColumnConstraint& k) { return k.kind == ColumnConstraint::Kind::NotNull; });
}

// The definition after the operations, with the old column behind each new one.
class AlterPlan {
 public:
  // Each column starts as its own source, so a table of three columns begins with 0, 1, 2. From
  // here on, sources and columns must keep the same length and order.
  explicit AlterPlan(const SqlTable& table) : change_{table, {}} {
    for (size_t i = 0; i < table.columns.size(); ++i) change_.sources.emplace_back(i);
  }

  // Column names are looked up in the copy, so each operation sees the result of those before it.
  // The original serves only to recognise the table's own stored name in RENAME TO. A failure
  // leaves earlier operations in the plan, so the caller must then discard it.
  Status<SqlError> apply(SqlConnection& connection, const SqlTable& original, const AlterTableOp& op) {
    std::vector<SqlColumn>& columns = change_.table.columns;
    const std::string& table = change_.table.name;
    return std::visit(
        [&](const auto& o) -> Status<SqlError> {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
            if (find(o.column.name)) return make_err(column_exists(o.column.name, table));
            columns.push_back(SqlColumn{o.column.name, column_type_of(o.column.data_type), !is_not_null(o.column)});
            // An empty source marks a column that no stored value feeds.
            change_.sources.emplace_back();
          } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
            std::optional<size_t> at = find(o.name);
            if (!at) return make_err(column_missing(o.name, table));
            columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(*at));
            // Must use the same index as the erase above: dropping b from a, b, c leaves sources 0
            // and 2, so c still reads its old slot.
            change_.sources.erase(change_.sources.begin() + static_cast<std::ptrdiff_t>(*at));
          } else if constexpr (std::is_same_v<T, AlterTableOp::AlterColumn>) {
            std::optional<size_t> at = find(o.name);
            if (!at) return make_err(column_missing(o.name, table));
            // The source is left alone, so a new type or nullability applies to the values of the
            // same old column.
            SqlColumn& c = columns[*at];
            if (const auto* t = std::get_if<AlterColumnAction::SetDataType>(&o.action.action)) {
              c.type = column_type_of(t->data_type);
            } else if (std::holds_alternative<AlterColumnAction::SetNotNull>(o.action.action)) {
              c.nullable = false;
            } else if (std::holds_alternative<AlterColumnAction::DropNotNull>(o.action.action)) {
              c.nullable = true;
            }
          } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
            std::optional<size_t> at = find(o.old_name);
            if (!at) return make_err(column_missing(o.old_name, table));
            // Rows are read by column name: two columns of one name could not be told apart.
            if (o.new_name != o.old_name && find(o.new_name)) return make_err(column_exists(o.new_name, table));
            // Only the name changes; the source stays. Two columns can swap names through a third:
            // a to t, b to a, t to b leaves sources 0, 1 under the names b, a.
            columns[*at].name = o.new_name;
          } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
            const std::string name = last_part(o.new_name);
            if (auto checked = storage::check_table_name(name); checked.is_err()) {
              return make_err(SqlError::invalid_argument(checked.error().text()));
            }
            // The connection still holds the old definition while the plan is built. Without the
            // first test, renaming p to q and back to p in one statement would collide with p
            // itself.
            if (name != original.name && connection.find_table(name)) {
              return make_err(SqlError::invalid_argument("Table '" + name + "' already exists"));
            }
            change_.table.name = name;
          } else {
            return make_err(SqlError::not_implemented("ADD/DROP CONSTRAINT not yet implemented"));
          }
          return ok_status<SqlError>();
        },
        op.op);
  }

  // Whether stored rows or the definition differ from `original`.
  bool changes(const SqlTable& original) const {
    if (change_.table.name != original.name || change_.table.columns != original.columns) return true;
    // Equal definitions can still hide a change. Dropping the second of two columns and adding it
    // again unchanged gives the same columns but sources 0 and none, so its old values still have
    // to go.
    for (size_t i = 0; i < change_.sources.size(); ++i) {
      if (change_.sources[i] != std::optional<size_t>(i)) return true;
    }
    return false;
  }

  const TableRewrite& change() const { return change_; }

 private:
  // The index fits both columns and sources, but only until a column is dropped.
  std::optional<size_t> find(const std::string& name) const {
    const auto& columns = change_.table.columns;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == name) return i;
    }
    return std::nullopt;
  }

  TableRewrite change_;
};

}  // namespace

SqlResult execute_drop_table(SqlConnection& connection, const Statement::DropTable& drop) {
  std::vector<std::string> names;
  for (const ObjectName& n : drop.names) {
    std::string name = last_part(n);
    // A repeated name is taken once, so DROP TABLE p, p passes p to the connection a single time.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!connection.find_table(name)) {
      if (drop.if_exists) continue;
      return make_err(SqlError::table_not_found(std::move(name)));
    }
    names.push_back(std::move(name));
  }
  // With IF EXISTS every name may have been skipped; the statement then succeeds without a call to
  // drop anything.
  if (!names.empty()) BRIVAK_TRY(connection.drop_tables(names));
  return ExecutionResult{ExecutionResult::Success{}};
}

SqlResult execute_alter_table(SqlConnection& connection, const Statement::AlterTable& alter) {
  const std::string name = last_part(alter.name);
  std::optional<SqlTable> table = connection.find_table(name);
  if (!table) return make_err(SqlError::table_not_found(name));
  // The plan works on its own copy, so table stays as it was for the comparison and the final
  // call.
  AlterPlan plan(*table);
  for (const AlterTableOp& op : alter.operations) BRIVAK_TRY(plan.apply(connection, *table, op));
  // Operations that cancel out, such as renaming a column and then renaming it back, leave nothing
  // to do and skip the rewrite.
  if (plan.changes(*table)) BRIVAK_TRY(connection.alter_table(*table, plan.change()));
  return ExecutionResult{ExecutionResult::Success{}};
}

}  // namespace brivak::query::sql
