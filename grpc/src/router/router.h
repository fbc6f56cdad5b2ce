#pragma once
// Router: the one generic gRPC service that serves every "/brivak.v1.<Service>/..." path.
//
// grpc++ has no per-service message limits and runs interceptors only after a method has
// been matched, so the router takes every call that no registered service (the standard
// health service) takes, and handles it in this order:
//   1. a path outside the known services' prefixes: Unimplemented, no message, no auth;
//   2. the authentication hook on the request metadata alone; a refusal is answered at
//      once with its status and trailing metadata, before the path is looked at;
//   3. exact, case-sensitive match of the path (without any query part); an unknown method,
//      or one whose service has not registered its handler yet, answers Unimplemented with
//      no message, without reading the body;
//   4. unary and server streaming: read the first message; none at all answers Internal
//      "Missing request message."; one above the service's decoding limit answers
//      OutOfRange "Error, decoded message length too large: found {} bytes, the limit is:
//      {} bytes"; a malformed one Internal with the codec's text (MessageCodec);
//      client streaming: the handler starts at once and reads the messages itself;
//   5. the handler, on the blocking pool unless registered inline;
//   6. the response encoded by MessageCodec; one above the service's encoding limit ends
//      the call with OutOfRange "Error, encoded message length too large: found {} bytes,
//      the limit is: {} bytes".
//
// Unary routes that have a handler are also registered with grpc as methods of their own
// (install()), so grpc hands their request message over with the call and no separate
// read is started; they pass the same steps in the same order. Every other path, and any
// path carrying a query part, comes through the generic service.
//
// Lifetime: the router must outlive the grpc::Server it is installed in (shut the server
// down first). Thread safety: after install(), only CreateReactor runs, concurrently.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/string_ref.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/src/result.h"
#include "grpc/src/principal.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

using Metadata = std::multimap<::grpc::string_ref, ::grpc::string_ref>;

// The authentication step: given the request metadata alone, either the principal to
// attach (none: the call runs as the anonymous principal) or the status that refuses it.
using AuthResult = Result<std::optional<Principal>, RpcStatus>;
using AuthHook = std::function<AuthResult(const Metadata&)>;

// Runs work that may block, off grpc's threads.
using Executor = std::function<void(std::function<void()>)>;

class Router final : public ::grpc::CallbackGenericService {
 public:
  // The server-wide receive limit: the largest message any service accepts (VectorIndex).
  static constexpr int kCoreMaxReceiveMessageSize = 64 * 1024 * 1024;

  explicit Router(Executor blocking, AuthHook auth = admit_all());

  // Registration of handlers; only before install().
  RouteTable& routes() { return routes_; }
  const RouteTable& routes() const { return routes_; }

  // Replaces the authentication hook; only before install().
  void set_auth_hook(AuthHook auth) { auth_ = std::move(auth); }

  // Whether install() registers unary routes as methods of their own (the default). grpc
  // reads such a request's body before the router sees the call, so a server whose hook
  // refuses callers turns this off: refused callers then have their body left unread.
  // Only before install().
  void set_serve_unary_as_methods(bool on) { serve_unary_as_methods_ = on; }

  // Admits every call without a principal.
  static AuthHook admit_all();

  // Sets the server-wide receive limit, leaves identity as the only accepted compression,
  // registers the unary routes that have a handler as methods and the router as the
  // server's generic service. Call after registering every handler and the services that
  // should be matched first (health).
  void install(::grpc::ServerBuilder& builder);

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override;

  const AuthHook& auth() const { return auth_; }
  const Executor& blocking() const { return blocking_; }

 private:
  Executor blocking_;
  AuthHook auth_;
  RouteTable routes_;
  std::unique_ptr<::grpc::Service> unary_methods_;
  bool serve_unary_as_methods_ = true;
};

}  // namespace brivak::grpc
