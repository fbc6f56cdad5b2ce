#pragma once
// The syntax tree of one SQL statement: expressions, queries and statements. Plain data:
// every node exclusively owns its children, lists keep the written order, and a child of
// the same family sits behind an owning pointer.
//
// Depth: chains built by loops (a + b + c ..., a[1][2]..., x::INT::TEXT..., joins, set
// operations) can be as deep as the text is long. Expr, TableRef and SelectStmt therefore
// copy and destroy their own family without recursion on the call stack; a crossing from
// one family into another (an expression's subquery, a derived table) recurses, and every
// such crossing costs the parser nesting depth, so its recursion stays bounded.
//
// Thread safety: plain values; a tree may be read from several threads at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/src/sql/token.h"

namespace brivak::query::sql {

// An owning pointer that copies its pointee deeply. Never null except after a move.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct Expr;
struct SelectStmt;
struct WindowSpec;

// Owning pointer to a child expression; null stands for an absent optional child.
using ExprPtr = std::unique_ptr<Expr>;

// A dotted name, parts in the order written (a.b has the parts a and b).
struct ObjectName {
  std::vector<std::string> parts;

  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

struct Literal {
  enum class Kind : uint8_t { Null, Boolean, Integer, Float, String, Blob };
  // Alternatives in Kind order.
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static Literal null() { return Literal{}; }
  static Literal boolean(bool v) { return Literal{v}; }
  static Literal integer(int64_t v) { return Literal{v}; }
  static Literal floating(double v) { return Literal{v}; }
  static Literal string(std::string v) { return Literal{std::move(v)}; }
  static Literal blob(std::vector<uint8_t> v) { return Literal{std::move(v)}; }
};

struct DataType {
  enum class Kind : uint8_t {
    TinyInt,
    SmallInt,
    Int,
    BigInt,
    Float,
    Double,
    Char,
    Varchar,
    Text,
    Blob,
    Date,
    Time,
    Timestamp,
    Boolean,
    Vector,
    Embedding,
    Custom,
  };
  Kind kind = Kind::Int;
  std::optional<uint32_t> length;  // Char and Varchar
  uint32_t dimension = 0;          // Vector and Embedding
  std::string custom_name;         // Custom: the type name as written

  static DataType simple(Kind kind) { return DataType{kind, std::nullopt, 0, {}}; }
  static DataType with_length(Kind kind, std::optional<uint32_t> length) {
    return DataType{kind, length, 0, {}};
  }
  static DataType with_dimension(Kind kind, uint32_t dimension) {
    return DataType{kind, std::nullopt, dimension, {}};
  }
  static DataType custom(std::string name) {
    return DataType{Kind::Custom, std::nullopt, 0, std::move(name)};
  }

  friend bool operator==(const DataType&, const DataType&) = default;
};

enum class BinaryOperator : uint8_t {
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  And,
  Or,
  Concat,
  Like,
  GraphOut,
  GraphIn,
  GraphBoth,
};

enum class UnaryOperator : uint8_t { Plus, Minus, Not, BitNot };

enum class VectorMetric : uint8_t { Cosine, Euclidean, DotProduct };

struct FunctionCall {
  ObjectName name;  // as written; the aggregate keywords are stored as COUNT, SUM, AVG, MIN, MAX
  std::vector<Expr> args;
  bool distinct = false;
  ExprPtr filter;                    // no syntax sets it
  std::unique_ptr<WindowSpec> over;  // no syntax sets it; null when absent

  FunctionCall();
  FunctionCall(const FunctionCall& other);
  FunctionCall(FunctionCall&&) noexcept;
  FunctionCall& operator=(const FunctionCall& other);
  FunctionCall& operator=(FunctionCall&&) noexcept;
  ~FunctionCall();
};

struct Expr {
  // The 23 members, in this order (Kind and the variant follow it).
  enum class Kind : uint8_t {
    Literal,
    Column,
    BinaryOp,
    UnaryOp,
    Function,
    Case,
    Subquery,
    Exists,
    InList,
    InSubquery,
    Between,
    Like,
    IsNull,
    Cast,
    Placeholder,
    Array,
    Tuple,
    Index,
    Vector,
    VectorSearch,
    JsonAccess,
    ContextWindow,
    RecordId,
  };

  struct Column {
    std::optional<std::string> table;  // absent for an unqualified column
    std::string name;                  // "*" without table: the star of COUNT(*)
  };
  struct BinaryOp {
    ExprPtr left;
    BinaryOperator op = BinaryOperator::Plus;
    ExprPtr right;
  };
  struct UnaryOp {
    UnaryOperator op = UnaryOperator::Plus;
    ExprPtr expr;
  };
  struct CaseBranch {
    ExprPtr when;
    ExprPtr then;
  };
  struct Case {
    ExprPtr operand;  // present in CASE x WHEN ...
    std::vector<CaseBranch> branches;
    ExprPtr else_result;
  };
  struct Subquery {
    Box<SelectStmt> query;
  };
  struct Exists {
    Box<SelectStmt> query;
  };
  struct InList {
    ExprPtr expr;
    std::vector<Expr> list;
    bool negated = false;
  };
  struct InSubquery {
    ExprPtr expr;
    Box<SelectStmt> subquery;
    bool negated = false;
  };
  struct Between {
    ExprPtr expr;
    ExprPtr low;
    ExprPtr high;
    bool negated = false;
  };
  struct Like {
    ExprPtr expr;
    ExprPtr pattern;
    ExprPtr escape;  // optional
    bool negated = false;
  };
  struct IsNull {
    ExprPtr expr;
    bool negated = false;  // IS NOT NULL
  };
  struct Cast {
    ExprPtr expr;
    DataType data_type;
  };
  struct Placeholder {
    uint32_t number = 0;
  };
  struct Array {
    std::vector<Expr> elements;
  };
  struct Tuple {
    std::vector<Expr> elements;  // two or more
  };
  struct Index {
    ExprPtr expr;
    ExprPtr index;
  };
  struct Vector {
    std::vector<float> values;
  };
  struct VectorSearch {
    ExprPtr column;
    ExprPtr query;
    uint32_t k = 0;
    VectorMetric metric = VectorMetric::Cosine;
  };
  struct JsonAccess {
    ExprPtr expr;
    ExprPtr path;
    bool as_text = true;
  };
  struct ContextWindow {
    ExprPtr content;
    uint32_t max_tokens = 0;
    ExprPtr extra;  // optional
  };
  struct RecordId {
    std::string table;
    ExprPtr id;
  };

  using Node =
      std::variant<sql::Literal, Column, BinaryOp, UnaryOp, FunctionCall, Case, Subquery, Exists,
                   InList, InSubquery, Between, Like, IsNull, Cast, Placeholder, Array, Tuple,
                   Index, Vector, VectorSearch, JsonAccess, ContextWindow, RecordId>;

  Node node;

  Expr();  // the NULL literal
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Expr> && std::is_constructible_v<Node, T&&>)
      Expr(T&& alternative)
      : node(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  // Deep copy and release without recursion over the expression family.
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&node);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
};

// Boxes an expression as a child.
inline ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// Appends the direct child expressions of `e` to `out`, in a fixed order per kind. Children
// held inside another family (a subquery's SelectStmt, a window specification) are not
// listed. Lets callers walk a tree with their own stack instead of recursion.
void expr_children(const Expr& e, std::vector<const Expr*>& out);

// Every node of one expression tree, without recursion.
template <typename Visit>
void walk_expr(const Expr& root, Visit&& visit) {
  // Children go onto the stack itself, reversed there so the first is visited first: one
  // allocation for the walk.
  std::vector<const Expr*> stack;
  stack.reserve(16);
  stack.push_back(&root);
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (!visit(*e)) return;
    const size_t first_child = stack.size();
    expr_children(*e, stack);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_child), stack.end());
  }
}

struct OrderByItem {
  Expr expr;
  bool asc = true;                  // false when DESC was written
  std::optional<bool> nulls_first;  // NULLS FIRST / NULLS LAST / neither
};

struct WindowFrameBound {
  enum class Kind : uint8_t { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  std::optional<Expr> offset;  // Preceding and Following
};

struct WindowFrame {
  enum class Units : uint8_t { Rows, Range, Groups };
  Units units = Units::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;
};

struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
};

struct SelectItem {
  struct Wildcard {};
  struct QualifiedWildcard {
    std::string table;
  };
  struct Expression {
    Expr expr;
    std::optional<std::string> alias;
  };
  std::variant<Wildcard, QualifiedWildcard, Expression> item;
};

enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };

struct JoinCondition {
  struct On {
    Expr expr;
  };
  struct Using {
    std::vector<std::string> columns;
  };
  struct Natural {};
  std::variant<On, Using, Natural> condition;
};

struct TableRef {
  struct Table {
    ObjectName name;
    std::optional<std::string> alias;
  };
  struct Subquery {
    Box<SelectStmt> query;
    std::string alias;
  };
  struct Join {
    std::unique_ptr<TableRef> left;
    std::unique_ptr<TableRef> right;
    JoinType join_type = JoinType::Inner;
    std::optional<JoinCondition> condition;  // absent for a cross join
  };
  struct TableFunction {
    std::string name;
    std::vector<Expr> args;
    std::optional<std::string> alias;
  };

  std::variant<Table, Subquery, Join, TableFunction> ref;

  TableRef();
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, TableRef>) TableRef(T&& alternative)
      : ref(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  // Deep copy and release without recursion over join chains.
  TableRef(const TableRef& other);
  TableRef(TableRef&& other) noexcept;
  TableRef& operator=(const TableRef& other);
  TableRef& operator=(TableRef&& other) noexcept;
  ~TableRef();
};

struct FromClause {
  std::vector<TableRef> tables;  // at least one
};

enum class SetOp : uint8_t { Union, UnionAll, Intersect, IntersectAll, Except, ExceptAll };

struct SelectStmt {
  bool distinct = false;
  std::vector<SelectItem> columns;
  std::optional<FromClause> from;
  std::optional<Expr> where_clause;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  std::vector<std::pair<SetOp, std::unique_ptr<SelectStmt>>> set_ops;
  SourceSpan span;

  SelectStmt();
  // Deep copy and release without recursion over set-operation chains. A field added here
  // must also be added to the copy in ast.cc.
  SelectStmt(const SelectStmt& other);
  SelectStmt(SelectStmt&& other) noexcept;
  SelectStmt& operator=(const SelectStmt& other);
  SelectStmt& operator=(SelectStmt&& other) noexcept;
  ~SelectStmt();
};

// ---- Statement nodes ----

struct Assignment {
  std::string column;
  Expr value;
};

struct ConflictTarget {
  struct Columns {
    std::vector<std::string> names;
  };
  struct Constraint {
    std::string name;  // no syntax produces it
  };
  std::variant<Columns, Constraint> target;
};

struct OnConflictAction {
  enum class Kind : uint8_t { DoNothing, DoUpdate, Replace, Abort, Fail };
  Kind kind = Kind::DoNothing;
  std::vector<Assignment> assignments;  // DoUpdate
};

struct OnConflict {
  std::optional<ConflictTarget> target;
  OnConflictAction action;
};

struct InsertSource {
  struct Values {
    std::vector<std::vector<Expr>> rows;
  };
  struct Select {
    Box<SelectStmt> query;
  };
  struct DefaultValues {};
  std::variant<Values, Select, DefaultValues> source;
};

struct ColumnConstraint {
  enum class Kind : uint8_t { NotNull, Null, Unique, PrimaryKey, Default, AutoIncrement };
  Kind kind = Kind::NotNull;
  std::optional<Expr> default_value;  // Default
};

struct ColumnDef {
  std::string name;
  DataType data_type;
  std::vector<ColumnConstraint> constraints;  // in the order written, repeats kept
};

// Table-level constraints of CREATE TABLE; no syntax produces one yet.
struct TableConstraint {
  enum class Kind : uint8_t { PrimaryKey, Unique };
  Kind kind = Kind::PrimaryKey;
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

struct TableOption {
  std::string name;
  std::string value;
};

struct AlterColumnAction {
  struct SetDataType {
    DataType data_type;
  };
  struct SetNotNull {};
  struct DropNotNull {};
  struct SetDefault {
    Expr value;
  };
  struct DropDefault {};
  std::variant<SetDataType, SetNotNull, DropNotNull, SetDefault, DropDefault> action;
};

struct AlterTableOp {
  struct AddColumn {
    ColumnDef column;
  };
  struct DropColumn {
    std::string name;
    bool cascade = false;
  };
  struct AlterColumn {
    std::string name;
    AlterColumnAction action;
  };
  struct AddConstraint {
    TableConstraint constraint;
  };
  struct DropConstraint {
    std::string name;
  };
  struct RenameTable {
    ObjectName new_name;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
  };
  std::variant<AddColumn, DropColumn, AlterColumn, AddConstraint, DropConstraint, RenameTable,
               RenameColumn>
      op;
};

struct IndexColumn {
  std::string name;
  bool asc = true;                  // false when DESC was written
  std::optional<bool> nulls_first;  // never set by the grammar
};

enum class PermissionOp : uint8_t { Select, Create, Update, Delete };

// "Select", "Create", "Update" or "Delete": quoted by permission messages.
std::string_view permission_op_name(PermissionOp op);

struct TablePermission {
  PermissionOp op = PermissionOp::Select;
  Expr condition;
};

struct Statement {
  // The 21 members, in this order (Kind and the variant follow it).
  enum class Kind : uint8_t {
    Select,
    Insert,
    Update,
    Delete,
    CreateTable,
    DropTable,
    AlterTable,
    CreateIndex,
    DropIndex,
    Begin,
    Commit,
    Rollback,
    Savepoint,
    ReleaseSavepoint,
    Explain,
    DefineScope,
    DefineTable,
    RemoveScope,
    Relate,
    LiveSelect,
    DefineEvent,
  };

  struct Insert {
    ObjectName table;
    std::optional<std::vector<std::string>> columns;
    InsertSource source;
    std::optional<OnConflict> on_conflict;
    std::optional<std::vector<SelectItem>> returning;
    SourceSpan span;
  };
  struct Update {
    ObjectName table;
    std::optional<std::string> alias;
    std::vector<Assignment> assignments;
    std::optional<FromClause> from;
    std::optional<Expr> where_clause;
    std::optional<std::vector<SelectItem>> returning;
    SourceSpan span;
  };
  struct Delete {
    ObjectName table;
    std::optional<std::string> alias;
    std::optional<FromClause> using_clause;
    std::optional<Expr> where_clause;
    std::optional<std::vector<SelectItem>> returning;
    SourceSpan span;
  };
  struct CreateTable {
    ObjectName name;
    std::vector<ColumnDef> columns;
    std::vector<TableConstraint> constraints;
    std::vector<TableOption> options;
    bool if_not_exists = false;
    SourceSpan span;
  };
  struct DropTable {
    std::vector<ObjectName> names;
    bool if_exists = false;
    SourceSpan span;
  };
  struct AlterTable {
    ObjectName name;
    std::vector<AlterTableOp> operations;
    SourceSpan span;
  };
  struct CreateIndex {
    std::string name;
    ObjectName table;
    std::vector<IndexColumn> columns;
    bool unique = false;
    bool if_not_exists = false;
    std::optional<Expr> where_clause;
    SourceSpan span;
  };
  struct DropIndex {
    std::string name;
    std::optional<ObjectName> table;
    bool if_exists = false;
    SourceSpan span;
  };
  struct Begin {};
  struct Commit {};
  struct Rollback {
    std::optional<std::string> savepoint;
  };
  struct Savepoint {
    std::string name;
  };
  struct ReleaseSavepoint {
    std::string name;
  };
  struct Explain {
    Box<Statement> statement;
  };
  struct DefineScope {
    std::string name;
    std::optional<uint64_t> session;  // seconds
    std::optional<Expr> signup;
    std::optional<Expr> signin;
  };
  struct DefineTable {
    ObjectName name;
    std::vector<TablePermission> permissions;
  };
  struct RemoveScope {
    std::string name;
  };
  struct Relate {
    Expr from;
    ObjectName edge;
    Expr to;
    std::vector<Assignment> assignments;
    std::optional<Expr> content;
    std::optional<std::vector<SelectItem>> returning;
    SourceSpan span;
  };
  struct LiveSelect {
    SelectStmt query;
    bool diff = false;
    SourceSpan span;
  };
  struct DefineEvent {
    std::string name;
    ObjectName table;
    Expr when;
    Expr then;
    SourceSpan span;
  };

  std::variant<SelectStmt, Insert, Update, Delete, CreateTable, DropTable, AlterTable, CreateIndex,
               DropIndex, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint, Explain,
               DefineScope, DefineTable, RemoveScope, Relate, LiveSelect, DefineEvent>
      statement;

  Kind kind() const { return static_cast<Kind>(statement.index()); }
};

}  // namespace brivak::query::sql
