#pragma once
// The names under which statements refuse expression forms they do not compute:
// "Expression not yet supported: {}" with the label of the form; and the lower-case
// operator forms that printed trees and output names use.
// Thread safety: pure functions.

#include <string_view>

#include "query/src/sql/ast.h"

namespace brivak::query::sql {

// "CASE", "CAST", "EXISTS", "subquery", "IN (subquery)", "placeholder", "array", "tuple",
// "index", "vector", "VECTOR_SEARCH", "JSON access", "CONTEXT_WINDOW", "record id", "IN",
// "BETWEEN", "LIKE", "IS NULL", "function", "column", "literal", and for operators their label.
std::string_view expression_kind_label(const Expr& expr);
// "+", "-", "*", "/", "%", "=", "<>", "<", "<=", ">", ">=", "AND", "OR", "||", "LIKE", "->",
// "<-", "<->".
std::string_view binary_operator_label(BinaryOperator op);
// The lower-case form of an operator that the tree printer and output names use: as the
// label, but "and", "or", "like".
std::string_view binary_operator_form(BinaryOperator op);
// "+", "-", "NOT", "~".
std::string_view unary_operator_label(UnaryOperator op);

}  // namespace brivak::query::sql
