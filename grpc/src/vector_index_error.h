#pragma once
// GrpcError: the failures of the vector index service, each with its gRPC status (code and
// message, no details, no metadata) and its display text. The two texts differ for
// DimensionMismatch ("Dimension mismatch" as a status, "Invalid dimension" when displayed)
// and for InvalidRequest and Internal, whose statuses carry the text unchanged.
// Thread safety: a plain value.

#include <cstdint>
#include <string>

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

struct GrpcError {
  enum class Kind : uint8_t {
    kIndexNotFound,       // text: the registry key, each part cut by echoed_name
    kIndexAlreadyExists,  // text
    kDimensionMismatch,   // expected, got
    kInvalidRequest,      // text
    kHnsw,                // text
    kInternal,            // text
  };

  Kind kind;
  std::string text;
  uint64_t expected = 0;
  uint64_t got = 0;

  static GrpcError index_not_found(std::string key) {
    return GrpcError{Kind::kIndexNotFound, std::move(key)};
  }

  RpcStatus to_status() const;
  std::string display() const;
};

}  // namespace brivak::grpc
