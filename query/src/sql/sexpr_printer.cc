/*
 * Turns parse trees into one-line s-expression text, with the operator or clause name first in
 * each parenthesised form. Expressions, queries and table references go through Printer, which
 * walks them with a stack of its own, so the depth of such a tree costs heap memory rather than
 * call depth. Types, column definitions, conflict clauses and whole statements are joined by plain
 * string concatenation, which calls to_sexpr for each expression or query inside them. Names go
 * through one quoting function, so that a name with spaces or dots cannot be mistaken for
 * structure. Optional parts that are absent mostly leave no trace in the text.
 */
#include "query/src/sql/sexpr_printer.h"

#include <variant>

#include "core/src/text_format.h"
#include "query/src/sql/unsupported_expr.h"

namespace brivak::query::sql {
namespace {

// Compares against ASCII ranges instead of using the locale-dependent character functions, so
// bytes of non-ASCII names count as not plain. A digit is accepted after the first position: a1 is
// plain, 1a is not, and neither is the empty string.
bool is_plain_word(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Plain words stay bare and other names go between backticks, so Odd Name prints as `Odd Name`. A
// name that is exactly * stays bare too, which is how COUNT(*) comes out as (call COUNT *).
std::string name_form(const std::string& s) {
  if (s == "*" || is_plain_word(s)) return s;
  std::string out = "`";
  for (char c : s) {
    // A backtick inside the name is doubled so that it does not read as the closing one: a`b
    // becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  return out + '`';
}

// Each part is quoted on its own before the dots are added. A dot inside a part thus stays within
// backticks: the parts a.b and c print as `a.b`.c, not as three parts.
std::string object_name_form(const ObjectName& n) {
  std::string out;
  for (size_t i = 0; i < n.parts.size(); ++i) {
    if (i > 0) out += '.';
    out += name_form(n.parts[i]);
  }
  return out;
}

// The kind chooses which alternative is read from the value, so the two must agree; std::get
// throws std::bad_variant_access when they do not.
std::string literal_form(const Literal& l) {
  switch (l.kind()) {
    case Literal::Kind::Null:
      return "NULL";
    case Literal::Kind::Boolean:
      return std::get<bool>(l.value) ? "TRUE" : "FALSE";
    case Literal::Kind::Integer:
      return std::to_string(std::get<int64_t>(l.value));
    case Literal::Kind::Float:
      return format_float_debug(std::get<double>(l.value));
    case Literal::Kind::String:
      return format_string_debug(std::get<std::string>(l.value));
    case Literal::Kind::Blob: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "x'";
      for (uint8_t b : std::get<std::vector<uint8_t>>(l.value)) {
        // High four bits first, then the low four: byte 175 gives digits 10 and 15, printed as af.
        // Every byte takes two digits, so leading zeros are kept.
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return out + "'";
    }
  }
  return "NULL";
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// form; the return after it serves values outside the enumeration. The other enum helpers below
// follow the same pattern.
std::string_view unary_operator_form(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus:
      return "+";
    case UnaryOperator::Minus:
      return "-";
    case UnaryOperator::Not:
      return "not";
    case UnaryOperator::BitNot:
      return "~";
  }
  return "?";
}

std::string_view metric_form(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::Euclidean:
      return "euclidean";
    case VectorMetric::DotProduct:
      return "dot_product";
  }
  return "?";
}

// The ALL variants have heads of their own, since whether duplicates are kept changes the meaning
// of the query.
std::string_view set_op_form(SetOp op) {
  switch (op) {
    case SetOp::Union:
      return "union";
    case SetOp::UnionAll:
      return "union-all";
    case SetOp::Intersect:
      return "intersect";
    case SetOp::IntersectAll:
      return "intersect-all";
    case SetOp::Except:
      return "except";
    case SetOp::ExceptAll:
      return "except-all";
  }
  return "?";
}

std::string_view join_form(JoinType t) {
  switch (t) {
    case JoinType::Inner:
      return "inner-join";
    case JoinType::Left:
      return "left-join";
    case JoinType::Right:
      return "right-join";
    case JoinType::Full:
      return "full-join";
    case JoinType::Cross:
      return "cross-join";
  }
  return "?";
}

// Type names are printed in one canonical upper-case spelling, taken from the kind alone. Custom
// types are the exception: their name is kept as stored and quoted like other names.
std::string data_type_form(const DataType& t) {
  // The length appears only if one was given, so VARCHAR and VARCHAR(20) stay distinct in the
  // output.
  auto with_length = [&](std::string name) {
    if (t.length) name += "(" + std::to_string(*t.length) + ")";
    return name;
  };
  switch (t.kind) {
    case DataType::Kind::TinyInt:
      return "TINYINT";
    case DataType::Kind::SmallInt:
      return "SMALLINT";
    case DataType::Kind::Int:
      return "INT";
    case DataType::Kind::BigInt:
      return "BIGINT";
    case DataType::Kind::Float:
      return "FLOAT";
    case DataType::Kind::Double:
      return "DOUBLE";
    case DataType::Kind::Char:
      return with_length("CHAR");
    case DataType::Kind::Varchar:
      return with_length("VARCHAR");
    case DataType::Kind::Text:
      return "TEXT";
    case DataType::Kind::Blob:
      return "BLOB";
    case DataType::Kind::Date:
      return "DATE";
    case DataType::Kind::Time:
      return "TIME";
    case DataType::Kind::Timestamp:
      return "TIMESTAMP";
    case DataType::Kind::Boolean:
      return "BOOLEAN";
    case DataType::Kind::Vector:
      // Unlike the optional length of the character types, the dimension is a plain number and is
      // printed in each case.
      return "VECTOR(" + std::to_string(t.dimension) + ")";
    case DataType::Kind::Embedding:
      return "EMBEDDING(" + std::to_string(t.dimension) + ")";
    case DataType::Kind::Custom:
      return name_form(t.custom_name);
  }
  return "?";
}

// Prints with an explicit stack of pending pieces: a node expands into a sequence of text
// and child nodes, pushed in reverse so that they print in order.
class Printer {
 public:
  using Item = std::variant<std::string, const Expr*, const SelectStmt*, const TableRef*>;

  // The node pointers on the stack own nothing, so the tree under root must stay alive and
  // unchanged until this returns. Each round takes one item: text goes straight to the output, a
  // node is replaced by its pieces.
  std::string print(Item root) {
    stack_.push_back(std::move(root));
    while (!stack_.empty()) {
      // Moved out before the pop, because the pop destroys the stack's own element and the item is
      // still needed below.
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (auto* text = std::get_if<std::string>(&item)) {
        out_ += *text;
        continue;
      }
      // The scratch list is shared by all expansions, which is possible because an expansion never
      // starts another one; it only queues child nodes for later rounds.
      pieces_.clear();
      // An item holds one alternative, so just one of these three tests succeeds.
      if (auto* e = std::get_if<const Expr*>(&item)) expand(**e);
      if (auto* s = std::get_if<const SelectStmt*>(&item)) expand(**s);
      if (auto* t = std::get_if<const TableRef*>(&item)) expand(**t);
      // The last piece goes in first. For a > 1 the pieces are "(> ", a, " ", 1 and ")"; pushed
      // from the back, "(> " ends on top and is printed first, and a is fully printed before the
      // space after it.
      for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) stack_.push_back(std::move(*it));
    }
    // Hands over the buffer and leaves the printer without a defined output text, so a Printer
    // serves for one call; the to_sexpr functions create a new one each time.
    return std::move(out_);
  }

 private:
  // Text that follows text is joined to the previous piece, which keeps the stack short. When a
  // clause ends a query, its ")" and the query's own ")" become the single piece "))".
  void text(std::string s) {
    if (!pieces_.empty()) {
      if (auto* last = std::get_if<std::string>(&pieces_.back())) {
        *last += s;
        return;
      }
    }
    pieces_.emplace_back(std::move(s));
  }
  // Stores the address, so the argument must be part of the tree being printed and not a
  // temporary.
  void node(const Expr& e) { pieces_.emplace_back(&e); }
  void node(const SelectStmt& s) { pieces_.emplace_back(&s); }
  void node(const TableRef& t) { pieces_.emplace_back(&t); }
  // " e1 e2 ..."
  void spaced(const std::vector<Expr>& list) {
    // The space goes before each element, so an empty list adds nothing and an empty tuple prints
    // as (tuple).
    for (const auto& e : list) {
      text(" ");
      node(e);
    }
  }
  // Brings its own leading space and closing parenthesis, so callers put nothing between clauses.
  void clause(std::string_view head, const Expr& e) {
    text(" (" + std::string(head) + " ");
    node(e);
    text(")");
  }

  // The overload is chosen by the type of the alternative held. These functions only queue pieces
  // and never descend into a child, which is what keeps the call depth constant.
  void expand(const Expr& e) {
    std::visit([&](const auto& a) { expand_alt(a); }, e.node);
  }

  void expand_alt(const Literal& a) { text(literal_form(a)); }
  // Table and column are quoted separately, so a dot between them outside backticks is a real
  // qualifier.
  void expand_alt(const Expr::Column& a) {
    text(a.table ? name_form(*a.table) + "." + name_form(a.name) : name_form(a.name));
  }
  // Precedence is visible from the parentheses alone: a + b * c gives a tree in which the product
  // is a form inside the sum.
  void expand_alt(const Expr::BinaryOp& a) {
    text("(" + std::string(binary_operator_form(a.op)) + " ");
    node(*a.left);
    text(" ");
    node(*a.right);
    text(")");
  }
  void expand_alt(const Expr::UnaryOp& a) {
    text("(" + std::string(unary_operator_form(a.op)) + " ");
    node(*a.expr);
    text(")");
  }
  // DISTINCT changes the head of the form instead of adding an argument, so it cannot be confused
  // with a column of that name.
  void expand_alt(const FunctionCall& a) {
    text((a.distinct ? "(call-distinct " : "(call ") + object_name_form(a.name));
    spaced(a.args);
    if (a.filter) clause("filter", *a.filter);
    // Records just that a window was given; its contents are not printed.
    if (a.over) text(" (over)");
    text(")");
  }
  // The operand of a simple CASE follows the head directly, before the branches. CASE x WHEN 1
  // THEN 2 ELSE 3 END gives (case x (when 1 2) (else 3)), and without an operand the first form
  // after the head is a (when ...).
  void expand_alt(const Expr::Case& a) {
    text("(case");
    if (a.operand) {
      text(" ");
      node(*a.operand);
    }
    for (const auto& b : a.branches) {
      text(" (when ");
      node(*b.when);
      text(" ");
      node(*b.then);
      text(")");
    }
    if (a.else_result) clause("else", *a.else_result);
    text(")");
  }
  void expand_alt(const Expr::Subquery& a) {
    text("(subquery ");
    node(*a.query);
    text(")");
  }
  void expand_alt(const Expr::Exists& a) {
    text("(exists ");
    node(*a.query);
    text(")");
  }
  // Shares its head with the subquery form below. The listed values follow the tested expression
  // directly, so a IN (1, 2) gives (in a 1 2).
  void expand_alt(const Expr::InList& a) {
    text(a.negated ? "(not-in " : "(in ");
    node(*a.expr);
    spaced(a.list);
    text(")");
  }
  // The query is added as a bare (select ...) form. A scalar subquery that is one element of a
  // list goes through the overload for subquery expressions and reads (subquery (select ...)), so
  // the two remain distinct.
  void expand_alt(const Expr::InSubquery& a) {
    text(a.negated ? "(not-in " : "(in ");
    node(*a.expr);
    text(" ");
    node(*a.subquery);
    text(")");
  }
  void expand_alt(const Expr::Between& a) {
    text(a.negated ? "(not-between " : "(between ");
    node(*a.expr);
    text(" ");
    node(*a.low);
    text(" ");
    node(*a.high);
    text(")");
  }
  // The escape is printed as a clause of its own, and only if it was written, so it cannot be
  // taken for a third operand.
  void expand_alt(const Expr::Like& a) {
    text(a.negated ? "(not-like " : "(like ");
    node(*a.expr);
    text(" ");
    node(*a.pattern);
    if (a.escape) clause("escape", *a.escape);
    text(")");
  }
  void expand_alt(const Expr::IsNull& a) {
    text(a.negated ? "(is-not-null " : "(is-null ");
    node(*a.expr);
    text(")");
  }
  void expand_alt(const Expr::Cast& a) {
    text("(cast ");
    node(*a.expr);
    text(" " + data_type_form(a.data_type) + ")");
  }
  void expand_alt(const Expr::Placeholder& a) { text("$" + std::to_string(a.number)); }
  void expand_alt(const Expr::Array& a) {
    text("(array");
    spaced(a.elements);
    text(")");
  }
  void expand_alt(const Expr::Tuple& a) {
    text("(tuple");
    spaced(a.elements);
    text(")");
  }
  void expand_alt(const Expr::Index& a) {
    text("(index ");
    node(*a.expr);
    text(" ");
    node(*a.index);
    text(")");
  }
  // The components are plain floats and not expression nodes, so the whole form can be built as
  // one piece of text.
  void expand_alt(const Expr::Vector& a) {
    std::string s = "(vector";
    for (float v : a.values) s += " " + format_float_debug(v);
    text(s + ")");
  }
  void expand_alt(const Expr::VectorSearch& a) {
    text("(vector-search ");
    node(*a.column);
    text(" ");
    node(*a.query);
    text(" " + std::to_string(a.k) + " " + std::string(metric_form(a.metric)) + ")");
  }
  void expand_alt(const Expr::JsonAccess& a) {
    text(a.as_text ? "(->> " : "(json ");
    node(*a.expr);
    text(" ");
    node(*a.path);
    text(")");
  }
  // The optional extra expression comes after the token count, which leaves the position of the
  // first two parts fixed.
  void expand_alt(const Expr::ContextWindow& a) {
    text("(context-window ");
    node(*a.content);
    text(" " + std::to_string(a.max_tokens));
    if (a.extra) {
      text(" ");
      node(*a.extra);
    }
    text(")");
  }
  void expand_alt(const Expr::RecordId& a) {
    text("(record " + name_form(a.table) + " ");
    node(*a.id);
    text(")");
  }

  // Clauses are printed in a fixed order, the one in which the parser reads them. The column list
  // is printed even if it is empty; the other clauses appear only when present.
  void expand(const SelectStmt& s) {
    text(s.distinct ? "(select distinct (columns" : "(select (columns");
    for (const auto& item : s.columns) {
      text(" ");
      std::visit(
          [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            // The type tests have to come first and be constexpr: only the expression alternative
            // has an alias and an expression, and the branches that read them are discarded for
            // the two wildcard types.
            if constexpr (std::is_same_v<T, SelectItem::Wildcard>) {
              text("*");
            } else if constexpr (std::is_same_v<T, SelectItem::QualifiedWildcard>) {
              text(name_form(i.table) + ".*");
            } else if (i.alias) {
              text("(as ");
              node(i.expr);
              text(" " + name_form(*i.alias) + ")");
            } else {
              node(i.expr);
            }
          },
          item.item);
    }
    text(")");
    if (s.from) {
      text(" (from");
      for (const auto& t : s.from->tables) {
        // Each comma-separated entry becomes one child; joined tables form a single entry with
        // nested join forms.
        text(" ");
        node(t);
      }
      text(")");
    }
    if (s.where_clause) clause("where", *s.where_clause);
    if (!s.group_by.empty()) {
      text(" (group-by");
      spaced(s.group_by);
      text(")");
    }
    if (s.having) clause("having", *s.having);
    if (!s.order_by.empty()) {
      text(" (order-by");
      for (const auto& o : s.order_by) {
        text(o.asc ? " (asc " : " (desc ");
        node(o.expr);
        // Three states: unset prints nothing, so the output shows whether NULLS FIRST or NULLS
        // LAST was written and not which default applies.
        if (o.nulls_first) text(*o.nulls_first ? " nulls-first" : " nulls-last");
        text(")");
      }
      text(")");
    }
    if (s.limit) clause("limit", *s.limit);
    if (s.offset) clause("offset", *s.offset);
    // The operand is printed inside this query's form, before its closing parenthesis. A parsed
    // chain such as SELECT 1 UNION SELECT 2 UNION SELECT 3 therefore closes all its forms at the
    // end, and while it prints, each level leaves its closing text waiting on the stack.
    for (const auto& [op, query] : s.set_ops) {
      text(" (" + std::string(set_op_form(op)) + " ");
      node(*query);
      text(")");
    }
    text(")");
  }

  // Table, subquery and join are tested by type, and the last branch takes whatever is left, today
  // the table function. A further alternative would land there as well and compile only if it has
  // the same members.
  void expand(const TableRef& t) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, TableRef::Table>) {
            text(r.alias ? "(as " + object_name_form(r.name) + " " + name_form(*r.alias) + ")"
                         : object_name_form(r.name));
          } else if constexpr (std::is_same_v<T, TableRef::Subquery>) {
            text("(as ");
            node(*r.query);
            text(" " + name_form(r.alias) + ")");
          } else if constexpr (std::is_same_v<T, TableRef::Join>) {
            text("(" + std::string(join_form(r.join_type)) + " ");
            node(*r.left);
            text(" ");
            node(*r.right);
            // A cross join carries no condition and prints just its two sides. Of the three
            // conditions, ON and USING are looked for by type, and what remains is the natural
            // join.
            if (r.condition) {
              if (const auto* on = std::get_if<JoinCondition::On>(&r.condition->condition)) {
                clause("on", on->expr);
              } else if (const auto* u =
                             std::get_if<JoinCondition::Using>(&r.condition->condition)) {
                std::string s = " (using";
                for (const auto& c : u->columns) s += " " + name_form(c);
                text(s + ")");
              } else {
                text(" natural");
              }
            }
            text(")");
          } else {
            text("(table-function " + name_form(r.name));
            spaced(r.args);
            // The alias is the last word before the closing parenthesis, after the arguments;
            // unlike the other table forms, this one is not wrapped in (as ...).
            text(r.alias ? " " + name_form(*r.alias) + ")" : ")");
          }
        },
        t.ref);
  }

  // Work still to be printed, with the next item at the back.
  std::vector<Item> stack_;
  // Pieces of the node being expanded, in reading order; emptied before each node.
  std::vector<Item> pieces_;
  std::string out_;
};

}  // namespace

// The pointer is used only during the call, so the caller's tree needs to live no longer than
// that.
std::string to_sexpr(const Expr& e) { return Printer().print(&e); }
std::string to_sexpr(const SelectStmt& s) { return Printer().print(&s); }
std::string to_sexpr(const TableRef& t) { return Printer().print(&t); }
std::string to_sexpr(const DataType& t) { return data_type_form(t); }

// Constraints follow the type in the order they are stored, so the output also shows their order
// in the definition. An integer column a that is NOT NULL with default 1 gives (column a INT
// not-null (default 1)).
std::string to_sexpr(const ColumnDef& c) {
  std::string out = "(column " + name_form(c.name) + " " + data_type_form(c.data_type);
  for (const auto& k : c.constraints) {
    switch (k.kind) {
      case ColumnConstraint::Kind::NotNull:
        out += " not-null";
        break;
      case ColumnConstraint::Kind::Null:
        out += " null";
        break;
      case ColumnConstraint::Kind::Unique:
        out += " unique";
        break;
      case ColumnConstraint::Kind::PrimaryKey:
        out += " primary-key";
        break;
      case ColumnConstraint::Kind::AutoIncrement:
        out += " auto-increment";
        break;
      case ColumnConstraint::Kind::Default:
        // Checks the value before dereferencing it; a default entry without one prints a question
        // mark.
        out += " (default " + (k.default_value ? to_sexpr(*k.default_value) : "?") + ")";
        break;
    }
  }
  return out + ")";
}

// Each assignment is written as (= column value), for example (set (= a 1) (= b 2)). An empty list
// still gives (set), so callers for which the list is optional test it first.
std::string to_sexpr(const std::vector<Assignment>& assignments) {
  std::string out = "(set";
  for (const auto& a : assignments)
    out += " (= " + name_form(a.column) + " " + to_sexpr(a.value) + ")";
  return out + ")";
}

// The target is optional and comes before the action. Columns print as a list, otherwise a
// constraint name is expected, and std::get throws if the target holds neither.
std::string to_sexpr(const OnConflict& c) {
  std::string out = "(on-conflict";
  if (c.target) {
    if (const auto* cols = std::get_if<ConflictTarget::Columns>(&c.target->target)) {
      out += " (columns";
      for (const auto& n : cols->names) out += " " + name_form(n);
      out += ")";
    } else {
      out += " (constraint " +
             name_form(std::get<ConflictTarget::Constraint>(c.target->target).name) + ")";
    }
  }
  switch (c.action.kind) {
    case OnConflictAction::Kind::DoNothing:
      out += " do-nothing";
      break;
    case OnConflictAction::Kind::DoUpdate:
      out += " (do-update " + to_sexpr(c.action.assignments) + ")";
      break;
    case OnConflictAction::Kind::Replace:
      out += " replace";
      break;
    case OnConflictAction::Kind::Abort:
      out += " abort";
      break;
    case OnConflictAction::Kind::Fail:
      out += " fail";
      break;
  }
  return out + ")";
}

// The four numbers are start offset, end offset, line and column. A SELECT at the very start of
// the text ends with 0 6 1 1.
std::string to_sexpr(const Token& t) {
  return "(" + t.kind.debug_string() + " " + std::to_string(t.span.start) + " " +
         std::to_string(t.span.end) + " " + std::to_string(t.span.line) + " " +
         std::to_string(t.span.column) + ")";
}

}  // namespace brivak::query::sql

namespace brivak::query::sql {
namespace {

// Gives RETURNING items the same forms as the select list in Printer, but under a head chosen by
// the caller and without the inner (columns ...). A change to how one prints an item has to be
// made in both places to keep them alike.
std::string select_items_form(std::string_view head, const std::vector<SelectItem>& items) {
  std::string out = "(" + std::string(head);
  for (const auto& item : items) {
    out += " ";
    if (std::holds_alternative<SelectItem::Wildcard>(item.item)) {
      out += "*";
    } else if (const auto* q = std::get_if<SelectItem::QualifiedWildcard>(&item.item)) {
      out += name_form(q->table) + ".*";
    } else {
      const auto& e = std::get<SelectItem::Expression>(item.item);
      out += e.alias ? "(as " + to_sexpr(e.expr) + " " + name_form(*e.alias) + ")"
                     : to_sexpr(e.expr);
    }
  }
  return out + ")";
}

// The head is a parameter because the same kind of clause is called FROM in an update and USING in
// a delete.
std::string from_form(std::string_view head, const FromClause& from) {
  std::string out = "(" + std::string(head);
  for (const auto& t : from.tables) out += " " + to_sexpr(t);
  return out + ")";
}

// Includes the leading space and returns an empty string when there is no expression, so callers
// append the result without a test. The two helpers above add no leading space and leave it to the
// caller.
std::string optional_clause(std::string_view head, const std::optional<Expr>& e) {
  return e ? " (" + std::string(head) + " " + to_sexpr(*e) + ")" : "";
}

std::string alter_op_form(const AlterTableOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          return "(add-column " + to_sexpr(o.column) + ")";
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          return "(drop-column " + name_form(o.name) + (o.cascade ? " cascade)" : ")");
        } else if constexpr (std::is_same_v<T, AlterTableOp::AlterColumn>) {
          // The explicit std::string return type is needed: std::visit requires one result type
          // for all alternatives, and the branches that return a bare literal would otherwise
          // yield a character pointer. Actions with data print as a form, as in (alter-column a
          // (set-default 1)); the others as one word, as in (alter-column a set-not-null).
          std::string action = std::visit(
              [](const auto& a) -> std::string {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, AlterColumnAction::SetDataType>) {
                  return "(set-type " + data_type_form(a.data_type) + ")";
                } else if constexpr (std::is_same_v<A, AlterColumnAction::SetNotNull>) {
                  return "set-not-null";
                } else if constexpr (std::is_same_v<A, AlterColumnAction::DropNotNull>) {
                  return "drop-not-null";
                } else if constexpr (std::is_same_v<A, AlterColumnAction::SetDefault>) {
                  return "(set-default " + to_sexpr(a.value) + ")";
                } else {
                  return "drop-default";
                }
              },
              o.action.action);
          return "(alter-column " + name_form(o.name) + " " + action + ")";
        } else if constexpr (std::is_same_v<T, AlterTableOp::AddConstraint>) {
          // A kind other than the primary key prints as unique. The optional name comes first,
          // then the columns in their stored order.
          std::string out = o.constraint.kind == TableConstraint::Kind::PrimaryKey
                                ? "(add-constraint primary-key"
                                : "(add-constraint unique";
          if (o.constraint.name) out += " " + name_form(*o.constraint.name);
          for (const auto& c : o.constraint.columns) out += " " + name_form(c);
          return out + ")";
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropConstraint>) {
          return "(drop-constraint " + name_form(o.name) + ")";
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          return "(rename-table " + object_name_form(o.new_name) + ")";
        } else {
          return "(rename-column " + name_form(o.old_name) + " " + name_form(o.new_name) + ")";
        }
      },
      op.op);
}

// Declared ahead because EXPLAIN prints the statement it contains, while the definition needs the
// complete StatementForm.
std::string statement_form(const Statement& statement);

// Holds one call operator for each statement type. std::visit needs a match for every alternative,
// so a new statement type without an operator here stops the build instead of printing something
// wrong.
struct StatementForm {
  std::string operator()(const SelectStmt& s) const { return to_sexpr(s); }
  std::string operator()(const Statement::Insert& s) const {
    std::string out = "(insert " + object_name_form(s.table);
    // Tests whether a column list was given, not whether it has entries; without one the form goes
    // straight from the table to the source.
    if (s.columns) {
      out += " (columns";
      for (const auto& c : *s.columns) out += " " + name_form(c);
      out += ")";
    }
    if (const auto* values = std::get_if<InsertSource::Values>(&s.source.source)) {
      out += " (values";
      // Each row has a form of its own, so VALUES (1, 2), (3, 4) gives (values (row 1 2) (row 3
      // 4)) and the row boundaries stay visible.
      for (const auto& row : values->rows) {
        out += " (row";
        for (const auto& e : row) out += " " + to_sexpr(e);
        out += ")";
      }
      out += ")";
    } else if (const auto* query = std::get_if<InsertSource::Select>(&s.source.source)) {
      out += " " + to_sexpr(*query->query);
    } else {
      out += " default-values";
    }
    if (s.on_conflict) out += " " + to_sexpr(*s.on_conflict);
    if (s.returning) out += " " + select_items_form("returning", *s.returning);
    return out + ")";
  }
  // UPDATE t SET a = 1 WHERE b gives (update t (set (= a 1)) (where b)). The alias is a separate
  // (alias ...) form after the table, not the (as ...) wrapper used in FROM.
  std::string operator()(const Statement::Update& s) const {
    std::string out = "(update " + object_name_form(s.table);
    if (s.alias) out += " (alias " + name_form(*s.alias) + ")";
    out += " " + to_sexpr(s.assignments);
    if (s.from) out += " " + from_form("from", *s.from);
    out += optional_clause("where", s.where_clause);
    if (s.returning) out += " " + select_items_form("returning", *s.returning);
    return out + ")";
  }
  std::string operator()(const Statement::Delete& s) const {
    std::string out = "(delete " + object_name_form(s.table);
    if (s.alias) out += " (alias " + name_form(*s.alias) + ")";
    if (s.using_clause) out += " " + from_form("using", *s.using_clause);
    out += optional_clause("where", s.where_clause);
    if (s.returning) out += " " + select_items_form("returning", *s.returning);
    return out + ")";
  }
  std::string operator()(const Statement::CreateTable& s) const {
    std::string out = s.if_not_exists ? "(create-table if-not-exists " : "(create-table ";
    out += object_name_form(s.name);
    for (const auto& c : s.columns) out += " " + to_sexpr(c);
    // Columns, constraints and options are kept in separate lists, so they print in three groups
    // even if the statement mixed them. For a constraint, its kind and columns are shown.
    for (const auto& c : s.constraints) {
      out += c.kind == TableConstraint::Kind::PrimaryKey ? " (primary-key" : " (unique";
      for (const auto& n : c.columns) out += " " + name_form(n);
      out += ")";
    }
    // The option's value is written exactly as stored, while its name is quoted when it is not a
    // plain word.
    for (const auto& o : s.options) out += " (option " + name_form(o.name) + " " + o.value + ")";
    return out + ")";
  }
  std::string operator()(const Statement::DropTable& s) const {
    // No trailing space after the head, because each name in the list brings its own; the index
    // form below has exactly one name and puts the space in the head.
    std::string out = s.if_exists ? "(drop-table if-exists" : "(drop-table";
    for (const auto& n : s.names) out += " " + object_name_form(n);
    return out + ")";
  }
  std::string operator()(const Statement::AlterTable& s) const {
    std::string out = "(alter-table " + object_name_form(s.name);
    for (const auto& op : s.operations) out += " " + alter_op_form(op);
    return out + ")";
  }
  // The flags stand between the head and the index name. Each key column states its direction even
  // when it is ascending, and its NULLS placement only if one was set.
  std::string operator()(const Statement::CreateIndex& s) const {
    std::string out = "(create-index";
    if (s.unique) out += " unique";
    if (s.if_not_exists) out += " if-not-exists";
    out += " " + name_form(s.name) + " " + object_name_form(s.table);
    for (const auto& c : s.columns) {
      out += (c.asc ? " (asc " : " (desc ") + name_form(c.name);
      if (c.nulls_first) out += *c.nulls_first ? " nulls-first" : " nulls-last";
      out += ")";
    }
    out += optional_clause("where", s.where_clause);
    return out + ")";
  }
  std::string operator()(const Statement::DropIndex& s) const {
    std::string out = s.if_exists ? "(drop-index if-exists " : "(drop-index ";
    out += name_form(s.name);
    if (s.table) out += " (on " + object_name_form(*s.table) + ")";
    return out + ")";
  }
  std::string operator()(const Statement::Begin&) const { return "begin"; }
  std::string operator()(const Statement::Commit&) const { return "commit"; }
  std::string operator()(const Statement::Rollback& s) const {
    // Without a savepoint the form is still parenthesised, unlike the bare words begin and commit.
    return s.savepoint ? "(rollback " + name_form(*s.savepoint) + ")" : "(rollback)";
  }
  std::string operator()(const Statement::Savepoint& s) const {
    return "(savepoint " + name_form(s.name) + ")";
  }
  std::string operator()(const Statement::ReleaseSavepoint& s) const {
    return "(release " + name_form(s.name) + ")";
  }
  std::string operator()(const Statement::Explain& s) const {
    // Goes back through the dispatcher, so the inner statement prints exactly as it would on its
    // own; this costs call depth for each nested EXPLAIN.
    return "(explain " + statement_form(*s.statement) + ")";
  }
  std::string operator()(const Statement::DefineScope& s) const {
    std::string out = "(define-scope " + name_form(s.name);
    if (s.session) out += " (session " + std::to_string(*s.session) + ")";
    out += optional_clause("signup", s.signup);
    out += optional_clause("signin", s.signin);
    return out + ")";
  }
  std::string operator()(const Statement::DefineTable& s) const {
    std::string out = "(define-table " + object_name_form(s.name);
    for (const auto& p : s.permissions) {
      out += " (permission " + std::string(permission_op_name(p.op)) + " " +
             to_sexpr(p.condition) + ")";
    }
    return out + ")";
  }
  std::string operator()(const Statement::RemoveScope& s) const {
    return "(remove-scope " + name_form(s.name) + ")";
  }
  std::string operator()(const Statement::Relate& s) const {
    // Keeps the direction of the relation: source, edge table, target. Assignments are tested here
    // because an empty list would otherwise print as (set).
    std::string out = "(relate " + to_sexpr(s.from) + " " + object_name_form(s.edge) + " " +
                      to_sexpr(s.to);
    if (!s.assignments.empty()) out += " " + to_sexpr(s.assignments);
    out += optional_clause("content", s.content);
    if (s.returning) out += " " + select_items_form("returning", *s.returning);
    return out + ")";
  }
  std::string operator()(const Statement::LiveSelect& s) const {
    return (s.diff ? "(live diff " : "(live ") + to_sexpr(s.query) + ")";
  }
  std::string operator()(const Statement::DefineEvent& s) const {
    return "(define-event " + name_form(s.name) + " " + object_name_form(s.table) + " (when " +
           to_sexpr(s.when) + ") (then " + to_sexpr(s.then) + "))";
  }
};

std::string statement_form(const Statement& statement) {
  return std::visit(StatementForm{}, statement.statement);
}

}  // namespace

// Defined after the unnamed namespace it relies on, and gives other source files access to the
// dispatcher, which is visible only in this one.
std::string to_sexpr(const Statement& s) { return statement_form(s); }

}  // namespace brivak::query::sql
