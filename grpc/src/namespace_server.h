#pragma once
// NamespaceServer: the NamespaceService over the shared NamespaceRegistry.
//
// Every method first guards with the caller's principal (the anonymous one when none was
// attached): CreateNamespace needs ManageCollections and applies no namespace rule;
// GetNamespace and ListNamespaces need Read; DeleteNamespace and SetQuota need Admin. Get,
// Delete and SetQuota then apply the namespace access rule to the named namespace;
// ListNamespaces uses the rule as a filter. Not-found and already-exists travel inside the
// response; rights and access failures as PERMISSION_DENIED statuses.
//
// Thread safety: all methods may run concurrently.

#include <memory>

#include "core/src/result.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/namespace.pb.h"

namespace brivak::grpc {

class NamespaceServer {
 public:
  explicit NamespaceServer(std::shared_ptr<NamespaceRegistry> registry);

  RpcResult<v1::CreateNamespaceResponse> create_namespace(const CallContext& ctx,
                                                          const v1::CreateNamespaceRequest& req);
  RpcResult<v1::GetNamespaceResponse> get_namespace(const CallContext& ctx,
                                                    const v1::GetNamespaceRequest& req);
  RpcResult<v1::ListNamespacesResponse> list_namespaces(const CallContext& ctx,
                                                        const v1::ListNamespacesRequest& req);
  RpcResult<v1::DeleteNamespaceResponse> delete_namespace(const CallContext& ctx,
                                                          const v1::DeleteNamespaceRequest& req);
  RpcResult<v1::SetQuotaResponse> set_quota(const CallContext& ctx, const v1::SetQuotaRequest& req);

  // The storage test that key-value writes run first (see NamespaceRegistry).
  static Status<RpcStatus> check_storage_quota(const NamespaceRegistry& registry,
                                               std::string_view name, uint64_t additional) {
    return registry.check_storage_quota(name, additional);
  }

 private:
  std::shared_ptr<NamespaceRegistry> registry_;
};

// Registers the five NamespaceService methods.
Status<RouteError> register_namespace_service(RouteTable& routes,
                                              std::shared_ptr<NamespaceServer> server);

}  // namespace brivak::grpc
