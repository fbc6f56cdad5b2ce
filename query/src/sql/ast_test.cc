/*
 * Exercises deep copy, copy assignment, move assignment and release of expression, table-reference
 * and query trees. A tree is parsed from text or assembled by hand, and two trees are compared by
 * the text to_sexpr prints for them. The copy tests take that text while the source is alive,
 * destroy or overwrite the source, and then read the copies, so a child still shared with the
 * source would be read after its release. The depth tests build chains of about kDeep links and do
 * the building, copying, printing and release inside run_with_stack.
 */
#include "query/src/sql/ast.h"

#include <gtest/gtest.h>

#include <string>

#include "query/src/sql/internal/small_stack_thread.h"
#include "query/src/sql/parser.h"
#include "query/src/sql/sexpr_printer.h"

namespace brivak::query::sql {
namespace {

// The deep-tree tests run on a small stack: a chain this long cannot be copied, printed or
// released there by recursion.
constexpr int kDeep = 100'000;
#ifdef BRIVAK_SQL_SANITIZED_BUILD
// 1 MiB, since sanitizer instrumentation enlarges stack frames. Spread over kDeep levels it still
// leaves only about 10 bytes a level.
constexpr size_t kSmallStack = 1 << 20;
#else
// 262,144 bytes over 100,000 levels is under 3 bytes a level, less than one return address, so
// recursion along the chain overflows.
constexpr size_t kSmallStack = 256 << 10;
#endif

// A parse error is recorded as a non-fatal failure and yields the NULL literal, so the calling
// test runs on and its later comparisons may fail as well.
Expr parse(std::string_view text) {
  auto tokens = Lexer(text).tokenize();
  EXPECT_TRUE(tokens.is_ok());
  Parser parser(std::move(tokens).value());
  auto e = parser.parse_expr();
  EXPECT_TRUE(e.is_ok()) << (e.is_err() ? e.error().message : "");
  return e.is_ok() ? std::move(e).value() : Expr();
}

Expr column(std::string name) { return Expr::Column{std::nullopt, std::move(name)}; }

// Builds a query with a single unaliased column and no FROM; column b prints as (select (columns
// b)).
SelectStmt select_of(Expr item) {
  SelectStmt s;
  s.columns.push_back(SelectItem{SelectItem::Expression{std::move(item), std::nullopt}});
  return s;
}

TEST(SyntaxTreeCopy, ExpressionCopyIsIndependentOfItsSource) {
  // One text mixes many node kinds, with children held in pointers, argument lists, CASE branches
  // and IN lists, so a single copy passes through many variant alternatives.
  const std::string_view text =
      "CASE x WHEN f(a, b[1]) THEN y ->> 'k' ELSE CAST(z AS VARCHAR(3)) END + "
      "COUNT(DISTINCT q) - VECTOR_SEARCH(e, $1, 5, EUCLIDEAN) * t:1 || "
      "CONTEXT_WINDOW(c, 10, d) || (1, 2) || x NOT IN (1, 2, 3) || (a NOT LIKE b ESCAPE c) "
      "|| (a BETWEEN 1 AND 2) || (a IS NOT NULL) || -~+u";
  auto original = std::make_unique<Expr>(parse(text));
  const std::string printed = to_sexpr(*original);
  Expr copy(*original);
  Expr assigned;
  assigned = *original;
  // Both copies must own their whole tree by now; the expected text was saved beforehand because
  // the source can no longer be printed.
  original.reset();
  EXPECT_EQ(to_sexpr(copy), printed);
  EXPECT_EQ(to_sexpr(assigned), printed);
}

// Replacing a node by one of its own descendants (a common rewrite) must not release the
// descendant before it has been taken over.
TEST(SyntaxTreeCopy, AssigningADescendantToItsAncestor) {
  Expr moved = parse("(1 + 2) * 3");
  // The source is the + node owned by the * node being overwritten. Its content has to be taken
  // out before the old * node is released.
  moved = std::move(*moved.get_if<Expr::BinaryOp>()->left);
  EXPECT_EQ(to_sexpr(moved), "(+ 1 2)");

  Expr copied = parse("f(a - b, c)");
  // Here the source is an element of the target's own argument vector, so the copy must be
  // complete before the old call and its vector go away.
  copied = copied.get_if<FunctionCall>()->args[0];
  EXPECT_EQ(to_sexpr(copied), "(- a b)");

  TableRef::Join join;
  join.left = std::make_unique<TableRef>(TableRef::Table{ObjectName{{"l"}}, std::nullopt});
  join.right = std::make_unique<TableRef>(TableRef::Table{ObjectName{{"r"}}, std::nullopt});
  join.join_type = JoinType::Cross;
  TableRef ref(std::move(join));
  ref = std::move(*std::get<TableRef::Join>(ref.ref).right);
  EXPECT_EQ(to_sexpr(ref), "r");

  SelectStmt query = select_of(column("a"));
  query.set_ops.emplace_back(SetOp::Union, std::make_unique<SelectStmt>(select_of(column("b"))));
  // The source sits in the target's own set_ops list. Afterwards the query is the former second
  // arm, with column b and no set operations left.
  query = std::move(*query.set_ops.front().second);
  EXPECT_EQ(to_sexpr(query), "(select (columns b))");
}

// Sets every SelectStmt field except span. A field added to SelectStmt should be set here too, and
// appear in the printed text, or a copy that drops it goes unnoticed.
TEST(SyntaxTreeCopy, QueryWithSetOperationsJoinsAndSubqueriesCopiesDeeply) {
  auto original = std::make_unique<SelectStmt>(select_of(column("a")));
  original->distinct = true;
  original->columns.push_back(SelectItem{SelectItem::Wildcard{}});
  original->columns.push_back(SelectItem{SelectItem::QualifiedWildcard{"t"}});
  TableRef::Join join;
  join.left = std::make_unique<TableRef>(TableRef::Table{ObjectName{{"s", "t"}}, "x"});
  join.right = std::make_unique<TableRef>(
      TableRef::Subquery{Box<SelectStmt>(select_of(parse("1 + 2"))), "q"});
  join.join_type = JoinType::Left;
  join.condition = JoinCondition{JoinCondition::On{parse("x.id = q.id")}};
  original->from = FromClause{};
  original->from->tables.emplace_back(std::move(join));
  original->where_clause = Expr(Expr::Exists{Box<SelectStmt>(select_of(column("w")))});
  original->group_by.push_back(column("g"));
  original->having = parse("COUNT(*) > 1");
  // asc is false and nulls_first is true, which prints as (desc o nulls-first).
  original->order_by.push_back(OrderByItem{column("o"), false, true});
  original->limit = parse("$1");
  original->offset = parse("5");
  original->set_ops.emplace_back(SetOp::UnionAll,
                                 std::make_unique<SelectStmt>(select_of(column("b"))));
  // Attached to the arm that selects b, not to the outer query, so the chain is two links deep and
  // EXCEPT prints nested inside union-all.
  original->set_ops.back().second->set_ops.emplace_back(
      SetOp::Except, std::make_unique<SelectStmt>(select_of(column("c"))));

  const std::string printed = to_sexpr(*original);
  // Pinning the literal text shows that the printer emits these parts; comparing copy with source
  // alone would pass if both printouts left one out.
  EXPECT_EQ(printed,
            "(select distinct (columns a * t.*) (from (left-join (as s.t x) (as (select (columns "
            "(+ 1 2))) q) (on (= x.id q.id)))) (where (exists (select (columns w)))) (group-by g) "
            "(having (> (call COUNT *) 1)) (order-by (desc o nulls-first)) (limit $1) (offset 5) "
            "(union-all (select (columns b) (except (select (columns c))))))");
  SelectStmt copy(*original);
  SelectStmt assigned;
  assigned = *original;
  Statement statement{copy};
  // Boxing copies the statement, and copying explain then goes through Box's copy constructor,
  // which must duplicate the query inside.
  Statement explain{Statement::Explain{Box<Statement>(statement)}};
  Statement explain_copy = explain;
  original.reset();
  EXPECT_EQ(to_sexpr(copy), printed);
  EXPECT_EQ(to_sexpr(assigned), printed);
  const auto& inner = std::get<Statement::Explain>(explain_copy.statement).statement;
  EXPECT_EQ(to_sexpr(std::get<SelectStmt>(inner->statement)), printed);
}

// The call is assembled by hand because the grammar sets neither filter nor over.
TEST(SyntaxTreeCopy, FunctionCallCopiesItsWindow) {
  FunctionCall call;
  call.name.parts = {"rank"};
  call.args.push_back(column("a"));
  call.filter = boxed(column("f"));
  call.over = std::make_unique<WindowSpec>();
  call.over->partition_by.push_back(column("p"));
  call.over->order_by.push_back(OrderByItem{column("o"), true, std::nullopt});
  call.over->frame = WindowFrame{
      WindowFrame::Units::Rows,
      WindowFrameBound{WindowFrameBound::Kind::Preceding, Expr(Literal::integer(1))}, std::nullopt};
  FunctionCall copy(call);
  // Overwriting the source releases its arguments, filter and window, so what is read below must
  // belong to the copy.
  call = FunctionCall();
  ASSERT_NE(copy.over, nullptr);
  EXPECT_EQ(to_sexpr(copy.args[0]), "a");
  EXPECT_EQ(to_sexpr(copy.over->partition_by[0]), "p");
  EXPECT_EQ(to_sexpr(copy.over->order_by[0].expr), "o");
  EXPECT_EQ(to_sexpr(*copy.filter), "f");
  EXPECT_EQ(to_sexpr(*copy.over->frame->start.offset), "1");
}

// Chains of every shape the parser builds in a loop, far deeper than a recursive release or
// copy could survive, are copied, printed, moved over each other and released.
TEST(SyntaxTreeDepth, DeepChainsCopyAndReleaseWithoutRecursion) {
  ASSERT_TRUE(internal::run_with_stack(kSmallStack, [] {
    Expr sum = Literal::integer(1);
    for (int i = 0; i < kDeep; ++i) {
      // The old tree is moved into the left child before the result is assigned back, so each pass
      // adds one level on the left: 1, then 1 + 1, then (1 + 1) + 1.
      sum = Expr::BinaryOp{boxed(std::move(sum)), BinaryOperator::Plus, boxed(Literal::integer(1))};
    }
    Expr mixed = column("a");
    for (int i = 0; i < kDeep; ++i) {
      // Rotating six shapes puts the deep child in a pointer field, an argument vector, a tuple's
      // elements or a CASE branch, so copy and release must find it in each of these places.
      switch (i % 6) {
        case 0:
          mixed = Expr::Index{boxed(std::move(mixed)), boxed(Literal::integer(i))};
          break;
        case 1:
          mixed = Expr::Cast{boxed(std::move(mixed)), DataType::simple(DataType::Kind::Int)};
          break;
        case 2:
          mixed = Expr::UnaryOp{UnaryOperator::Not, boxed(std::move(mixed))};
          break;
        case 3: {
          FunctionCall f;
          f.name.parts = {"f"};
          f.args.push_back(std::move(mixed));
          mixed = std::move(f);
          break;
        }
        case 4: {
          Expr::Tuple t;
          t.elements.push_back(std::move(mixed));
          t.elements.push_back(Literal::integer(2));
          mixed = std::move(t);
          break;
        }
        default: {
          // operand and else_result stay null, so copying and printing also meet absent children.
          Expr::Case c;
          c.branches.push_back(Expr::CaseBranch{boxed(std::move(mixed)), boxed(column("r"))});
          mixed = std::move(c);
          break;
        }
      }
    }
    Expr sum_copy(sum);
    Expr mixed_copy(mixed);
    EXPECT_EQ(to_sexpr(sum_copy).size(), to_sexpr(sum).size());
    EXPECT_EQ(to_sexpr(mixed_copy), to_sexpr(mixed));
    // Moving one deep tree over another releases the old one.
    sum_copy = std::move(mixed_copy);
    // Releases the deep mixed tree. The trees still held are destroyed when the lambda ends, also
    // on the small stack.
    mixed = std::move(sum);
  }));
}

TEST(SyntaxTreeDepth, DeepJoinAndSetOperationChainsCopyAndRelease) {
  ASSERT_TRUE(internal::run_with_stack(kSmallStack, [] {
    TableRef joins = TableRef::Table{ObjectName{{"t0"}}, std::nullopt};
    // Starting at 1 gives kDeep tables and kDeep - 1 joins, nested through the left side.
    for (int i = 1; i < kDeep; ++i) {
      TableRef::Join j;
      j.left = std::make_unique<TableRef>(std::move(joins));
      j.right = std::make_unique<TableRef>(TableRef::Table{ObjectName{{"t"}}, std::nullopt});
      j.join_type = JoinType::Cross;
      joins = std::move(j);
    }
    TableRef joins_copy(joins);
    EXPECT_EQ(to_sexpr(joins_copy), to_sexpr(joins));

    SelectStmt chain = select_of(Literal::integer(0));
    SelectStmt* tail = &chain;
    for (int i = 1; i < kDeep; ++i) {
      tail->set_ops.emplace_back(SetOp::Union,
                                 std::make_unique<SelectStmt>(select_of(Literal::integer(i))));
      // The pointer stays valid because the new query lives on the heap, owned by its
      // predecessor's set_ops; each query thus holds one link, making a deep chain instead of one
      // long list.
      tail = tail->set_ops.back().second.get();
    }
    SelectStmt chain_copy(chain);
    EXPECT_EQ(to_sexpr(chain_copy), to_sexpr(chain));
    // Releases the original chain link by link while taking over the copy.
    chain = std::move(chain_copy);
  }));
}

}  // namespace
}  // namespace brivak::query::sql
