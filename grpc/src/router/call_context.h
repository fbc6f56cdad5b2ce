#pragma once
// CallContext: what a route handler knows of its call besides the request message — the
// principal the authentication hook attached (none when authentication is off), whether
// the client has gone, and the call's gRPC server context.
// Thread safety: the accessors may be called from any thread; the server context pointer is
// valid only until the call has ended.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "grpc/src/principal.h"

namespace grpc {
class CallbackServerContext;
}

namespace brivak::grpc {

class CallContext {
 public:
  CallContext() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
  CallContext(std::optional<Principal> principal,
              const ::grpc::CallbackServerContext* server_context,
              std::shared_ptr<std::atomic<bool>> cancelled)
      : principal_(std::move(principal)),
        server_context_(server_context),
        cancelled_(std::move(cancelled)) {}

  // The principal stored by the authentication hook; absent when authentication is off.
  const std::optional<Principal>& principal() const { return principal_; }
  // The stored principal, else Principal::anonymous().
  Principal principal_or_anonymous() const {
    return principal_ ? *principal_ : Principal::anonymous();
  }
  // True once the client has cancelled or gone away. For a unary call, like the server
  // context, only until the call has ended.
  bool is_cancelled() const { return cancelled_->load(std::memory_order_acquire); }
  // The call's server context (generic or registered method); null in contexts built by
  // tests.
  const ::grpc::CallbackServerContext* server_context() const { return server_context_; }

 private:
  std::optional<Principal> principal_;
  const ::grpc::CallbackServerContext* server_context_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace brivak::grpc
