/*
 * Turns a GrpcError into a gRPC status or a display text, each through a switch on kind that reads
 * either `text` or the expected and got pair.
 */
#include "grpc/src/vector_index_error.h"

#include <fmt/format.h>

namespace brivak::grpc {

RpcStatus GrpcError::to_status() const {
  using ::grpc::StatusCode;
  // There is no default case, so a compiler that checks enum switches can point out a new Kind
  // that is not handled here.
  switch (kind) {
    case Kind::kIndexNotFound:
      return RpcStatus::make(StatusCode::NOT_FOUND, fmt::format("Index not found: {}", text));
    case Kind::kIndexAlreadyExists:
      return RpcStatus::make(StatusCode::ALREADY_EXISTS,
                             fmt::format("Index already exists: {}", text));
    // `text` is not used for this kind: expected 128 and got 64 give "Dimension mismatch: expected
    // 128, got 64".
    case Kind::kDimensionMismatch:
      return RpcStatus::make(StatusCode::INVALID_ARGUMENT,
                             fmt::format("Dimension mismatch: expected {}, got {}", expected, got));
    case Kind::kInvalidRequest:
      return RpcStatus::make(StatusCode::INVALID_ARGUMENT, text);
    case Kind::kHnsw:
      return RpcStatus::make(StatusCode::INTERNAL, fmt::format("HNSW error: {}", text));
    case Kind::kInternal:
      return RpcStatus::make(StatusCode::INTERNAL, text);
  }
  // Reached only if kind holds a value outside the enumerators, where running off the end would be
  // undefined behaviour.
  return RpcStatus::make(StatusCode::INTERNAL, text);
}

std::string GrpcError::display() const {
  switch (kind) {
    case Kind::kIndexNotFound:
      return fmt::format("Index not found: {}", text);
    case Kind::kIndexAlreadyExists:
      return fmt::format("Index already exists: {}", text);
    case Kind::kDimensionMismatch:
      return fmt::format("Invalid dimension: expected {}, got {}", expected, got);
    case Kind::kInvalidRequest:
      return fmt::format("Invalid request: {}", text);
    case Kind::kHnsw:
      return fmt::format("HNSW error: {}", text);
    case Kind::kInternal:
      return fmt::format("Internal error: {}", text);
  }
  // The same fallback as in to_status, here giving the text without a prefix.
  return text;
}

}  // namespace brivak::grpc
