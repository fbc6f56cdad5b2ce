#pragma once
// CollectionServer: the CollectionService — named collections of documents (id, embedding,
// text, string metadata), each living in a namespace, kept in memory for the life of the
// process, with an exact cosine-similarity search over one collection.
//
// A collection is identified by the pair (namespace, name) built from the request on every
// call; the two parts stay apart, so no colon in a name reaches another namespace.
// Every method first guards: the principal (the anonymous one when none was attached) must
// hold the method's capability or Admin (PERMISSION_DENIED "Insufficient permissions. ..."),
// then the namespace access rule applies to the request's namespace. Quota failures are
// RESOURCE_EXHAUSTED statuses; not-found and already-exists travel as response texts.
//
// Quotas and usage live in the shared NamespaceRegistry: creating a collection charges the
// namespace's collection count (test and increment in one step), documents count as
// vectors. A namespace without a record is neither limited nor counted.
//
// Thread safety: all methods may run concurrently. Locks are taken in the order collections
// shard, documents shard, registry shard; a method working inside a collection holds
// shared access to its collections shard throughout, so DeleteCollection waits for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "grpc/src/scoped_name.h"
#include "proto/collection.pb.h"

namespace brivak::grpc {

// One live collection: its description, fixed at creation (document_count stays 0 in the
// stored record; answers fill in the current count), and its documents by id. A stored
// document's id always equals its key.
struct CollectionData {
  v1::Collection collection;
  ShardedMap<std::string, v1::Document> documents;

  // The sum of the documents shards' sizes, each read under its lock in turn.
  uint64_t document_count() const { return documents.size(); }
};

class CollectionServer {
 public:
  // `registry` may be null: then no quota applies and nothing is counted.
  explicit CollectionServer(std::shared_ptr<NamespaceRegistry> registry);

  RpcResult<v1::CreateCollectionResponse> create_collection(
      const CallContext& ctx, const v1::CreateCollectionRequest& req);
  RpcResult<v1::GetCollectionResponse> get_collection(const CallContext& ctx,
                                                      const v1::GetCollectionRequest& req);
  RpcResult<v1::ListCollectionsResponse> list_collections(const CallContext& ctx,
                                                          const v1::ListCollectionsRequest& req);
  RpcResult<v1::DeleteCollectionResponse> delete_collection(
      const CallContext& ctx, const v1::DeleteCollectionRequest& req);
  RpcResult<v1::AddDocumentsResponse> add_documents(const CallContext& ctx,
                                                    const v1::AddDocumentsRequest& req);
  RpcResult<v1::GetDocumentResponse> get_document(const CallContext& ctx,
                                                  const v1::GetDocumentRequest& req);
  RpcResult<v1::DeleteDocumentResponse> delete_document(const CallContext& ctx,
                                                        const v1::DeleteDocumentRequest& req);

  // Ranks the passing documents by cosine similarity to the query, highest first (stable:
  // equal scores keep walk order; NaN scores rank last), and answers the first k. A
  // principal without Admin whose tenant is not "default" sees only documents whose
  // "_tenant_id" metadata is absent or equals its tenant; `filter` keeps documents whose
  // metadata holds every filter pair exactly.
  RpcResult<v1::SearchCollectionResponse> search_collection(
      const CallContext& ctx, const v1::SearchCollectionRequest& req);

  // The pair (namespace, name).
  static ScopedName collection_key(std::string_view ns, std::string_view name);

 private:
  using Handle = std::shared_ptr<CollectionData>;

  std::shared_ptr<NamespaceRegistry> registry_;
  ShardedMap<ScopedName, Handle, ScopedNameHash> collections_;
};

// Registers the eight CollectionService methods.
Status<RouteError> register_collection_service(RouteTable& routes,
                                               std::shared_ptr<CollectionServer> server);

}  // namespace brivak::grpc
