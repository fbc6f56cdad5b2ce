/*
 * Copies, assigns, walks and releases the SQL syntax tree without letting the call stack grow with
 * the depth of an operator, join or set-operation chain. Expressions share one child walk,
 * for_each_child, on which copying, releasing and the public child listing rest, so these agree on
 * which children exist and in what order. A copy builds a node with empty children, then queues
 * source and destination pairs on a heap vector; a release moves children into such a vector
 * before their parent dies. Table references and SELECT statements follow the same pattern for
 * join sides and set-operation arms. Assignment goes through the copy and move constructors, so
 * the destructors' release order applies there too.
 */
#include "query/src/sql/ast.h"

#include <type_traits>

namespace brivak::query::sql {
namespace {

// Merges several lambdas into one overload set for std::visit, the guide below deducing their
// types from the braces. shell_of passes no catch-all lambda, so an alternative without its own
// lambda fails to compile instead of being copied wrongly.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Calls `slot` on every owning pointer to a child expression of `alt` (null or not) and
// `item` on every child expression held by value in a list, in one fixed order per
// alternative. `Alt` may be const. Children held inside another family (a subquery's
// SelectStmt, a window specification) are not visited: they copy and release themselves.
template <typename Alt, typename Slot, typename Item>
void for_each_child(Alt& a, Slot&& slot, Item&& item) {
  using T = std::remove_const_t<Alt>;
  // Taking the list as auto& keeps its constness, so one body serves both the reading walk and the
  // one that moves children out.
  auto list = [&](auto& v) {
    for (auto& e : v) item(e);
  };
  if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
    slot(a.left);
    slot(a.right);
  } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                       std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::InSubquery>) {
    slot(a.expr);
  } else if constexpr (std::is_same_v<T, FunctionCall>) {
    // Arguments come before the filter, and the window in `over` is left out. Whatever the order,
    // it has to be the same for source and copy, because the copy constructor pairs children by
    // position.
    list(a.args);
    slot(a.filter);
  } else if constexpr (std::is_same_v<T, Expr::Case>) {
    // For CASE x WHEN 1 THEN 'a' ELSE 'b' END the order is x, 1, 'a', 'b'.
    slot(a.operand);
    for (auto& b : a.branches) {
      slot(b.when);
      slot(b.then);
    }
    slot(a.else_result);
  } else if constexpr (std::is_same_v<T, Expr::InList>) {
    slot(a.expr);
    list(a.list);
  } else if constexpr (std::is_same_v<T, Expr::Between>) {
    slot(a.expr);
    slot(a.low);
    slot(a.high);
  } else if constexpr (std::is_same_v<T, Expr::Like>) {
    slot(a.expr);
    slot(a.pattern);
    slot(a.escape);
  } else if constexpr (std::is_same_v<T, Expr::Array> || std::is_same_v<T, Expr::Tuple>) {
    list(a.elements);
  } else if constexpr (std::is_same_v<T, Expr::Index>) {
    slot(a.expr);
    slot(a.index);
  } else if constexpr (std::is_same_v<T, Expr::VectorSearch>) {
    slot(a.column);
    slot(a.query);
  } else if constexpr (std::is_same_v<T, Expr::JsonAccess>) {
    slot(a.expr);
    slot(a.path);
  } else if constexpr (std::is_same_v<T, Expr::ContextWindow>) {
    slot(a.content);
    slot(a.extra);
  } else if constexpr (std::is_same_v<T, Expr::RecordId>) {
    slot(a.id);
  } else {
    // std::visit instantiates this function for every alternative, so a new one stops the build
    // here until it is placed. Adding one with children to this leaf list would compile, but its
    // copied children would keep their default value and its release would bypass the explicit
    // stack.
    static_assert(std::is_same_v<T, Literal> || std::is_same_v<T, Expr::Column> ||
                      std::is_same_v<T, Expr::Subquery> || std::is_same_v<T, Expr::Exists> ||
                      std::is_same_v<T, Expr::Placeholder> || std::is_same_v<T, Expr::Vector>,
                  "every alternative with expression children must be listed above");
  }
}

// Null stays null and a list keeps its length, so the shell offers exactly as many children as its
// source.
ExprPtr shell(const ExprPtr& p) { return p ? std::make_unique<Expr>() : nullptr; }
std::vector<Expr> shell(const std::vector<Expr>& v) { return std::vector<Expr>(v.size()); }

// The node with the same alternative and the same non-expression data as `a`, each child
// expression replaced by a default one (absent children stay absent); the copy loop fills
// the children afterwards.
Expr::Node shell_of(const Expr::Node& node) {
  return std::visit(
      Overloaded{
          [](const Expr::BinaryOp& a) -> Expr::Node {
            return Expr::BinaryOp{shell(a.left), a.op, shell(a.right)};
          },
          [](const Expr::UnaryOp& a) -> Expr::Node {
            return Expr::UnaryOp{a.op, shell(a.expr)};
          },
          [](const FunctionCall& a) -> Expr::Node {
            // Filled field by field because FunctionCall's copy constructor would copy arguments
            // and filter in full, nesting one copy inside another for each level of calls.
            FunctionCall f;
            f.name = a.name;
            f.args = shell(a.args);
            f.distinct = a.distinct;
            f.filter = shell(a.filter);
            // The window is copied whole here, as the child walk never reaches it and the copy
            // loop could not fill it in later.
            if (a.over) f.over = std::make_unique<WindowSpec>(*a.over);
            return f;
          },
          [](const Expr::Case& a) -> Expr::Node {
            Expr::Case c;
            c.operand = shell(a.operand);
            c.branches.reserve(a.branches.size());
            for (const auto& b : a.branches) {
              c.branches.push_back(Expr::CaseBranch{shell(b.when), shell(b.then)});
            }
            c.else_result = shell(a.else_result);
            return c;
          },
          [](const Expr::InList& a) -> Expr::Node {
            return Expr::InList{shell(a.expr), shell(a.list), a.negated};
          },
          [](const Expr::InSubquery& a) -> Expr::Node {
            return Expr::InSubquery{shell(a.expr), a.subquery, a.negated};
          },
          [](const Expr::Between& a) -> Expr::Node {
            return Expr::Between{shell(a.expr), shell(a.low), shell(a.high), a.negated};
          },
          [](const Expr::Like& a) -> Expr::Node {
            return Expr::Like{shell(a.expr), shell(a.pattern), shell(a.escape), a.negated};
          },
          [](const Expr::IsNull& a) -> Expr::Node {
            return Expr::IsNull{shell(a.expr), a.negated};
          },
          [](const Expr::Cast& a) -> Expr::Node {
            return Expr::Cast{shell(a.expr), a.data_type};
          },
          [](const Expr::Array& a) -> Expr::Node { return Expr::Array{shell(a.elements)}; },
          [](const Expr::Tuple& a) -> Expr::Node { return Expr::Tuple{shell(a.elements)}; },
          [](const Expr::Index& a) -> Expr::Node {
            return Expr::Index{shell(a.expr), shell(a.index)};
          },
          [](const Expr::VectorSearch& a) -> Expr::Node {
            return Expr::VectorSearch{shell(a.column), shell(a.query), a.k, a.metric};
          },
          [](const Expr::JsonAccess& a) -> Expr::Node {
            return Expr::JsonAccess{shell(a.expr), shell(a.path), a.as_text};
          },
          [](const Expr::ContextWindow& a) -> Expr::Node {
            return Expr::ContextWindow{shell(a.content), a.max_tokens, shell(a.extra)};
          },
          [](const Expr::RecordId& a) -> Expr::Node {
            return Expr::RecordId{a.table, shell(a.id)};
          },
          // Leaves, and nodes whose only children belong to another family.
          [](const Literal& a) -> Expr::Node { return a; },
          [](const Expr::Column& a) -> Expr::Node { return a; },
          [](const Expr::Subquery& a) -> Expr::Node { return Expr::Subquery{a.query}; },
          [](const Expr::Exists& a) -> Expr::Node { return Expr::Exists{a.query}; },
          [](const Expr::Placeholder& a) -> Expr::Node { return a; },
          [](const Expr::Vector& a) -> Expr::Node { return a; },
      },
      node);
}

// Appends the direct children only and skips absent ones. Both overloads go through
// for_each_child, which is what makes position i here match position i in the mutable version.
void collect_children(const Expr& e, std::vector<const Expr*>& out) {
  std::visit(
      [&](const auto& a) {
        for_each_child(
            a,
            [&](const ExprPtr& p) {
              if (p) out.push_back(p.get());
            },
            [&](const Expr& c) { out.push_back(&c); });
      },
      e.node);
}

void collect_children(Expr& e, std::vector<Expr*>& out) {
  std::visit(
      [&](auto& a) {
        for_each_child(
            a,
            [&](ExprPtr& p) {
              if (p) out.push_back(p.get());
            },
            [&](Expr& c) { out.push_back(&c); });
      },
      e.node);
}

// An absent optional child does not count, but any list element does, even one already moved from.
// A call without arguments or filter has no children here, even with a window, which its own
// member releases.
bool has_children(const Expr& e) {
  bool found = false;
  std::visit(
      [&](const auto& a) {
        for_each_child(
            a, [&](const ExprPtr& p) { found = found || p != nullptr; },
            [&](const Expr&) { found = true; });
      },
      e.node);
  return found;
}

// Moves every child expression of `e` into `pending`, leaving `e` without children, so
// that releasing `e` releases no subtree.
void detach_children(Expr& e, std::vector<Expr>& pending) {
  // `e` must not be an element of `pending`, since push_back may reallocate it. Pointers end up
  // null, while a list keeps its length and holds moved-from elements that have no children of
  // their own.
  std::visit(
      [&](auto& a) {
        for_each_child(
            a,
            [&](ExprPtr& p) {
              if (p) {
                pending.push_back(std::move(*p));
                p.reset();
              }
            },
            [&](Expr& c) { pending.push_back(std::move(c)); });
      },
      e.node);
}

}  // namespace

// Appends to `out` without clearing it, and lists one level only: a BETWEEN 1 AND 5 gives a, 1, 5.
// The pointers are borrowed from `e` and stay good only while its children are left in place.
void expr_children(const Expr& e, std::vector<const Expr*>& out) { collect_children(e, out); }

// ---- FunctionCall ----

FunctionCall::FunctionCall() = default;
// Filter and window have a single owner, so each copy gets its own; absent ones stay absent.
FunctionCall::FunctionCall(const FunctionCall& other)
    : name(other.name),
      args(other.args),
      distinct(other.distinct),
      filter(other.filter ? std::make_unique<Expr>(*other.filter) : nullptr),
      over(other.over ? std::make_unique<WindowSpec>(*other.over) : nullptr) {}
FunctionCall::FunctionCall(FunctionCall&&) noexcept = default;
// The copy is complete before the target changes, so a copy that throws leaves the target as it
// was.
FunctionCall& FunctionCall::operator=(const FunctionCall& other) {
  if (this != &other) *this = FunctionCall(other);
  return *this;
}
FunctionCall& FunctionCall::operator=(FunctionCall&&) noexcept = default;
FunctionCall::~FunctionCall() = default;

// ---- Expr ----

namespace {
// Levels of expression release currently running recursively on this thread.
constexpr int kRecursiveReleaseDepth = 48;
// Counted per thread and not per tree, because the limit guards the thread's own call stack.
thread_local int expr_release_depth = 0;
}  // namespace

Expr::Expr() = default;

Expr::Expr(const Expr& other) {
  // Breadth of the explicit stack replaces depth of the call stack.
  std::vector<std::pair<const Expr*, Expr*>> pending{{&other, this}};
  std::vector<const Expr*> from;
  std::vector<Expr*> to;
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    // The destination node is put in place before its children are collected, and is not assigned
    // again, so the queued child pointers stay valid until they are filled.
    dst->node = shell_of(src->node);
    from.clear();
    to.clear();
    collect_children(*src, from);
    collect_children(*dst, to);
    // Both lists have equal length because shell_of keeps absent children absent and list sizes
    // equal. The last child is handled first, which does not matter as each pair carries its own
    // destination: for a + b * 2, the product is filled before a.
    for (size_t i = 0; i < from.size(); ++i) pending.emplace_back(from[i], to[i]);
  }
}

// Being noexcept matters: a growing std::vector<Expr> then moves its elements, where it would
// otherwise copy whole subtrees.
Expr::Expr(Expr&& other) noexcept : node(std::move(other.node)) {}

// Copying first also allows `other` to be a descendant of this expression, as the old tree is
// released only afterwards.
Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // Holding the old tree until the end keeps `other` alive when it is a child of this node, as
    // when NOT x is replaced by its own operand.
    Expr old(std::move(*this));  // released iteratively when it goes out of scope
    node = std::move(other.node);
  }
  return *this;
}

Expr::~Expr() {
  // Leaves and the moved-from husks the parser leaves behind are the most released nodes:
  // decide them on the member index alone.
  switch (kind()) {
    // These kinds are the leaf alternatives of for_each_child. A kind with expression children
    // listed here would have them destroyed after this body, uncounted by the depth limit.
    case Kind::Literal:
    case Kind::Column:
    case Kind::Placeholder:
    case Kind::Subquery:
    case Kind::Exists:
    case Kind::Vector:
      return;
    default:
      break;
  }
  if (!has_children(*this)) return;
  // Shallow trees, the common case, are released by plain recursion; only the part of a
  // tree below kRecursiveReleaseDepth levels (on this thread) goes through the explicit
  // stack, so any depth is released in bounded stack space without allocating for the rest.
  if (expr_release_depth < kRecursiveReleaseDepth) {
    // The children must die inside this body, while the count is raised; left to member
    // destruction they would run after the decrement. In a chain of 100 nested unary operators,
    // the first 48 see depths 0 to 47 and recurse, and the 49th sees 48 and releases the rest
    // through the stack.
    ++expr_release_depth;
    node.emplace<Literal>();
    --expr_release_depth;
    return;
  }
  std::vector<Expr> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    // Moved out and popped before detaching, because detach_children pushes onto the same vector.
    // With its pointers emptied, `e` then dies without descending into a subtree.
    Expr e(std::move(pending.back()));
    pending.pop_back();
    detach_children(e, pending);
  }
}

// ---- TableRef ----

TableRef::TableRef() = default;

TableRef::TableRef(const TableRef& other) {
  std::vector<std::pair<const TableRef*, TableRef*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    if (const auto* join = std::get_if<Join>(&src->ref)) {
      // The sides start as empty table references and are filled by later rounds, so a long join
      // chain does not nest copy constructors. A missing side stays null.
      Join copy;
      if (join->left) copy.left = std::make_unique<TableRef>();
      if (join->right) copy.right = std::make_unique<TableRef>();
      copy.join_type = join->join_type;
      copy.condition = join->condition;
      auto& placed = dst->ref.emplace<Join>(std::move(copy));
      if (join->left) pending.emplace_back(join->left.get(), placed.left.get());
      if (join->right) pending.emplace_back(join->right.get(), placed.right.get());
    } else {
      std::visit(
          [&](const auto& a) {
            // The visitor must compile for Join too, although a Join has already taken the branch
            // above, so that case is left empty.
            if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, Join>) dst->ref = a;
          },
          src->ref);
    }
  }
}

TableRef::TableRef(TableRef&& other) noexcept : ref(std::move(other.ref)) {}

TableRef& TableRef::operator=(const TableRef& other) {
  if (this != &other) *this = TableRef(other);
  return *this;
}

TableRef& TableRef::operator=(TableRef&& other) noexcept {
  if (this != &other) {
    // As with expressions, `old` keeps the previous tree alive until the end, so a join can be
    // replaced by one of its own sides.
    TableRef old(std::move(*this));
    ref = std::move(other.ref);
  }
  return *this;
}

TableRef::~TableRef() {
  auto* join = std::get_if<Join>(&ref);
  // Tables that are not joins, and joins whose sides were already taken, end here; this is how
  // each node popped below finishes without recursing.
  if (join == nullptr || (!join->left && !join->right)) return;
  std::vector<std::unique_ptr<TableRef>> pending;
  auto detach = [&](Join& j) {
    if (j.left) pending.push_back(std::move(j.left));
    if (j.right) pending.push_back(std::move(j.right));
  };
  // For (a JOIN b) JOIN c this queues a JOIN b and c; c goes first, then a JOIN b queues a and b.
  // A left-deep chain therefore never holds more than two entries.
  detach(*join);
  while (!pending.empty()) {
    std::unique_ptr<TableRef> t = std::move(pending.back());
    pending.pop_back();
    if (auto* j = std::get_if<Join>(&t->ref)) detach(*j);
  }
}

// ---- SelectStmt ----

namespace {

// A field added to SelectStmt must be added here and in the move assignment by hand, or it is
// silently lost; the defaulted move constructor picks it up by itself.
void copy_fields_except_set_ops(const SelectStmt& src, SelectStmt& dst) {
  dst.distinct = src.distinct;
  dst.columns = src.columns;
  dst.from = src.from;
  dst.where_clause = src.where_clause;
  dst.group_by = src.group_by;
  dst.having = src.having;
  dst.order_by = src.order_by;
  dst.limit = src.limit;
  dst.offset = src.offset;
  dst.span = src.span;
}

}  // namespace

SelectStmt::SelectStmt() = default;

SelectStmt::SelectStmt(const SelectStmt& other) {
  std::vector<std::pair<const SelectStmt*, SelectStmt*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    copy_fields_except_set_ops(*src, *dst);
    dst->set_ops.clear();
    dst->set_ops.reserve(src->set_ops.size());
    for (const auto& [op, query] : src->set_ops) {
      // The arm is created empty in its place, so the order of set operations is kept even though
      // the queue fills the last arm first. A null arm stays null.
      dst->set_ops.emplace_back(op, query ? std::make_unique<SelectStmt>() : nullptr);
      if (query) pending.emplace_back(query.get(), dst->set_ops.back().second.get());
    }
  }
}

SelectStmt::SelectStmt(SelectStmt&& other) noexcept = default;

SelectStmt& SelectStmt::operator=(const SelectStmt& other) {
  if (this != &other) *this = SelectStmt(other);
  return *this;
}

SelectStmt& SelectStmt::operator=(SelectStmt&& other) noexcept {
  if (this != &other) {
    // Takes over the old contents so that `other` may be one of this statement's own set-operation
    // arms: the arm lives on inside `old` until its fields have been moved.
    SelectStmt old(std::move(*this));
    distinct = other.distinct;
    columns = std::move(other.columns);
    from = std::move(other.from);
    where_clause = std::move(other.where_clause);
    group_by = std::move(other.group_by);
    having = std::move(other.having);
    order_by = std::move(other.order_by);
    limit = std::move(other.limit);
    offset = std::move(other.offset);
    set_ops = std::move(other.set_ops);
    span = other.span;
  }
  return *this;
}

SelectStmt::~SelectStmt() {
  if (set_ops.empty()) return;
  std::vector<std::unique_ptr<SelectStmt>> pending;
  auto detach = [&](SelectStmt& s) {
    for (auto& [op, query] : s.set_ops) {
      if (query) pending.push_back(std::move(query));
    }
    // Clearing the list makes the destructor of each popped statement return at its first check.
    // Only set-operation arms are flattened; the remaining members are released by their own
    // destructors.
    s.set_ops.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    std::unique_ptr<SelectStmt> s = std::move(pending.back());
    pending.pop_back();
    detach(*s);
  }
}

std::string_view permission_op_name(PermissionOp op) {
  switch (op) {
    case PermissionOp::Select:
      return "Select";
    case PermissionOp::Create:
      return "Create";
    case PermissionOp::Update:
      return "Update";
    case PermissionOp::Delete:
      return "Delete";
  }
  // Reached only for a value that matches no case. Leaving out a default label lets compilers warn
  // when an enumerator has no case.
  return "Select";
}

}  // namespace brivak::query::sql
