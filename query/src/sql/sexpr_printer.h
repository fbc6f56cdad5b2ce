#pragma once
// S-expression forms of tokens and syntax trees, for tests, tools and logs. Printing is
// iterative: a tree of any depth prints without recursion.
//
// Forms: literals NULL TRUE FALSE 42 1.5 "text" x'0aff'; columns a, t.a, `odd name`;
// placeholders $1; operators (op left right) with op + - * / % = <> < <= > >= and or ||
// like -> <- <->; (not x) (- x) (+ x) (~ x); (call f args...) and (call-distinct f args...);
// (case [operand] (when c r)... [(else e)]); (in x items...) (not-in ...) (between x lo hi)
// (like x p [(escape e)]) (is-null x) (is-not-null x) (cast x TYPE) (index x i) (->> x p)
// (record table id) (tuple ...) (array ...) (vector ...) (vector-search col q k metric)
// (context-window c n [extra]) (subquery SELECT) (exists SELECT); queries as
// (select [distinct] (columns ...) (from ...) (where e) (group-by ...) (having e)
// (order-by ...) (limit e) (offset e) (union|union-all|... SELECT)...).
// Statements: (insert t [(columns ...)] (values (row ...)...)|SELECT|default-values
// [(on-conflict ...)] [(returning ...)]), (update t [(alias a)] (set ...) [(from ...)]
// [(where e)]), (delete t [(alias a)] [(where e)]), (create-table [if-not-exists] t
// (column ...)...), (drop-table [if-exists] t...), (alter-table t op...),
// (create-index [unique] [if-not-exists] i t (asc c)|(desc c)... [(where e)]),
// (drop-index [if-exists] i [(on t)]), begin, commit, (rollback [s]), (savepoint s),
// (release s), (relate from edge to [(set ...)] [(content e)] [(returning ...)]),
// (live [diff] SELECT), (define-scope s [(session n)] [(signup e)] [(signin e)]),
// (define-table t (permission Op e)...), (define-event e t (when e) (then e)),
// (remove-scope s), (explain STATEMENT).
// Thread safety: pure functions.

#include <string>
#include <vector>

#include "query/src/sql/ast.h"
#include "query/src/sql/token.h"

namespace brivak::query::sql {

std::string to_sexpr(const Expr& e);
std::string to_sexpr(const SelectStmt& s);
std::string to_sexpr(const TableRef& t);
std::string to_sexpr(const DataType& t);   // INT, VARCHAR(10), VECTOR(128), MyType
std::string to_sexpr(const ColumnDef& c);  // (column name TYPE constraints...)
std::string to_sexpr(
    const OnConflict& c);  // (on-conflict [(columns ...)] do-nothing|(do-update ...))
std::string to_sexpr(const std::vector<Assignment>& a);  // (set (= col e)...)
std::string to_sexpr(const Statement& s);

// (Kind start end line column), the kind in its debug form.
std::string to_sexpr(const Token& t);

}  // namespace brivak::query::sql
