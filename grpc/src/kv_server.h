#pragma once
// KvServer: the namespaced key-value service. Every method first checks the caller's
// right (Read for get, scan, batch_get; Write for put, delete, batch_put) and the
// namespace access rule; get, put and delete then ask the key policies of the shared
// PolicyServer ("read", "write", "delete"); put and batch_put last charge the value bytes
// to the namespace's storage quota. A request that fails a check changes nothing: its
// key space is not even created. Every failure is an RpcStatus; no response carries an
// error text.
//
// Storage usage only grows: overwrites, deletes and expiry give nothing back, so the
// quota bounds the bytes ever written while the namespace record existed.
// Thread safety: safe for concurrent use; no method holds two locks at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/src/kv_store.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/policy_server.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/kv.pb.h"

namespace brivak::grpc {

class KvServer {
 public:
  // Both handles may be null: without a registry nothing is limited or counted, without
  // a policy server every key is allowed.
  KvServer(std::shared_ptr<NamespaceRegistry> registry,
           std::shared_ptr<const PolicyServer> policy_server);

  // The live value under the key; an expired entry met here is removed.
  RpcResult<v1::KvGetResponse> get(const CallContext& ctx, const v1::KvGetRequest& req);

  // Stores the value (replacing any entry and its expiry) with an expiry ttl_seconds from
  // now; 0, or a TTL whose instant cannot be represented, stores it without expiry.
  // RESOURCE_EXHAUSTED when the value's bytes would exceed the namespace's storage quota.
  RpcResult<v1::KvPutResponse> put(const CallContext& ctx, const v1::KvPutRequest& req);

  // success: whether an entry (expired or not) was stored under the key.
  RpcResult<v1::KvDeleteResponse> remove(const CallContext& ctx, const v1::KvDeleteRequest& req);

  // Copies of the live entries under the prefix in unsigned bytewise key order, at most
  // `limit` of them (the smallest keys; 0: all). Fixed before the first item is sent, so
  // later writes do not change it. No key policies apply.
  RpcResult<std::vector<KvPair>> scan(const CallContext& ctx, const v1::KvScanRequest& req);

  // One entry per requested key in request order; expired entries read as absent and are
  // left stored. No key policies apply. An answer that would encode to more than
  // kMaxAnswerBytes is refused with AnswerBudget::too_large() before it is built.
  RpcResult<v1::KvBatchGetResponse> batch_get(const CallContext& ctx,
                                              const v1::KvBatchGetRequest& req);

  // Stores every entry in order under one quota test for the sum of the value bytes;
  // when the test fails nothing is stored. No key policies apply.
  RpcResult<v1::KvBatchPutResponse> batch_put(const CallContext& ctx,
                                              const v1::KvBatchPutRequest& req);

  // PERMISSION_DENIED with the deciding policy's reason when a key policy denies
  // `operation` on `key`; log and allow decisions pass.
  Status<RpcStatus> evaluate_policy(std::string_view operation, std::string_view key) const;

  // True once a request that passed its checks has named the key space (tests).
  bool has_namespace(const std::string& name) const { return store_.contains(name); }

 private:
  // Charges `bytes` to the namespace's storage usage when its record allows them.
  Status<RpcStatus> charge_storage(const std::string& ns, uint64_t bytes);

  // Immutable after construction.
  const std::shared_ptr<NamespaceRegistry> registry_;
  const std::shared_ptr<const PolicyServer> policy_server_;

  KvStore store_;
};

// Adds the handlers of KvService ("/brivak.v1.KvService/<Method>") to `routes` during
// start-up. Scan streams on the worker pool; the other methods wait only on short locks
// and run inline.
Status<RouteError> add_kv_routes(RouteTable& routes, std::shared_ptr<KvServer> server);

}  // namespace brivak::grpc
