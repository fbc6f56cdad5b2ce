#pragma once
// VectorIndexServer: the VectorIndexService, a registry of named HNSW indexes kept in memory
// for the life of the process.
//
// Registry key: the pair (caller's tenant id, index name), kept apart so that no tenant
// reaches another's index through a colon in a name. Texts show the key as
// "<tenant>:<name>" (the bare name for an empty tenant id). Every method but HealthCheck first
// guards with the caller's principal (the anonymous one when none was attached):
// CreateIndex and DropIndex need ManageCollections, InsertBatch and InsertStream Write,
// Search, SearchBatch and GetStats Read. No namespace rule or quota applies.
//
// Already-exists and not-found of CreateIndex, DropIndex and GetStats travel inside the
// response; InsertBatch, Search and SearchBatch answer an absent index with NOT_FOUND
// "Index not found: <key>" and malformed sizes with INVALID_ARGUMENT; InsertStream answers
// everything but a missing right as texts in its response.
//
// Index work runs on the caller's thread (the router's blocking pool); SearchBatch spreads
// its queries over the shared data-parallel pool. Lookups hold a registry shard lock only
// to copy the handle, so a dropped index lives on for the calls that already hold it.
//
// Thread safety: all methods may run concurrently.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/call_streams.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "grpc/src/scoped_name.h"
#include "grpc/src/vector_index_error.h"
#include "index/src/hnsw_index.h"
#include "proto/vector_index.pb.h"

namespace brivak::grpc {

// One registered index; never changed after insertion.
struct IndexEntry {
  std::shared_ptr<index::HnswIndex> index;
  std::string name;
  uint64_t dimension = 0;
  int32_t metric = 0;  // protocol number 0..3; anything else was stored as 0
  v1::HnswConfig config;  // as the request sent it
  uint64_t created_at = 0;
};

// What a search result reads from its node's metadata.
struct ResultMetadata {
  std::optional<uint64_t> parent_id;
  std::optional<std::string> view_type;
};

struct IndexHandle {
  std::shared_ptr<index::HnswIndex> index;
  uint64_t dimension = 0;
  int32_t metric = 0;
};

class VectorIndexServer {
 public:
  // The registry handle is kept for the shared wiring; no method reads it. A SearchBatch
  // answer whose encoded size passes `batch_answer_limit` (the service's encoding limit)
  // is refused with OUT_OF_RANGE while it is built.
  explicit VectorIndexServer(std::shared_ptr<NamespaceRegistry> registry = nullptr,
                             uint64_t batch_answer_limit = RouteTable::kVectorIndexMaxMessage);

  RpcResult<v1::CreateIndexResponse> create_index(const CallContext& ctx,
                                                  const v1::CreateIndexRequest& req);
  RpcResult<v1::DropIndexResponse> drop_index(const CallContext& ctx,
                                              const v1::DropIndexRequest& req);
  RpcResult<v1::GetStatsResponse> get_stats(const CallContext& ctx,
                                            const v1::GetStatsRequest& req);
  v1::HealthCheckResponse health_check(const v1::HealthCheckRequest& req) const;

  RpcResult<v1::InsertBatchResponse> insert_batch(const CallContext& ctx,
                                                  const v1::InsertBatchRequest& req);
  // The sink of one InsertStream call, after the guard (Write). The server must outlive it.
  RpcResult<std::unique_ptr<RequestSink<v1::InsertStreamRequest, v1::InsertStreamResponse>>>
  open_insert_stream(const CallContext& ctx) const;

  RpcResult<v1::SearchResponse> search(const CallContext& ctx, const v1::SearchRequest& req);
  RpcResult<v1::SearchBatchResponse> search_batch(const CallContext& ctx,
                                                  const v1::SearchBatchRequest& req);

  // The index, dimension and metric under `key`, or kIndexNotFound carrying the key.
  Result<IndexHandle, GrpcError> get_index_with_meta(const ScopedName& key) const;
  Result<IndexHandle, GrpcError> get_index_with_dim(const ScopedName& key) const {
    return get_index_with_meta(key);
  }

  // The pair (tenant id, name).
  static ScopedName registry_key(std::string_view tenant_id, std::string_view name);
  // ("parent_id", decimal) when present, then ("view_type", text) when present.
  static index::MetadataPairs metadata_pairs(const v1::VectorMetadata& meta);
  // Unsigned decimal: optional leading '+', then one or more digits, no overflow.
  static std::optional<uint64_t> parse_parent_id(std::string_view text);
  // "unspecified", "euclidean", "cosine", "dot_product" for the protocol numbers 0..3.
  static std::string_view metric_name(int32_t metric);

  // The parent id (when the first "parent_id" entry parses) and view type (the first
  // "view_type" entry) of a node's metadata.
  static ResultMetadata result_metadata(const index::HnswIndex& idx, index::NodeId id);
  // The encoded size of the SearchResult message these fields make.
  static uint64_t result_size(uint64_t id, float score, std::string_view metric,
                              const ResultMetadata* meta);

  // One result: low 64 bits of the id, the distance as score, parent and view type read
  // from the node's metadata.
  static v1::SearchResult search_result(const index::HnswIndex& idx, index::NodeId id,
                                        std::string_view metric, float score);
  // At most `max_per_group` hits per parent (a hit without a parsable parent is its own
  // group), then the nearest `k` overall; ties keep the index's order.
  static std::vector<index::SearchCandidate> grouped_hits(
      const index::HnswIndex& idx, const std::vector<index::SearchCandidate>& hits, uint64_t k,
      uint32_t max_per_group);
  static v1::GroupingStats grouping_stats(uint64_t k, uint32_t candidate_k, size_t found,
                                          size_t returned);
  static std::vector<v1::SearchResult> grouped_results(const index::HnswIndex& idx,
                                                       std::vector<index::SearchCandidate> hits,
                                                       uint64_t k, uint32_t max_per_group,
                                                       uint32_t candidate_k,
                                                       std::string_view metric,
                                                       v1::GroupingStats& stats);

  // The search of one query: the index's own search when `ef` is 0 or the index is small
  // enough to be scanned exactly, else a layer-by-layer graph search whose base-layer list
  // holds max(ef, k) entries.
  static index::HnswResult<std::vector<index::SearchCandidate>> run_search(
      index::HnswIndex& idx, std::span<const float> query, uint64_t ef, uint64_t k);

 private:
  class InsertStreamSink;

  std::shared_ptr<NamespaceRegistry> registry_;
  const uint64_t batch_answer_limit_;
  ShardedMap<ScopedName, std::shared_ptr<const IndexEntry>, ScopedNameHash> indexes_;
};

// Registers the eight VectorIndexService methods.
Status<RouteError> register_vector_index_service(RouteTable& routes,
                                                 std::shared_ptr<VectorIndexServer> server);

}  // namespace brivak::grpc
