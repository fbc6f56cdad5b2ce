/*
 * Turns namespace requests into registry calls and their results into responses. A handler checks
 * the caller's rights first, and a failed check returns before the registry is touched. After
 * that, an unknown or duplicate name is reported in the response's error field while the call
 * itself succeeds; only list_namespaces can still fail as a call, when its answer grows too large.
 * The handlers share no state but the registry, and register_namespace_service binds them to their
 * routes.
 */
#include "grpc/src/namespace_server.h"

#include <fmt/format.h>

#include <chrono>

#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count. It becomes 0, because the cast alone
  // would turn it into a huge timestamp.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::string not_found(std::string_view name) {
  return fmt::format("Namespace '{}' not found", echoed_name(name));
}

}  // namespace

NamespaceServer::NamespaceServer(std::shared_ptr<NamespaceRegistry> registry)
    : registry_(std::move(registry)) {}

RpcResult<v1::CreateNamespaceResponse> NamespaceServer::create_namespace(
    const CallContext& ctx, const v1::CreateNamespaceRequest& req) {
  BRIVAK_TRY(require_capability(ctx.principal_or_anonymous(), Capability::kManageCollections));
  v1::Namespace record;
  record.set_name(req.name());
  record.set_description(req.description());
  record.set_created_at(now_unix_seconds());
  if (req.has_quota()) *record.mutable_quota() = req.quota();
  // Called for its side effect: it creates an empty usage message with counters at 0. Without it
  // has_usage would be false, and the registry would neither count this namespace nor apply its
  // quota.
  record.mutable_usage();
  record.mutable_metadata()->insert(req.metadata().begin(), req.metadata().end());

  v1::CreateNamespaceResponse resp;
  // The answer needs its own copy because create takes the record over. Reading it back with get
  // instead could miss it, or show changed counters, if another call came in between.
  v1::Namespace copy = record;
  if (!registry_->create(std::move(record))) {
    // The stored record is left untouched, and success keeps its default of false.
    resp.set_error(fmt::format("Namespace '{}' already exists", echoed_name(req.name())));
    return resp;
  }
  resp.set_success(true);
  *resp.mutable_namespace_() = std::move(copy);
  return resp;
}

RpcResult<v1::GetNamespaceResponse> NamespaceServer::get_namespace(
    const CallContext& ctx, const v1::GetNamespaceRequest& req) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kRead));
  // Access is checked before the lookup, so a caller without access gets the same refusal whether
  // or not the namespace exists.
  BRIVAK_TRY(require_namespace_access(principal, req.name()));
  v1::GetNamespaceResponse resp;
  // get returns a copy, so moving out of it leaves the registry's record intact.
  if (auto record = registry_->get(req.name())) {
    *resp.mutable_namespace_() = std::move(*record);
  } else {
    resp.set_error(not_found(req.name()));
  }
  return resp;
}

RpcResult<v1::ListNamespacesResponse> NamespaceServer::list_namespaces(
    const CallContext& ctx, const v1::ListNamespacesRequest&) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kRead));
  v1::ListNamespacesResponse resp;
  // Each record is counted before it is copied: the answer stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kNamespacesField = 1;
  // The order of the tests matters. Once the budget is exceeded, the remaining records are skipped
  // without an access check or a size computation. Access comes before add_field, so records
  // hidden from the caller do not use up the budget.
  std::vector<v1::Namespace> records = registry_->list([&](const v1::Namespace& record) {
    return !budget.exceeded() && require_namespace_access(principal, record.name()).is_ok() &&
           budget.add_field(kNamespacesField, record.ByteSizeLong());
  });
  // An answer that is too large fails whole; the records gathered so far are dropped, so the
  // caller cannot mistake a partial list for a complete one.
  if (budget.exceeded()) return make_err(budget.too_large());
  for (v1::Namespace& record : records) *resp.add_namespaces() = std::move(record);
  return resp;
}

RpcResult<v1::DeleteNamespaceResponse> NamespaceServer::delete_namespace(
    const CallContext& ctx, const v1::DeleteNamespaceRequest& req) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kAdmin));
  BRIVAK_TRY(require_namespace_access(principal, req.name()));
  v1::DeleteNamespaceResponse resp;
  // Removal and the existence test are one registry call, so of two concurrent deletes of one
  // record, one succeeds and the other reports not found. Only the registry record goes, together
  // with its quota and counters.
  if (registry_->remove(req.name())) {
    resp.set_success(true);
  } else {
    resp.set_error(not_found(req.name()));
  }
  return resp;
}

RpcResult<v1::SetQuotaResponse> NamespaceServer::set_quota(const CallContext& ctx,
                                                           const v1::SetQuotaRequest& req) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kAdmin));
  BRIVAK_TRY(require_namespace_access(principal, req.namespace_()));
  v1::SetQuotaResponse resp;
  // A request without a quota passes null, which removes the stored one. The pointer refers into
  // the request and is needed only during this call, since the registry copies the quota.
  if (registry_->set_quota(req.namespace_(), req.has_quota() ? &req.quota() : nullptr)) {
    resp.set_success(true);
  } else {
    resp.set_error(not_found(req.namespace_()));
  }
  return resp;
}

// Each lambda holds its own shared_ptr copy, so the server lives as long as any of its routes
// does. The first registration that fails ends the function, and nothing here takes back the
// routes added before it.
Status<RouteError> register_namespace_service(RouteTable& routes,
                                              std::shared_ptr<NamespaceServer> server) {
  // Each method holds one registry shard lock briefly: fine on grpc's threads.
  constexpr auto kInline = Placement::kInline;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  BRIVAK_TRY((routes.add_unary<v1::CreateNamespaceRequest, v1::CreateNamespaceResponse>(
      "NamespaceService", "CreateNamespace",
      [server](CallContext& ctx, const v1::CreateNamespaceRequest& req) {
        return server->create_namespace(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::GetNamespaceRequest, v1::GetNamespaceResponse>(
      "NamespaceService", "GetNamespace",
      [server](CallContext& ctx, const v1::GetNamespaceRequest& req) {
        return server->get_namespace(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::ListNamespacesRequest, v1::ListNamespacesResponse>(
      "NamespaceService", "ListNamespaces",
      [server](CallContext& ctx, const v1::ListNamespacesRequest& req) {
        return server->list_namespaces(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::DeleteNamespaceRequest, v1::DeleteNamespaceResponse>(
      "NamespaceService", "DeleteNamespace",
      [server](CallContext& ctx, const v1::DeleteNamespaceRequest& req) {
        return server->delete_namespace(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::SetQuotaRequest, v1::SetQuotaResponse>(
      "NamespaceService", "SetQuota",
      [server](CallContext& ctx, const v1::SetQuotaRequest& req) {
        return server->set_quota(ctx, req);
      },
      kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
