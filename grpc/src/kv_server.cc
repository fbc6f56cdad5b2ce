#include "grpc/src/kv_server.h"

#include <optional>
#include <utility>

#include "grpc/src/principal.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

constexpr std::string_view kService = "KvService";
constexpr size_t kScanQueueCapacity = 100;

// Scan gathers its matches before it streams them (the store keeps no key order), so every
// open scan holds a copy of its matches until its client has read them. All scans together
// hold at most this much; a scan that would pass it is refused instead of gathered in full
// again and again by clients that never read.
constexpr uint64_t kScansHeldLimit = 256ull * 1024 * 1024;

AnswersInFlight& scans_held() {
  static AnswersInFlight* held = new AnswersInFlight(kScansHeldLimit);  // calls may end at exit
  return *held;
}

// The bytes one gathered match holds: its texts and the message that carries them.
uint64_t held_bytes(const KvPair& item) {
  return item.first.size() + item.second.size() + sizeof(v1::KvScanResponse) + 64;
}

const Principal& caller(const CallContext& ctx) {
  static const Principal anonymous = Principal::anonymous();
  return ctx.principal() ? *ctx.principal() : anonymous;
}

// The guard that opens every method: the right, then the namespace access rule.
Status<RpcStatus> guard(const CallContext& ctx, Capability::Kind right, std::string_view ns) {
  const Principal& principal = caller(ctx);
  BRIVAK_TRY(require_capability(principal, Capability(right)));
  BRIVAK_TRY(require_namespace_access(principal, ns));
  return ok_status<RpcStatus>();
}

}  // namespace

KvServer::KvServer(std::shared_ptr<NamespaceRegistry> registry,
                   std::shared_ptr<const PolicyServer> policy_server)
    : registry_(std::move(registry)), policy_server_(std::move(policy_server)) {}

Status<RpcStatus> KvServer::evaluate_policy(std::string_view operation,
                                            std::string_view key) const {
  if (policy_server_ == nullptr) return ok_status<RpcStatus>();
  PolicyEvaluation e = policy_server_->evaluate_rules(operation, key);
  if (e.decision == kPolicyDeny) {
    return make_err(RpcStatus::make(::grpc::StatusCode::PERMISSION_DENIED, std::move(e.reason)));
  }
  return ok_status<RpcStatus>();
}

Status<RpcStatus> KvServer::charge_storage(const std::string& ns, uint64_t bytes) {
  if (registry_ == nullptr) return ok_status<RpcStatus>();
  return registry_->charge_storage(ns, bytes);
}

RpcResult<v1::KvGetResponse> KvServer::get(const CallContext& ctx, const v1::KvGetRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  BRIVAK_TRY(evaluate_policy("read", req.key()));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  v1::KvGetResponse resp;
  if (auto value = kv->get_removing_expired(req.key(), mono_now())) {
    resp.set_value(std::move(*value));
    resp.set_found(true);
  }
  return resp;
}

RpcResult<v1::KvPutResponse> KvServer::put(const CallContext& ctx, const v1::KvPutRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  BRIVAK_TRY(evaluate_policy("write", req.key()));
  // The test and the charge are one step under the record's lock, so concurrent writers
  // cannot together pass the limit; nothing after it can fail.
  BRIVAK_TRY(charge_storage(req.namespace_(), req.value().size()));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  kv->put(req.key(), req.value(), expiry_after(mono_now(), req.ttl_seconds()));
  v1::KvPutResponse resp;
  resp.set_success(true);
  return resp;
}

RpcResult<v1::KvDeleteResponse> KvServer::remove(const CallContext& ctx,
                                                 const v1::KvDeleteRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  BRIVAK_TRY(evaluate_policy("delete", req.key()));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  v1::KvDeleteResponse resp;
  resp.set_success(kv->erase(req.key()));
  return resp;
}

RpcResult<std::vector<KvPair>> KvServer::scan(const CallContext& ctx,
                                              const v1::KvScanRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  return kv->scan(req.prefix(), req.limit(), mono_now());
}

RpcResult<v1::KvBatchGetResponse> KvServer::batch_get(const CallContext& ctx,
                                                      const v1::KvBatchGetRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  const MonoInstant now = mono_now();
  v1::KvBatchGetResponse resp;
  // Each entry is counted before it is added: a request naming one large key many times
  // is refused before its answer outgrows the limit.
  AnswerBudget budget;
  constexpr uint64_t kFoundFieldBytes = 2;  // key 0x18 and the value 1
  for (const std::string& key : req.keys()) {
    if (ctx.is_cancelled()) return make_err(RpcStatus::make(::grpc::StatusCode::CANCELLED, ""));
    std::optional<std::string> value = kv->peek(key, now);
    const uint64_t entry_bytes =
        AnswerBudget::bytes_field_size(1, key.size()) +
        (value ? AnswerBudget::bytes_field_size(2, value->size()) + kFoundFieldBytes : 0);
    if (!budget.add_field(1, entry_bytes)) return make_err(budget.too_large());
    v1::KvEntry* entry = resp.add_entries();
    entry->set_key(key);
    if (value) {
      entry->set_value(std::move(*value));
      entry->set_found(true);
    }
  }
  return resp;
}

RpcResult<v1::KvBatchPutResponse> KvServer::batch_put(const CallContext& ctx,
                                                      const v1::KvBatchPutRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  uint64_t total = 0;  // bounded by the request size, far below 2^64
  for (const v1::KvPutEntry& e : req.entries()) total += e.value().size();
  BRIVAK_TRY(charge_storage(req.namespace_(), total));
  auto kv = store_.get_or_create_namespace(req.namespace_());
  for (const v1::KvPutEntry& e : req.entries()) {
    kv->put(e.key(), e.value(), expiry_after(mono_now(), e.ttl_seconds()));
  }
  v1::KvBatchPutResponse resp;
  resp.set_written_count(static_cast<uint32_t>(req.entries_size()));
  return resp;
}

Status<RouteError> add_kv_routes(RouteTable& routes, std::shared_ptr<KvServer> server) {
  BRIVAK_TRY((routes.add_unary<v1::KvGetRequest, v1::KvGetResponse>(
      kService, "Get",
      [server](CallContext& ctx, const v1::KvGetRequest& req) { return server->get(ctx, req); },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::KvPutRequest, v1::KvPutResponse>(
      kService, "Put",
      [server](CallContext& ctx, const v1::KvPutRequest& req) { return server->put(ctx, req); },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::KvDeleteRequest, v1::KvDeleteResponse>(
      kService, "Delete",
      [server](CallContext& ctx, const v1::KvDeleteRequest& req) {
        return server->remove(ctx, req);
      },
      Placement::kInline)));
  // The gather walks the whole key space, so Scan runs on the worker pool. Its items pass
  // through a send queue bounded at 100 messages: while it is full the rest waits, holding
  // no thread, and resumes on the pool when the client has taken some; once the client has
  // gone the rest is dropped.
  BRIVAK_TRY((routes.add_server_streaming<v1::KvScanRequest, v1::KvScanResponse>(
      kService, "Scan",
      [server](CallContext& ctx, const v1::KvScanRequest& req,
               ServerStream<v1::KvScanResponse> stream) {
        auto items = server->scan(ctx, req);
        if (items.is_err()) {
          stream.finish(std::move(items).error());
          return;
        }
        uint64_t bytes = 0;
        for (const KvPair& item : *items) bytes += held_bytes(item);
        if (!scans_held().try_reserve(bytes)) {
          stream.finish(scans_held().refusal());
          return;
        }
        // Released when the last message is queued or the call ends, whichever is first.
        auto reservation = std::shared_ptr<void>(nullptr, [bytes](void*) { scans_held().release(bytes); });
        std::vector<v1::KvScanResponse> messages(items->size());
        for (size_t i = 0; i < messages.size(); ++i) {
          messages[i].set_key(std::move((*items)[i].first));
          messages[i].set_value(std::move((*items)[i].second));
        }
        items->clear();
        items->shrink_to_fit();
        write_in_order<v1::KvScanResponse>(
            std::move(stream), std::move(messages), nullptr,
            [reservation](ServerStream<v1::KvScanResponse>& s, bool open) {
              if (open) s.finish(RpcStatus{});
            });
      },
      Placement::kWorkerPool, kScanQueueCapacity)));
  BRIVAK_TRY((routes.add_unary<v1::KvBatchGetRequest, v1::KvBatchGetResponse>(
      kService, "BatchGet",
      [server](CallContext& ctx, const v1::KvBatchGetRequest& req) {
        return server->batch_get(ctx, req);
      },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::KvBatchPutRequest, v1::KvBatchPutResponse>(
      kService, "BatchPut",
      [server](CallContext& ctx, const v1::KvBatchPutRequest& req) {
        return server->batch_put(ctx, req);
      },
      Placement::kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
