#pragma once
// GraphServer: the GraphService store of nodes and edges, one directed property graph per
// namespace name (exactly as spelled; "" and "default" are different graphs).
//
// Every method first runs the guard: the caller's principal (the anonymous one when none
// was attached) must hold the method's right (Read or Write) or Admin, then pass the
// namespace access rule; failures end the call with PERMISSION_DENIED and change nothing.
// A namespace graph is created by the first call that passes the guard. Domain failures
// ("Node is required", "Node '<id>' not found", "Edge is required", "Edge not found") are
// answered inside a normal response.
//
// Each edge is stored twice, in the outgoing list of its source and the incoming list of
// its target; the copies are independent, and nodes and edges are not tied together.
// Temporal edges (with a validity interval in milliseconds) live apart, under their source
// only: no plain-edge method sees them and no method changes or removes them.
//
// Answers that list nodes or edges are size-checked as they are built: past the answer
// limit (64 MiB by default, the largest answer any service builds) the call ends with
// OUT_OF_RANGE "Error, encoded message length too large: found {} bytes, the limit is: {}
// bytes". The walks (Traverse, GetNeighbors, ShortestPath) and the list scans look at the
// call's cancellation every few thousand steps and stop with CANCELLED once the client has
// gone or its deadline has passed. The edge-type filter is a hash set built once per call.
// No method holds two write locks at once, so composite changes (add_edge, delete_node,
// delete_edge) are not atomic, but every list is changed and copied whole under its lock.
// Thread safety: all methods may run concurrently.

#include <memory>
#include <string>
#include <vector>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/graph.pb.h"

namespace brivak::grpc {

struct NamespaceGraph {
  ShardedMap<std::string, v1::GraphNode> nodes;
  ShardedMap<std::string, std::vector<v1::GraphEdge>> outgoing;
  ShardedMap<std::string, std::vector<v1::GraphEdge>> incoming;
  // Temporal edges under their from_id, in the order their appends took the lock.
  ShardedMap<std::string, std::vector<v1::TemporalEdge>> temporal;
};

// The largest answer the graph service builds, in encoded bytes.
inline constexpr uint64_t kGraphAnswerLimit = 64ull * 1024 * 1024;

class GraphServer {
 public:
  explicit GraphServer(uint64_t answer_limit = kGraphAnswerLimit) : answer_limit_(answer_limit) {}

  RpcResult<v1::AddNodeResponse> add_node(const CallContext& ctx, const v1::AddNodeRequest& req);
  RpcResult<v1::GetNodeResponse> get_node(const CallContext& ctx, const v1::GetNodeRequest& req);
  RpcResult<v1::DeleteNodeResponse> delete_node(const CallContext& ctx,
                                                const v1::DeleteNodeRequest& req);
  RpcResult<v1::AddEdgeResponse> add_edge(const CallContext& ctx, const v1::AddEdgeRequest& req);
  RpcResult<v1::GetEdgesResponse> get_edges(const CallContext& ctx,
                                            const v1::GetEdgesRequest& req);
  RpcResult<v1::DeleteEdgeResponse> delete_edge(const CallContext& ctx,
                                                const v1::DeleteEdgeRequest& req);

  // Walks outgoing edges from the start, breadth-first (order 0) or depth-first, up to
  // max_depth; ids are marked visited when expanded.
  RpcResult<v1::TraverseResponse> traverse(const CallContext& ctx, const v1::TraverseRequest& req);
  // Each direct neighbour once (0 outgoing, 1 incoming, 2 both), with its first edge.
  RpcResult<v1::GetNeighborsResponse> get_neighbors(const CallContext& ctx,
                                                    const v1::GetNeighborsRequest& req);
  // Fewest-edge path over outgoing edges with at most max_depth edges, or the no-path text.
  // Each queued entry keeps its id, depth, the edge that reached it and the index of its
  // parent entry; only the answered path is rebuilt.
  RpcResult<v1::ShortestPathResponse> shortest_path(const CallContext& ctx,
                                                    const v1::ShortestPathRequest& req);

  // Appends the edge, as sent, to the temporal list of its from_id. Nothing is validated.
  RpcResult<v1::AddTemporalEdgeResponse> add_temporal_edge(const CallContext& ctx,
                                                           const v1::AddTemporalEdgeRequest& req);
  // The temporal edges stored under node_id that pass the type filter and the mode's time
  // test: 0 valid at `timestamp`, 1 overlapping [start_time, end_time), 2 valid now (the
  // wall clock in milliseconds, read per edge; before 1970 it reads 0); any other mode
  // keeps nothing. A valid_until of 0 means no end. `direction` is not read.
  RpcResult<v1::QueryTemporalGraphResponse> query_temporal_graph(
      const CallContext& ctx, const v1::QueryTemporalGraphRequest& req);

  // The graph of `ns`, created empty on first use.
  std::shared_ptr<NamespaceGraph> get_or_create_namespace(const std::string& ns);

 private:
  const uint64_t answer_limit_;
  ShardedMap<std::string, std::shared_ptr<NamespaceGraph>> namespaces_;
};

// Registers the eleven methods of GraphService.
Status<RouteError> register_graph_service(RouteTable& routes, std::shared_ptr<GraphServer> server);

}  // namespace brivak::grpc
