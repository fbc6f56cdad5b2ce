#include "query/src/sql/bridge/sql_bridge.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/src/unicode.h"
#include "query/src/sql/aggregate/aggregate.h"
#include "query/src/sql/bridge/data_change.h"
#include "query/src/sql/bridge/permissions.h"
#include "query/src/sql/bridge/schema_change.h"
#include "query/src/sql/stable_merge_sort.h"
#include "query/src/sql/unsupported_expr.h"
#include "query/src/storage_bridge/expr_eval.h"

// Binds the value of a Result expression to `lhs`, or returns its error.
#define SQL_TRY_ASSIGN(lhs, expr)                                           \
  auto SQL_CONCAT(sql_try_, __LINE__) = (expr);                             \
  if (SQL_CONCAT(sql_try_, __LINE__).is_err())                              \
    return ::brivak::make_err(std::move(SQL_CONCAT(sql_try_, __LINE__)).error()); \
  lhs = std::move(SQL_CONCAT(sql_try_, __LINE__)).value()
#define SQL_CONCAT_INNER(a, b) a##b
#define SQL_CONCAT(a, b) SQL_CONCAT_INNER(a, b)

namespace brivak::query::sql {
namespace {

// Whether the non-null values in slot `slot` of `count` rows of `stride` values each are
// all of one kind that compare_values orders as a strict weak order: Int, Float without NaN, UInt,
// Text, or the kinds it holds equal to one another (Bool, Binary, Array, Object, Ref).
// NULL orders below all of them. (Int and Float together are not one kind: an Int past
// 2^53 and a Float may compare equal while two such Ints do not.)
// The one kind of the non-null values (kNone for none), or nothing when they are of
// several kinds or hold a NaN.
enum class OrderedKind { kNone, kInt, kFloat, kUnsigned, kText, kUnordered };
std::optional<OrderedKind> ordered_kind(std::span<const BrivValue> values, size_t slot, size_t stride, size_t count) {
  using Kind = OrderedKind;
  Kind seen = Kind::kNone;
  for (size_t r = 0; r < count; ++r) {
    const BrivValue* v = &values[r * stride + slot];
    if (v->is_null()) continue;
    Kind kind = Kind::kUnordered;
    switch (v->tag()) {
      case BrivValue::Tag::kInt:
        kind = Kind::kInt;
        break;
      case BrivValue::Tag::kFloat:
        if (std::isnan(v->as_float())) return std::nullopt;
        kind = Kind::kFloat;
        break;
      case BrivValue::Tag::kUInt:
        kind = Kind::kUnsigned;
        break;
      case BrivValue::Tag::kText:
        kind = Kind::kText;
        break;
      default:
        break;
    }
    if (seen != Kind::kNone && seen != kind) return std::nullopt;
    seen = kind;
  }
  return seen;
}

bool one_ordered_kind(std::span<const BrivValue> values, size_t slot, size_t stride, size_t count) {
  return ordered_kind(values, slot, stride, count).has_value();
}

// The rows an ORDER BY ... LIMIT answers from, kept as a scan hands its parts over: per part
// the `keep` rows first in (sort values, row position) order, and each sort key's value
// kind. When every key's values are of one ordered kind over all rows, those rows in row
// order give the statement's answer: a stable sort of them orders them as a sort of all
// rows would, and no other row is among its first `keep`.
class TopRowsSink : public ValueRowSink {
 public:
  // `before(a, b)`: whether row values `a` sort before `b` (a strict weak order on values of
  // one kind per key).
  TopRowsSink(size_t keep, std::vector<size_t> key_slots,
              std::function<bool(const BrivValue*, const BrivValue*)> before)
      : keep_(keep), key_slots_(std::move(key_slots)), before_(std::move(before)) {}

  void begin(size_t parts) override { parts_.resize(parts); }
  void rows(size_t part, const SqlValueRows& batch) override {
    Part& p = parts_[part];
    if (p.kinds.empty()) p.kinds.assign(key_slots_.size(), OrderedKind::kNone);
    for (size_t k = 0; k < key_slots_.size() && !p.mixed; ++k) {
      const auto kind = ordered_kind(batch.values, key_slots_[k], batch.width, batch.count);
      if (!kind || !joins(p.kinds[k], *kind)) p.mixed = true;
    }
    for (size_t r = 0; r < batch.count && !p.mixed; ++r, ++p.seen) {
      const BrivValue* row = batch.values.data() + r * batch.width;
      const uint64_t position = (uint64_t{part} << 40) | p.seen;
      if (p.heap.size() < keep_) {
        p.heap.push_back(Row{position, std::vector<BrivValue>(row, row + batch.width)});
        std::push_heap(p.heap.begin(), p.heap.end(), worse());
      } else if (keep_ > 0 && less(row, position, p.heap.front())) {
        // The worst kept row makes room.
        std::pop_heap(p.heap.begin(), p.heap.end(), worse());
        p.heap.back().position = position;
        std::copy(row, row + batch.width, p.heap.back().values.begin());
        std::push_heap(p.heap.begin(), p.heap.end(), worse());
      }
    }
  }

  // The kept rows in row order, or nothing when some key's values are not of one ordered kind.
  std::optional<SqlValueRows> finish(size_t width) {
    std::vector<OrderedKind> kinds(key_slots_.size(), OrderedKind::kNone);
    std::vector<Row*> all;
    for (Part& p : parts_) {
      if (p.mixed) return std::nullopt;
      for (size_t k = 0; k < p.kinds.size(); ++k) {
        if (!joins(kinds[k], p.kinds[k])) return std::nullopt;
      }
      for (Row& r : p.heap) all.push_back(&r);
    }
    std::sort(all.begin(), all.end(), [&](const Row* a, const Row* b) { return less(a->values.data(), a->position, *b); });
    if (all.size() > keep_) all.resize(keep_);
    std::sort(all.begin(), all.end(), [](const Row* a, const Row* b) { return a->position < b->position; });
    SqlValueRows out;
    out.width = width;
    out.count = all.size();
    for (Row* r : all) std::move(r->values.begin(), r->values.end(), std::back_inserter(out.values));
    return out;
  }

 private:
  struct Row {
    uint64_t position;  // (part, row within it): row order
    std::vector<BrivValue> values;
  };
  struct Part {
    std::vector<Row> heap;  // the best rows, worst on top
    std::vector<OrderedKind> kinds;
    uint64_t seen = 0;
    bool mixed = false;
  };
  // Folds `kind` into `seen`; false when they differ.
  static bool joins(OrderedKind& seen, OrderedKind kind) {
    if (kind == OrderedKind::kNone) return true;
    if (seen != OrderedKind::kNone && seen != kind) return false;
    seen = kind;
    return true;
  }
  bool less(const BrivValue* a, uint64_t a_position, const Row& b) const {
    if (before_(a, b.values.data())) return true;
    return !before_(b.values.data(), a) && a_position < b.position;
  }
  // The heap order: the row kept last on top.
  struct Worse {
    const TopRowsSink* sink;
    bool operator()(const Row& a, const Row& b) const { return sink->less(a.values.data(), a.position, b); }
  };
  Worse worse() const { return Worse{this}; }

  size_t keep_;
  std::vector<size_t> key_slots_;
  std::function<bool(const BrivValue*, const BrivValue*)> before_;
  std::vector<Part> parts_;
};

// The most rows of an ordered answer (OFFSET + LIMIT) a scan keeps per part instead of
// gathering every row.
constexpr uint64_t kMaxTopRows = 4096;

constexpr size_t kMaxTableNameBytes = 43;

// The expressions of one statement, walked with explicit work lists: the root expressions
// of every clause, then for each node its children, and the SELECTs nested in subqueries.
class StatementWalker {
 public:
  // Calls `visit(expr, depth)` for every expression node (roots at depth 1). Stops early
  // when `visit` returns false.
  template <typename Visit>
  static void walk(const Statement& stmt, Visit&& visit) {
    StatementWalker w;
    w.add_statement(stmt);
    w.run(visit);
  }

 private:
  void add_root(const Expr& e) { exprs_.push_back({&e, 1}); }
  void add_root(const std::optional<Expr>& e) {
    if (e) add_root(*e);
  }
  void add_items(const std::vector<SelectItem>& items) {
    for (const SelectItem& item : items) {
      if (const auto* ex = std::get_if<SelectItem::Expression>(&item.item)) add_root(ex->expr);
    }
  }
  void add_table_ref(const TableRef& ref) { refs_.push_back(&ref); }
  void add_from(const std::optional<FromClause>& from) {
    if (!from) return;
    for (const TableRef& r : from->tables) add_table_ref(r);
  }
  void add_select(const SelectStmt& s) {
    add_items(s.columns);
    add_from(s.from);
    add_root(s.where_clause);
    for (const Expr& e : s.group_by) add_root(e);
    add_root(s.having);
    for (const OrderByItem& o : s.order_by) add_root(o.expr);
    add_root(s.limit);
    add_root(s.offset);
    for (const auto& [op, other] : s.set_ops) {
      if (other) selects_.push_back(other.get());
    }
  }
  void add_returning(const std::optional<std::vector<SelectItem>>& r) {
    if (r) add_items(*r);
  }
  void add_statement(const Statement& stmt) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, SelectStmt>) {
            add_select(s);
          } else if constexpr (std::is_same_v<T, Statement::Insert>) {
            if (const auto* v = std::get_if<InsertSource::Values>(&s.source.source)) {
              for (const auto& row : v->rows) {
                for (const Expr& e : row) add_root(e);
              }
            } else if (const auto* q = std::get_if<InsertSource::Select>(&s.source.source)) {
              selects_.push_back(&*q->query);
            }
            if (s.on_conflict) {
              for (const Assignment& a : s.on_conflict->action.assignments) add_root(a.value);
            }
            add_returning(s.returning);
          } else if constexpr (std::is_same_v<T, Statement::Update>) {
            for (const Assignment& a : s.assignments) add_root(a.value);
            add_from(s.from);
            add_root(s.where_clause);
            add_returning(s.returning);
          } else if constexpr (std::is_same_v<T, Statement::Delete>) {
            add_from(s.using_clause);
            add_root(s.where_clause);
            add_returning(s.returning);
          } else if constexpr (std::is_same_v<T, Statement::CreateTable>) {
            for (const ColumnDef& c : s.columns) {
              for (const ColumnConstraint& k : c.constraints) add_root(k.default_value);
            }
          } else if constexpr (std::is_same_v<T, Statement::AlterTable>) {
            for (const AlterTableOp& op : s.operations) {
              if (const auto* add = std::get_if<AlterTableOp::AddColumn>(&op.op)) {
                for (const ColumnConstraint& k : add->column.constraints) add_root(k.default_value);
              } else if (const auto* alter = std::get_if<AlterTableOp::AlterColumn>(&op.op)) {
                if (const auto* d = std::get_if<AlterColumnAction::SetDefault>(&alter->action.action)) {
                  add_root(d->value);
                }
              }
            }
          } else if constexpr (std::is_same_v<T, Statement::CreateIndex>) {
            add_root(s.where_clause);
          } else if constexpr (std::is_same_v<T, Statement::Explain>) {
            statements_.push_back(&*s.statement);
          } else if constexpr (std::is_same_v<T, Statement::DefineScope>) {
            add_root(s.signup);
            add_root(s.signin);
          } else if constexpr (std::is_same_v<T, Statement::DefineTable>) {
            for (const TablePermission& p : s.permissions) add_root(p.condition);
          } else if constexpr (std::is_same_v<T, Statement::Relate>) {
            add_root(s.from);
            add_root(s.to);
            for (const Assignment& a : s.assignments) add_root(a.value);
            add_root(s.content);
            add_returning(s.returning);
          } else if constexpr (std::is_same_v<T, Statement::LiveSelect>) {
            add_select(s.query);
          } else if constexpr (std::is_same_v<T, Statement::DefineEvent>) {
            add_root(s.when);
            add_root(s.then);
          }
        },
        stmt.statement);
  }

  template <typename Visit>
  void run(Visit& visit) {
    std::vector<const Expr*> children;
    for (;;) {
      if (!exprs_.empty()) {
        auto [e, depth] = exprs_.back();
        exprs_.pop_back();
        if (!visit(*e, depth)) return;
        if (const auto* sq = e->get_if<Expr::Subquery>()) selects_.push_back(&*sq->query);
        if (const auto* ex = e->get_if<Expr::Exists>()) selects_.push_back(&*ex->query);
        if (const auto* in = e->get_if<Expr::InSubquery>()) selects_.push_back(&*in->subquery);
        children.clear();
        expr_children(*e, children);
        for (auto it = children.rbegin(); it != children.rend(); ++it) exprs_.push_back({*it, depth + 1});
      } else if (!refs_.empty()) {
        const TableRef* r = refs_.back();
        refs_.pop_back();
        if (const auto* j = std::get_if<TableRef::Join>(&r->ref)) {
          if (j->left) refs_.push_back(j->left.get());
          if (j->right) refs_.push_back(j->right.get());
          if (j->condition) {
            if (const auto* on = std::get_if<JoinCondition::On>(&j->condition->condition)) add_root(on->expr);
          }
        } else if (const auto* sq = std::get_if<TableRef::Subquery>(&r->ref)) {
          selects_.push_back(&*sq->query);
        } else if (const auto* f = std::get_if<TableRef::TableFunction>(&r->ref)) {
          for (const Expr& e : f->args) add_root(e);
        }
      } else if (!selects_.empty()) {
        const SelectStmt* s = selects_.back();
        selects_.pop_back();
        add_select(*s);
      } else if (!statements_.empty()) {
        const Statement* s = statements_.back();
        statements_.pop_back();
        add_statement(*s);
      } else {
        return;
      }
    }
  }

  std::vector<std::pair<const Expr*, size_t>> exprs_;
  std::vector<const TableRef*> refs_;
  std::vector<const SelectStmt*> selects_;
  std::vector<const Statement*> statements_;
};

std::string function_name_upper(const FunctionCall& f) {
  return f.name.parts.empty() ? std::string() : to_upper(f.name.parts.back());
}

bool is_scalar_function(std::string_view upper) {
  return upper == "UPPER" || upper == "LOWER" || upper == "LENGTH" || upper == "LEN" || upper == "COALESCE";
}

}  // namespace

Status<SqlError> check_evaluable(const Expr& root) {
  // A literal or a column (an INSERT's every value, as a rule) has no children to walk.
  if (root.kind() == Expr::Kind::Literal || root.kind() == Expr::Kind::Column) return ok_status<SqlError>();
  std::optional<SqlError> error;
  walk_expr(root, [&](const Expr& e) {
    switch (e.kind()) {
      case Expr::Kind::Literal:
      case Expr::Kind::Column:
      case Expr::Kind::InList:
      case Expr::Kind::Between:
      case Expr::Kind::IsNull:
        return true;
      case Expr::Kind::Like:
        if (e.get_if<Expr::Like>()->escape) {
          error = SqlError::not_implemented("Expression not yet supported: LIKE ... ESCAPE");
          return false;
        }
        return true;
      case Expr::Kind::BinaryOp: {
        const BinaryOperator op = e.get_if<Expr::BinaryOp>()->op;
        if (op > BinaryOperator::Like) {
          error = SqlError::not_implemented("Expression not yet supported: " +
                                            std::string(binary_operator_label(op)));
          return false;
        }
        return true;
      }
      case Expr::Kind::UnaryOp: {
        const UnaryOperator op = e.get_if<Expr::UnaryOp>()->op;
        if (op == UnaryOperator::BitNot) {
          error = SqlError::not_implemented("Expression not yet supported: " +
                                            std::string(unary_operator_label(op)));
          return false;
        }
        return true;
      }
      case Expr::Kind::Function: {
        const FunctionCall& f = *e.get_if<FunctionCall>();
        std::string name = function_name_upper(f);
        if (!is_scalar_function(name) || f.distinct) {
          error = SqlError::not_implemented("Function not yet supported: " + name);
          return false;
        }
        return true;
      }
      default:
        error = SqlError::not_implemented("Expression not yet supported: " +
                                          std::string(expression_kind_label(e)));
        return false;
    }
  });
  if (error) return make_err(std::move(*error));
  return ok_status<SqlError>();
}

namespace {

std::string last_part(const ObjectName& name) { return name.parts.empty() ? std::string() : name.parts.back(); }

BrivValue null_value() { return BrivValue(); }

// The value of an INSERT item: literals as written, other expressions evaluated over an
// empty row; what cannot be evaluated there (a column reference) stores NULL.
BrivValue insert_value(const Expr& e) {
  if (const auto* lit = e.get_if<Literal>()) return literal_to_core(*lit);
  std::optional<BrivValue> v = eval_expr(e, RowMap{});
  return v ? std::move(*v) : null_value();
}

// A text key for DISTINCT: equal for values equal in kind and content (NULL equals NULL,
// -0.0 equals 0.0).
void append_distinct_key(std::string& key, const BrivValue& v) {
  if (v.tag() == BrivValue::Tag::kFloat && v.as_float() == 0.0) {
    key += BrivValue::floating(0.0).debug();
  } else {
    key += v.debug();
  }
  key.push_back('\x1f');
}

}  // namespace

void PlaceholderVisitor::visit_statement(const Statement& stmt) {
  StatementWalker::walk(stmt, [&](const Expr& e, size_t) {
    if (const auto* p = e.get_if<Expr::Placeholder>()) highest_ = std::max(highest_, p->number);
    return true;
  });
}

void PlaceholderVisitor::visit_expr(const Expr& expr) {
  walk_expr(expr, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Placeholder>()) highest_ = std::max(highest_, p->number);
    return true;
  });
}

Status<SqlError> check_expression_evaluable(const Expr& expr) { return check_evaluable(expr); }

namespace {

SqlError too_deep_error() { return SqlError::invalid_argument("expression nesting too deep"); }

}  // namespace

Status<SqlError> check_expression_depth(const Statement& stmt) {
  bool too_deep = false;
  StatementWalker::walk(stmt, [&](const Expr&, size_t depth) {
    too_deep = depth > kMaxExprDepth;
    return !too_deep;
  });
  if (too_deep) return make_err(too_deep_error());
  return ok_status<SqlError>();
}

StatementChecks check_statement(const Statement& stmt) {
  StatementChecks out;
  bool too_deep = false;
  StatementWalker::walk(stmt, [&](const Expr& e, size_t depth) {
    if (const auto* p = e.get_if<Expr::Placeholder>()) out.highest_placeholder = std::max(out.highest_placeholder, p->number);
    too_deep = too_deep || depth > kMaxExprDepth;
    return true;
  });
  if (too_deep) out.depth = make_err(too_deep_error());
  return out;
}

std::vector<std::string> extract_select_columns(const std::vector<SelectItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const SelectItem& item : items) {
    std::visit(
        [&](const auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, SelectItem::Wildcard>) {
            names.emplace_back("*");
          } else if constexpr (std::is_same_v<T, SelectItem::QualifiedWildcard>) {
            names.push_back(it.table + ".*");
          } else {
            if (it.alias) {
              names.push_back(*it.alias);
            } else if (const auto* c = it.expr.template get_if<Expr::Column>()) {
              names.push_back(c->name);
            } else if (const auto* f = it.expr.template get_if<FunctionCall>()) {
              names.push_back(last_part(f->name) + "()");
            } else {
              names.emplace_back("?column?");
            }
          }
        },
        item.item);
  }
  return names;
}

Result<std::optional<uint64_t>, SqlError> extract_limit(const std::optional<Expr>& expr) {
  if (!expr) return std::optional<uint64_t>();
  if (const auto* lit = expr->get_if<Literal>()) {
    if (lit->kind() == Literal::Kind::Integer) {
      const int64_t v = std::get<int64_t>(lit->value);
      // The lexer yields no negative literal; a value that does not fit is no count.
      if (v >= 0) return std::optional<uint64_t>(static_cast<uint64_t>(v));
    }
  }
  return make_err(SqlError::invalid_argument("LIMIT/OFFSET must be an integer literal"));
}

SqlColumnType column_type_of(const DataType& type) {
  switch (type.kind) {
    case DataType::Kind::TinyInt:
    case DataType::Kind::SmallInt:
    case DataType::Kind::Int:
    case DataType::Kind::BigInt:
      return SqlColumnType::kInt;
    case DataType::Kind::Float:
    case DataType::Kind::Double:
      return SqlColumnType::kFloat;
    case DataType::Kind::Blob:
      return SqlColumnType::kBinary;
    case DataType::Kind::Boolean:
      return SqlColumnType::kBool;
    case DataType::Kind::Char:
    case DataType::Kind::Varchar:
    case DataType::Kind::Text:
    case DataType::Kind::Date:
    case DataType::Kind::Time:
    case DataType::Kind::Timestamp:
    case DataType::Kind::Vector:
    case DataType::Kind::Embedding:
    case DataType::Kind::Custom:
      return SqlColumnType::kText;
  }
  return SqlColumnType::kText;
}

bool ends_transaction_block(const Statement& stmt) {
  return stmt.kind() == Statement::Kind::Commit || stmt.kind() == Statement::Kind::Rollback;
}

SqlResult SqlBridge::execute_statement(const Statement& stmt) {
  auto refuse = [](const char* text) -> SqlResult { return make_err(SqlError::not_implemented(text)); };
  if (connection_.status() == SqlTxnStatus::kFailed && !ends_transaction_block(stmt)) {
    return make_err(SqlError::transaction(kFailedBlockText));
  }
  switch (stmt.kind()) {
    case Statement::Kind::Select:
      return execute_select(std::get<SelectStmt>(stmt.statement));
    case Statement::Kind::Insert:
      return execute_insert(std::get<Statement::Insert>(stmt.statement));
    case Statement::Kind::Update:
      return execute_update(connection_, std::get<Statement::Update>(stmt.statement));
    case Statement::Kind::Delete:
      return execute_delete(connection_, std::get<Statement::Delete>(stmt.statement));
    case Statement::Kind::CreateTable:
      return execute_create_table(std::get<Statement::CreateTable>(stmt.statement));
    case Statement::Kind::DropTable:
      return execute_drop_table(connection_, std::get<Statement::DropTable>(stmt.statement));
    case Statement::Kind::AlterTable:
      return execute_alter_table(connection_, std::get<Statement::AlterTable>(stmt.statement));
    case Statement::Kind::CreateIndex:
    case Statement::Kind::DropIndex:
      return ExecutionResult{ExecutionResult::Success{}};
    case Statement::Kind::Begin:
      BRIVAK_TRY(connection_.begin());
      return ExecutionResult{ExecutionResult::TransactionControl{}};
    case Statement::Kind::Commit:
      BRIVAK_TRY(connection_.commit());
      return ExecutionResult{ExecutionResult::TransactionControl{}};
    case Statement::Kind::Rollback:
      if (std::get<Statement::Rollback>(stmt.statement).savepoint) {
        return refuse("ROLLBACK TO SAVEPOINT not yet implemented");
      }
      BRIVAK_TRY(connection_.rollback());
      return ExecutionResult{ExecutionResult::TransactionControl{}};
    case Statement::Kind::Savepoint:
      return refuse("SAVEPOINT not yet implemented");
    case Statement::Kind::ReleaseSavepoint:
      return refuse("RELEASE SAVEPOINT not yet implemented");
    case Statement::Kind::Explain:
      return refuse("EXPLAIN not yet implemented");
    case Statement::Kind::DefineScope:
      return execute_define_scope(connection_, std::get<Statement::DefineScope>(stmt.statement));
    case Statement::Kind::DefineTable:
      return execute_define_table(connection_, std::get<Statement::DefineTable>(stmt.statement));
    case Statement::Kind::RemoveScope:
      return execute_remove_scope(connection_, std::get<Statement::RemoveScope>(stmt.statement));
    case Statement::Kind::Relate:
      return refuse("RELATE not yet implemented \u2014 graph execution engine required");
    case Statement::Kind::LiveSelect:
      return refuse("LIVE SELECT not yet implemented \u2014 CDC subscription engine required");
    case Statement::Kind::DefineEvent:
      return refuse("DEFINE EVENT not yet implemented \u2014 event trigger engine required");
  }
  return refuse("statement not yet implemented");
}

SqlResult SqlBridge::execute_create_table(const Statement::CreateTable& create) {
  const std::string name = last_part(create.name);
  if (name.size() > kMaxTableNameBytes) {
    return make_err(SqlError::invalid_argument("Table name too long: " + std::to_string(name.size()) +
                                               " bytes (maximum 43)"));
  }
  if (connection_.find_table(name)) {
    if (create.if_not_exists) return ExecutionResult{ExecutionResult::Success{}};
    return make_err(SqlError::invalid_argument("Table '" + name + "' already exists"));
  }
  SqlTable table{name, {}};
  std::unordered_set<std::string> seen;
  for (const ColumnDef& c : create.columns) {
    // Rows are packed by column name: two columns of one name could not be told apart.
    if (!seen.insert(c.name).second) {
      return make_err(SqlError::invalid_argument("Column '" + c.name + "' already exists in table '" + name + "'"));
    }
    bool nullable = std::none_of(c.constraints.begin(), c.constraints.end(),
                                 [](const ColumnConstraint& k) { return k.kind == ColumnConstraint::Kind::NotNull; });
    table.columns.push_back(SqlColumn{c.name, column_type_of(c.data_type), nullable});
  }
  BRIVAK_TRY(connection_.create_table(std::move(table)));
  return ExecutionResult{ExecutionResult::Success{}};
}

SqlResult SqlBridge::execute_insert(const Statement::Insert& insert) {
  BRIVAK_TRY(check_table_permission(connection_, last_part(insert.table), PermissionOp::Create));
  if (std::holds_alternative<InsertSource::Select>(insert.source.source)) {
    return make_err(SqlError::not_implemented("INSERT ... SELECT not yet supported"));
  }
  if (std::holds_alternative<InsertSource::DefaultValues>(insert.source.source)) {
    return make_err(SqlError::not_implemented("INSERT DEFAULT VALUES not yet supported"));
  }
  const auto& values = std::get<InsertSource::Values>(insert.source.source);
  for (const auto& row : values.rows) {
    for (const Expr& e : row) BRIVAK_TRY(check_evaluable(e));
  }
  const std::string name = last_part(insert.table);
  std::optional<SqlTable> table = connection_.find_table(name);
  if (!table) {
    if (!insert.columns) {
      return make_err(SqlError::invalid_argument("INSERT requires column names when table has no schema"));
    }
    return make_err(SqlError::execution("Insert failed: Invalid argument: Table '" + name + "' not found"));
  }
  // Each written column's slot among the table's columns, found once: rows are built in
  // column order, with no map or name per row.
  const size_t width = table->columns.size();
  std::vector<size_t> slots;
  if (insert.columns) {
    slots.reserve(insert.columns->size());
    for (const std::string& c : *insert.columns) {
      auto known = std::find_if(table->columns.begin(), table->columns.end(),
                                [&](const SqlColumn& col) { return col.name == c; });
      // A value for a column the table lacks would be dropped without a word.
      if (known == table->columns.end()) return make_err(SqlError::column_not_found(c));
      slots.push_back(static_cast<size_t>(known - table->columns.begin()));
    }
  } else {
    for (size_t c = 0; c < width; ++c) slots.push_back(c);
  }

  // Rows in column order hold a slot for every column of the table. That is about the
  // statement's own size when it gives (nearly) every column of each row; a statement that
  // writes a few columns of a wide table would multiply it, so its rows keep only the
  // columns given, as maps.
  const size_t count = values.rows.size();
  size_t given = 0;
  for (const auto& exprs : values.rows) given += std::min(slots.size(), exprs.size());
  if (width > 0 && count > (2 * given + count) / width) return insert_sparse(insert, *table, name);

  SqlValueRows rows;
  rows.width = width;
  rows.count = count;
  rows.values.resize(rows.count * width);
  for (size_t r = 0; r < rows.count; ++r) {
    const auto& exprs = values.rows[r];
    BrivValue* row = rows.values.data() + r * width;
    // A column named twice keeps its last value.
    const size_t n = std::min(slots.size(), exprs.size());
    for (size_t k = 0; k < n; ++k) row[slots[k]] = insert_value(exprs[k]);
    for (size_t c = 0; c < width; ++c) {
      if (!table->columns[c].nullable && row[c].is_null()) {
        return make_err(SqlError::constraint("NOT NULL constraint failed: " + name + "." + table->columns[c].name));
      }
    }
  }
  BRIVAK_TRY(check_insert_permission(connection_, *table, rows));
  SQL_TRY_ASSIGN(uint64_t written, connection_.insert_values(*table, rows));
  return ExecutionResult{ExecutionResult::RowsAffected{written}};
}

SqlResult SqlBridge::insert_sparse(const Statement::Insert& insert, const SqlTable& table, const std::string& name) {
  const auto& values = std::get<InsertSource::Values>(insert.source.source);
  std::vector<std::string> names;
  if (insert.columns) {
    names = *insert.columns;
  } else {
    for (const SqlColumn& c : table.columns) names.push_back(c.name);
  }
  std::vector<RowMap> rows;
  rows.reserve(values.rows.size());
  for (const auto& exprs : values.rows) {
    RowMap row;
    // A column named twice keeps its last value.
    const size_t n = std::min(names.size(), exprs.size());
    for (size_t k = 0; k < n; ++k) row.insert_or_assign(names[k], insert_value(exprs[k]));
    for (const SqlColumn& c : table.columns) {
      if (c.nullable) continue;
      auto it = row.find(c.name);
      if (it == row.end() || it->second.is_null()) {
        return make_err(SqlError::constraint("NOT NULL constraint failed: " + name + "." + c.name));
      }
    }
    rows.push_back(std::move(row));
  }
  BRIVAK_TRY(check_insert_permission(connection_, table, rows));
  SQL_TRY_ASSIGN(uint64_t written, connection_.insert_rows(table, rows));
  return ExecutionResult{ExecutionResult::RowsAffected{written}};
}

SqlResult SqlBridge::execute_select(const SelectStmt& select) {
  if (!select.from) return make_err(SqlError::invalid_argument("SELECT requires FROM clause"));
  if (select.from->tables.size() != 1) {
    return make_err(SqlError::not_implemented("Multi-table queries (comma-separated) not yet supported"));
  }
  const TableRef& ref = select.from->tables.front();
  if (std::holds_alternative<TableRef::Subquery>(ref.ref)) {
    return make_err(SqlError::not_implemented("Subqueries not yet supported"));
  }
  if (std::holds_alternative<TableRef::TableFunction>(ref.ref)) {
    return make_err(SqlError::not_implemented("Table functions not yet supported"));
  }
  if (std::holds_alternative<TableRef::Join>(ref.ref)) return execute_join_select(select);
  const auto& table_ref = std::get<TableRef::Table>(ref.ref);
  BRIVAK_TRY(check_select_clauses(select));
  SQL_TRY_ASSIGN(std::optional<uint64_t> limit, extract_limit(select.limit));
  SQL_TRY_ASSIGN(std::optional<uint64_t> offset, extract_limit(select.offset));
  const std::string name = last_part(table_ref.name);
  // Looked up once: the rules cannot change while the statement runs (DEFINE TABLE takes
  // the same turn).
  SQL_TRY_ASSIGN(const RowPermission permission, row_permission(connection_, name, PermissionOp::Select));
  const bool aggregate = aggregate::is_aggregate_query(select);
  std::optional<SqlTable> table = connection_.find_table(name);
  auto is_table_column = [&](const std::string& c) {
    return table && std::any_of(table->columns.begin(), table->columns.end(),
                                [&](const SqlColumn& col) { return col.name == c; });
  };
  // ORDER BY items as row keys (the qualifier is not consulted).
  std::vector<std::pair<std::string, bool>> sort_keys;
  if (!aggregate) {
    for (const OrderByItem& o : select.order_by) {
      const auto* col = o.expr.get_if<Expr::Column>();
      if (!col) return make_err(SqlError::not_implemented("ORDER BY expressions not yet supported"));
      if (!is_table_column(col->name)) {
        for (const SelectItem& item : select.columns) {
          const auto* ex = std::get_if<SelectItem::Expression>(&item.item);
          if (ex && ex->alias == col->name) {
            return make_err(SqlError::not_implemented("ORDER BY expressions not yet supported"));
          }
        }
      }
      sort_keys.emplace_back(col->name, o.asc);
    }
  }
  // Rows carry only the columns the statement can read: every column for * outside aggregate
  // queries (whose * names only the groups and aggregates), else those named anywhere in the
  // select list, WHERE, GROUP BY, HAVING or ORDER BY.
  std::optional<std::vector<bool>> wanted;
  if (table) {
    bool all = false;
    std::unordered_set<std::string> named;
    auto collect = [&](const Expr& root) {
      walk_expr(root, [&](const Expr& e) {
        if (const auto* c = e.get_if<Expr::Column>()) named.insert(c->name);
        return true;
      });
    };
    for (const SelectItem& item : select.columns) {
      if (const auto* ex = std::get_if<SelectItem::Expression>(&item.item)) {
        collect(ex->expr);
      } else {
        all = !aggregate;
      }
    }
    if (select.where_clause) collect(*select.where_clause);
    for (const OrderByItem& o : select.order_by) collect(o.expr);
    for (const Expr& g : select.group_by) collect(g);
    if (select.having) collect(*select.having);
    for (std::string& c : permission_columns(permission)) named.insert(std::move(c));
    if (!all) {
      wanted.emplace();
      for (const SqlColumn& c : table->columns) wanted->push_back(named.count(c.name) > 0);
    }
  }
  // Rows are the wanted columns of the table in column order (`slot_names`), row after row.
  SqlValueRows rows;
  std::vector<std::string> slot_names;
  // An aggregate over plain columns folds the rows batch by batch as the scan reads them,
  // never gathering them.
  std::unique_ptr<aggregate::StreamedAggregate> streamed = aggregate ? aggregate::StreamedAggregate::start(select) : nullptr;
  struct FoldSink : ValueRowSink {
    aggregate::StreamedAggregate* fold = nullptr;
    const std::vector<std::string>* names = nullptr;
    void begin(size_t parts) override { fold->begin(parts); }
    void rows(size_t part, const SqlValueRows& batch) override {
      fold->add(part, aggregate::ValueRowsView{batch.values, batch.count, names});
    }
  } sink;
  sink.fold = streamed.get();
  sink.names = &slot_names;
  // ORDER BY: whether the row values `b` sort before `a`, per key reading its slot (a column
  // the rows lack reads as nothing, equal to NULL).
  std::vector<std::optional<size_t>> key_slots;
  auto row_before = [&](const BrivValue* b, const BrivValue* a) {
    for (size_t k = 0; k < key_slots.size(); ++k) {
      const BrivValue* va = key_slots[k] ? a + *key_slots[k] : nullptr;
      const BrivValue* vb = key_slots[k] ? b + *key_slots[k] : nullptr;
      std::strong_ordering ord = std::strong_ordering::equal;
      if (va != nullptr && vb != nullptr) {
        ord = compare_values(*vb, *va);
      } else if (vb != nullptr) {
        ord = vb->is_null() ? std::strong_ordering::equal : std::strong_ordering::greater;
      } else if (va != nullptr) {
        ord = va->is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
      }
      if (ord != 0) return sort_keys[k].second ? ord < 0 : ord > 0;
    }
    return false;
  };
  // Only the first OFFSET + LIMIT rows of an ordered answer are answered: a scan keeps just
  // those candidates per part (TopRowsSink), unless DISTINCT must see every row.
  const uint64_t wanted_rows = limit ? *limit + std::min<uint64_t>(offset.value_or(0), UINT64_MAX - *limit) : 0;
  std::unique_ptr<TopRowsSink> top;
  auto read = [&](const RowFilter& keep, const std::vector<bool>* keep_columns,
                  const IntColumnRange* keep_range) -> Status<SqlError> {
    const std::vector<bool>* columns = wanted ? &*wanted : nullptr;
    if (streamed) return connection_.visit_values(*table, columns, keep, keep_columns, keep_range, sink);
    if (top) {
      BRIVAK_TRY(connection_.visit_values(*table, columns, keep, keep_columns, keep_range, *top));
      if (std::optional<SqlValueRows> kept = top->finish(slot_names.size())) {
        rows = std::move(*kept);
        return ok_status<SqlError>();
      }
      // Sort values of several kinds: the stable sort needs every row.
    }
    SQL_TRY_ASSIGN(rows, connection_.scan_values(*table, columns, keep, keep_columns, keep_range));
    return ok_status<SqlError>();
  };
  if (table) {
    for (size_t c = 0; c < table->columns.size(); ++c) {
      if (!wanted || (*wanted)[c]) slot_names.push_back(table->columns[c].name);
    }
    for (const auto& [column, asc] : sort_keys) key_slots.push_back(query::slot_of(slot_names, column));
    if (!aggregate && !sort_keys.empty() && limit && !select.distinct && wanted_rows <= kMaxTopRows) {
      std::vector<size_t> present;
      for (const auto& k : key_slots) {
        if (k) present.push_back(*k);
      }
      top = std::make_unique<TopRowsSink>(static_cast<size_t>(wanted_rows), std::move(present), row_before);
    }
    // The permission condition and WHERE go into the scan, which tests each row before it
    // builds it.
    if (permission.condition != nullptr || select.where_clause) {
      const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
      const BoundColumns bound(column_names(*table), {where, permission.condition});
      const std::optional<SlotCondition> where_test =
          where ? std::optional<SlotCondition>(std::in_place, *where, bound) : std::nullopt;
      // The filter reads only the columns WHERE and the condition name.
      const std::vector<bool> read_by_filter =
          filter_columns(*table, select.where_clause, permission_columns(permission));
      // A row WHERE rejects is rejected whatever the permission says.
      const std::optional<IntColumnRange> where_range = where ? int_column_range(*where, bound) : std::nullopt;
      BRIVAK_TRY(read(
          [&, restricted = permission.condition != nullptr](std::span<const BrivValue> r) {
            if (restricted && !permission.allows(bound, r)) return false;
            return !where_test || (*where_test)(r) == PredicateResult::kTrue;
          },
          &read_by_filter, where_range ? &*where_range : nullptr));
    } else {
      BRIVAK_TRY(read({}, nullptr, nullptr));
    }
  }
  const size_t width = rows.width;
  auto row_span = [&](size_t r) {
    return std::span<const BrivValue>(rows.values.data() + r * width, width);
  };
  auto slot_of = [&](const std::string& column) { return query::slot_of(slot_names, column); };

  if (streamed) {
    SQL_TRY_ASSIGN(aggregate::AggregateRows agg, streamed->finish(limit, offset));
    return aggregate_result(std::move(agg));
  }
  if (aggregate) {
    SQL_TRY_ASSIGN(aggregate::AggregateRows agg,
                   aggregate::execute_aggregate(
                       select, aggregate::ValueRowsView{rows.values, rows.count, &slot_names}, limit, offset));
    return aggregate_result(std::move(agg));
  }

  std::vector<size_t> order(rows.count);
  for (size_t r = 0; r < order.size(); ++r) order[r] = r;
  if (!sort_keys.empty() && rows.count > 1) {
    // Each row's sort values are found once and the sort moves row numbers: the same
    // comparisons in the same order as sorting the rows, so the same order comes out.
    const size_t nk = sort_keys.size();
    auto before = [&](size_t b, size_t a) { return row_before(rows.values.data() + b * width, rows.values.data() + a * width); };
    // Only the first OFFSET + LIMIT rows are answered. Where the sort values of every key
    // are of one ordered kind, the ordering is a strict weak order on them, so the stable
    // sort's order is the values' order with ties in row order, and its first rows are
    // found by a partial sort on (values, row number) without sorting the rest.
    bool ordered_kinds = limit && !select.distinct && wanted_rows < rows.count;
    for (size_t k = 0; ordered_kinds && k < nk; ++k) {
      if (key_slots[k]) ordered_kinds = one_ordered_kind(rows.values, *key_slots[k], width, rows.count);
    }
    if (ordered_kinds) {
      const auto middle = order.begin() + static_cast<std::ptrdiff_t>(wanted_rows);
      std::partial_sort(order.begin(), middle, order.end(), [&](size_t x, size_t y) {
        if (before(x, y)) return true;
        return !before(y, x) && x < y;
      });
      order.erase(middle, order.end());
    } else {
      stable_merge_sort(order, before);
    }
  }

  // Output columns: * and t.* expand to the table's columns in order.
  struct OutputItem {
    const Expr* expr = nullptr;  // null: the table column `column`
    std::string column;
  };
  std::vector<std::string> columns;
  std::vector<OutputItem> items;
  const std::string alias = table_ref.alias.value_or(name);
  std::vector<std::string> names = extract_select_columns(select.columns);
  for (size_t i = 0; i < select.columns.size(); ++i) {
    const SelectItem& item = select.columns[i];
    const auto* qualified = std::get_if<SelectItem::QualifiedWildcard>(&item.item);
    if (qualified && qualified->table != alias && qualified->table != name) {
      return make_err(SqlError::table_not_found(qualified->table));
    }
    if (std::holds_alternative<SelectItem::Wildcard>(item.item) || qualified) {
      if (!table) continue;
      for (const SqlColumn& c : table->columns) {
        columns.push_back(c.name);
        items.push_back(OutputItem{nullptr, c.name});
      }
    } else {
      columns.push_back(names[i]);
      items.push_back(OutputItem{&std::get<SelectItem::Expression>(item.item).expr, {}});
    }
  }

  // Each output item reads its slot (a column the rows lack reads NULL), or is evaluated
  // over the row's slots.
  std::vector<const Expr*> evaluated(items.size(), nullptr);
  std::vector<std::optional<size_t>> item_slots(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const OutputItem& it = items[k];
    if (!it.expr) {
      item_slots[k] = slot_of(it.column);
    } else if (const auto* col = it.expr->get_if<Expr::Column>(); col && !col->table) {
      item_slots[k] = slot_of(col->name);
    } else {
      evaluated[k] = it.expr;
    }
  }
  const BoundColumns bound(slot_names, evaluated);
  // Each row is projected once: a slot read by one item alone (and by no expression) is
  // moved out, not copied.
  std::vector<size_t> slot_reads(width, 0);
  for (size_t k = 0; k < items.size(); ++k) {
    if (item_slots[k]) ++slot_reads[*item_slots[k]];
  }
  if (std::any_of(evaluated.begin(), evaluated.end(), [](const Expr* e) { return e != nullptr; })) {
    slot_reads.assign(width, 2);
  }
  auto project = [&](size_t i) {
    const size_t r = order[i];
    std::vector<BrivValue> values;
    values.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      if (evaluated[k] != nullptr) {
        std::optional<BrivValue> v = eval_expr(*evaluated[k], bound, row_span(r));
        values.push_back(v ? std::move(*v) : null_value());
      } else {
        if (!item_slots[k]) {
          values.push_back(null_value());
        } else if (BrivValue& v = rows.values[r * width + *item_slots[k]]; slot_reads[*item_slots[k]] == 1) {
          values.push_back(std::move(v));
        } else {
          values.push_back(v);
        }
      }
    }
    return values;
  };

  return ExecutionResult{project_rows(std::move(columns), order.size(), project, select.distinct, offset.value_or(0), limit)};
}

Status<SqlError> check_select_clauses(const SelectStmt& select) {
  if (!select.set_ops.empty()) return make_err(SqlError::not_implemented("UNION/INTERSECT/EXCEPT not yet supported"));
  for (const OrderByItem& o : select.order_by) {
    if (const auto* lit = o.expr.get_if<Literal>(); lit && lit->kind() == Literal::Kind::Integer) {
      return make_err(SqlError::not_implemented("ORDER BY position not yet supported"));
    }
    if (o.nulls_first) return make_err(SqlError::not_implemented("NULLS FIRST/LAST not yet supported"));
  }
  if (auto limit = extract_limit(select.limit); limit.is_err()) return make_err(std::move(limit).error());
  if (auto offset = extract_limit(select.offset); offset.is_err()) return make_err(std::move(offset).error());
  if (select.where_clause) BRIVAK_TRY(check_evaluable(*select.where_clause));
  if (aggregate::is_aggregate_query(select)) {
    BRIVAK_TRY(aggregate::check_aggregate_query(select));
  } else if (select.having) {
    // Without grouping HAVING would be dropped, answering rows it should have filtered.
    return make_err(SqlError::not_implemented("HAVING without GROUP BY or aggregates not yet supported"));
  } else {
    for (const SelectItem& item : select.columns) {
      if (const auto* ex = std::get_if<SelectItem::Expression>(&item.item)) BRIVAK_TRY(check_evaluable(ex->expr));
    }
  }
  return ok_status<SqlError>();
}

ExecutionResult aggregate_result(aggregate::AggregateRows agg) {
  ExecutionResult::Rows out{std::move(agg.columns), {}};
  out.rows.reserve(agg.rows.size());
  for (RowMap& r : agg.rows) {
    std::vector<BrivValue> values;
    values.reserve(out.columns.size());
    for (const std::string& c : out.columns) {
      auto it = r.find(c);
      values.push_back(it == r.end() ? null_value() : it->second);
    }
    out.rows.push_back(std::move(values));
  }
  return ExecutionResult{std::move(out)};
}

ExecutionResult::Rows project_rows(std::vector<std::string> columns, size_t count,
                                   const std::function<std::vector<BrivValue>(size_t)>& project, bool distinct,
                                   uint64_t offset, std::optional<uint64_t> limit) {
  const uint64_t skip = offset;
  ExecutionResult::Rows out{std::move(columns), {}};
  if (distinct) {
    std::unordered_set<std::string> seen;
    uint64_t skipped = 0;
    for (size_t r = 0; r < count; ++r) {
      if (limit && out.rows.size() >= *limit) break;
      std::vector<BrivValue> values = project(r);
      std::string key;
      for (const BrivValue& v : values) append_distinct_key(key, v);
      if (!seen.insert(std::move(key)).second) continue;
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      out.rows.push_back(std::move(values));
    }
  } else {
    const size_t begin = static_cast<size_t>(std::min<uint64_t>(skip, count));
    size_t end = count;
    if (limit && *limit < end - begin) end = begin + static_cast<size_t>(*limit);
    out.rows.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) out.rows.push_back(project(i));
  }
  return out;
}

}  // namespace brivak::query::sql
