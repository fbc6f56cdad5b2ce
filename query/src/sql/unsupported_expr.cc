/*
 * Maps operators and expression kinds to short fixed texts. expression_kind_label is the widest
 * entry point: for operator expressions it passes the operator on to the binary or unary label
 * function, and for the rest it returns a fixed word. The binary label in turn falls back to
 * binary_operator_form for the symbols. The results view string literals, so callers may keep them
 * without copying.
 */
#include "query/src/sql/unsupported_expr.h"

namespace brivak::query::sql {

std::string_view binary_operator_form(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus:
      return "+";
    case BinaryOperator::Minus:
      return "-";
    case BinaryOperator::Multiply:
      return "*";
    case BinaryOperator::Divide:
      return "/";
    case BinaryOperator::Modulo:
      return "%";
    case BinaryOperator::Eq:
      return "=";
    case BinaryOperator::NotEq:
      return "<>";
    case BinaryOperator::Lt:
      return "<";
    case BinaryOperator::LtEq:
      return "<=";
    case BinaryOperator::Gt:
      return ">";
    case BinaryOperator::GtEq:
      return ">=";
    case BinaryOperator::And:
      // Word operators are in lower case in this form; binary_operator_label overrides them with
      // capitals.
      return "and";
    case BinaryOperator::Or:
      return "or";
    case BinaryOperator::Concat:
      return "||";
    case BinaryOperator::Like:
      return "like";
    case BinaryOperator::GraphOut:
      return "->";
    case BinaryOperator::GraphIn:
      return "<-";
    case BinaryOperator::GraphBoth:
      return "<->";
  }
  // Reached only by a value that matches no case. Leaving out a default lets compilers warn when
  // an enumerator is not handled.
  return "?";
}

std::string_view binary_operator_label(BinaryOperator op) {
  // The printed label spells the word operators in capitals; the symbols are shared.
  switch (op) {
    case BinaryOperator::And:
      return "AND";
    case BinaryOperator::Or:
      return "OR";
    case BinaryOperator::Like:
      return "LIKE";
    // A new symbol needs an entry only in binary_operator_form, but a new word operator also needs
    // a case here, or its label prints in lower case.
    default:
      return binary_operator_form(op);
  }
}

std::string_view unary_operator_label(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus:
      return "+";
    case UnaryOperator::Minus:
      return "-";
    case UnaryOperator::Not:
      return "NOT";
    case UnaryOperator::BitNot:
      return "~";
  }
  return "?";
}

std::string_view expression_kind_label(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
      return "literal";
    case Expr::Kind::Column:
      return "column";
    case Expr::Kind::BinaryOp:
      // The pointer is used without a null check, which relies on kind() and get_if agreeing about
      // the node's type. A comparison with < is thus labelled "<", not with a general word for
      // binary operators.
      return binary_operator_label(expr.get_if<Expr::BinaryOp>()->op);
    case Expr::Kind::UnaryOp:
      // Unary and binary minus both give "-", so the label alone does not tell them apart.
      return unary_operator_label(expr.get_if<Expr::UnaryOp>()->op);
    case Expr::Kind::Function:
      return "function";
    case Expr::Kind::Case:
      return "CASE";
    case Expr::Kind::Subquery:
      return "subquery";
    case Expr::Kind::Exists:
      return "EXISTS";
    case Expr::Kind::InList:
      return "IN";
    case Expr::Kind::InSubquery:
      return "IN (subquery)";
    case Expr::Kind::Between:
      return "BETWEEN";
    case Expr::Kind::Like:
      return "LIKE";
    case Expr::Kind::IsNull:
      return "IS NULL";
    case Expr::Kind::Cast:
      return "CAST";
    case Expr::Kind::Placeholder:
      return "placeholder";
    case Expr::Kind::Array:
      return "array";
    case Expr::Kind::Tuple:
      return "tuple";
    case Expr::Kind::Index:
      return "index";
    case Expr::Kind::Vector:
      return "vector";
    case Expr::Kind::VectorSearch:
      return "VECTOR_SEARCH";
    case Expr::Kind::JsonAccess:
      return "JSON access";
    case Expr::Kind::ContextWindow:
      return "CONTEXT_WINDOW";
    case Expr::Kind::RecordId:
      return "record id";
  }
  return "expression";
}

}  // namespace brivak::query::sql
