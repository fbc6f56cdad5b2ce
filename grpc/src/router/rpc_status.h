#pragma once
// RpcStatus: the outcome of a gRPC call as the router sends it — a status code, its message
// text and the trailing metadata that travels with it. Handlers and the authentication hook
// report failures as RpcStatus values; the router turns them into grpc::Status at the edge.
// Thread safety: a plain value.

#include <grpcpp/support/status.h>

#include <string>
#include <utility>
#include <vector>

#include "core/src/result.h"

namespace brivak::grpc {

struct RpcStatus {
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;
  // Sent as "grpc-message" only when not empty.
  std::string message;
  // Sent as trailing metadata entries (for instance "retry-after-ms").
  std::vector<std::pair<std::string, std::string>> trailing_metadata;

  static RpcStatus make(::grpc::StatusCode code, std::string message) {
    return RpcStatus{code, std::move(message), {}};
  }
  bool ok() const { return code == ::grpc::StatusCode::OK; }
  ::grpc::Status to_grpc() const { return ::grpc::Status(code, message); }

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

// The answer of a handler: a response message or the status that ends the call.
template <typename T>
using RpcResult = Result<T, RpcStatus>;

}  // namespace brivak::grpc
