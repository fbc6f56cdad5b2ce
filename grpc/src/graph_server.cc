#include "grpc/src/graph_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace brivak::grpc {
namespace {

// The guard that opens every method: the right (or Admin), then the namespace rule.
Status<RpcStatus> guard(const CallContext& ctx, Capability::Kind right, std::string_view ns) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability(right)));
  BRIVAK_TRY(require_namespace_access(principal, ns));
  return ok_status<RpcStatus>();
}

std::string node_not_found(std::string_view id) {
  return fmt::format("Node '{}' not found", id);
}

void copy_matching(const std::vector<v1::GraphEdge>* list, const std::string& edge_type,
                   v1::GetEdgesResponse& resp) {
  if (list == nullptr) return;
  for (const v1::GraphEdge& e : *list) {
    if (edge_type.empty() || e.edge_type() == edge_type) *resp.add_edges() = e;
  }
}

bool passes(const google::protobuf::RepeatedPtrField<std::string>& types, const v1::GraphEdge& e) {
  return types.empty() || std::find(types.begin(), types.end(), e.edge_type()) != types.end();
}

}  // namespace

std::shared_ptr<NamespaceGraph> GraphServer::get_or_create_namespace(const std::string& ns) {
  return namespaces_.get_or_insert_with(ns, [] { return std::make_shared<NamespaceGraph>(); });
}

RpcResult<v1::AddNodeResponse> GraphServer::add_node(const CallContext& ctx,
                                                     const v1::AddNodeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::AddNodeResponse resp;
  if (!req.has_node()) {
    resp.set_error("Node is required");
    return resp;
  }
  graph->nodes.insert_or_assign(req.node().id(), req.node());
  resp.set_success(true);
  return resp;
}

RpcResult<v1::GetNodeResponse> GraphServer::get_node(const CallContext& ctx,
                                                     const v1::GetNodeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::GetNodeResponse resp;
  if (auto node = graph->nodes.get(req.node_id())) {
    *resp.mutable_node() = std::move(*node);
  } else {
    resp.set_error(node_not_found(req.node_id()));
  }
  return resp;
}

RpcResult<v1::DeleteNodeResponse> GraphServer::delete_node(const CallContext& ctx,
                                                           const v1::DeleteNodeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::DeleteNodeResponse resp;
  if (!graph->nodes.erase(req.node_id())) {
    resp.set_error(node_not_found(req.node_id()));
    return resp;
  }
  // The other copy of each removed edge stays in the neighbour's list.
  graph->outgoing.erase(req.node_id());
  graph->incoming.erase(req.node_id());
  resp.set_success(true);
  return resp;
}

RpcResult<v1::AddEdgeResponse> GraphServer::add_edge(const CallContext& ctx,
                                                     const v1::AddEdgeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::AddEdgeResponse resp;
  if (!req.has_edge()) {
    resp.set_error("Edge is required");
    return resp;
  }
  const v1::GraphEdge& edge = req.edge();
  graph->outgoing.upsert(edge.from_id(), [&](std::vector<v1::GraphEdge>& l) { l.push_back(edge); });
  graph->incoming.upsert(edge.to_id(), [&](std::vector<v1::GraphEdge>& l) { l.push_back(edge); });
  resp.set_success(true);
  return resp;
}

RpcResult<v1::GetEdgesResponse> GraphServer::get_edges(const CallContext& ctx,
                                                       const v1::GetEdgesRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::GetEdgesResponse resp;
  graph->outgoing.with_read(req.node_id(), [&](const std::vector<v1::GraphEdge>* list) {
    copy_matching(list, req.edge_type(), resp);
  });
  // Directions 1 and 2 both add the incoming edges after the outgoing ones.
  if (req.direction() == 1 || req.direction() == 2) {
    graph->incoming.with_read(req.node_id(), [&](const std::vector<v1::GraphEdge>* list) {
      copy_matching(list, req.edge_type(), resp);
    });
  }
  return resp;
}

RpcResult<v1::DeleteEdgeResponse> GraphServer::delete_edge(const CallContext& ctx,
                                                           const v1::DeleteEdgeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  const bool removed =
      graph->outgoing.with_write(req.from_id(), [&](std::vector<v1::GraphEdge>* list) {
        if (list == nullptr) return false;
        const size_t before = list->size();
        std::erase_if(*list, [&](const v1::GraphEdge& e) {
          return e.to_id() == req.to_id() && e.edge_type() == req.edge_type();
        });
        return list->size() != before;
      });
  graph->incoming.with_write(req.to_id(), [&](std::vector<v1::GraphEdge>* list) {
    if (list == nullptr) return;
    std::erase_if(*list, [&](const v1::GraphEdge& e) {
      return e.from_id() == req.from_id() && e.edge_type() == req.edge_type();
    });
  });
  v1::DeleteEdgeResponse resp;
  if (removed) {
    resp.set_success(true);
  } else {
    resp.set_error("Edge not found");
  }
  return resp;
}

RpcResult<v1::TraverseResponse> GraphServer::traverse(const CallContext& ctx,
                                                      const v1::TraverseRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::TraverseResponse resp;
  std::unordered_set<std::string> visited;
  std::deque<std::pair<std::string, uint32_t>> queue;
  queue.emplace_back(req.start_node_id(), 0);
  while (!queue.empty()) {
    std::pair<std::string, uint32_t> entry;
    if (req.order() == 0) {
      entry = std::move(queue.front());
      queue.pop_front();
    } else {
      entry = std::move(queue.back());
      queue.pop_back();
    }
    auto& [id, depth] = entry;
    if (visited.count(id) != 0 || depth > req.max_depth()) continue;
    visited.insert(id);
    if (auto node = graph->nodes.get(id)) *resp.add_nodes() = std::move(*node);
    // The depth is at most max_depth here, so depth + 1 cannot wrap.
    graph->outgoing.with_read(id, [&](const std::vector<v1::GraphEdge>* list) {
      if (list == nullptr) return;
      for (const v1::GraphEdge& e : *list) {
        if (!passes(req.edge_types(), e) || visited.count(e.to_id()) != 0) continue;
        *resp.add_edges() = e;
        queue.emplace_back(e.to_id(), depth + 1);
      }
    });
  }
  return resp;
}

RpcResult<v1::GetNeighborsResponse> GraphServer::get_neighbors(
    const CallContext& ctx, const v1::GetNeighborsRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::GetNeighborsResponse resp;
  std::unordered_set<std::string> seen;
  auto walk = [&](const std::vector<v1::GraphEdge>* list, bool outgoing) {
    if (list == nullptr) return;
    for (const v1::GraphEdge& e : *list) {
      if (!passes(req.edge_types(), e)) continue;
      const std::string& neighbour = outgoing ? e.to_id() : e.from_id();
      if (!seen.insert(neighbour).second) continue;
      *resp.add_edges() = e;
      if (auto node = graph->nodes.get(neighbour)) *resp.add_nodes() = std::move(*node);
    }
  };
  const int32_t dir = req.direction();
  if (dir == 0 || dir == 2) {
    graph->outgoing.with_read(req.node_id(), [&](const auto* list) { walk(list, true); });
  }
  if (dir == 1 || dir == 2) {
    graph->incoming.with_read(req.node_id(), [&](const auto* list) { walk(list, false); });
  }
  return resp;
}

RpcResult<v1::ShortestPathResponse> GraphServer::shortest_path(
    const CallContext& ctx, const v1::ShortestPathRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  struct Entry {
    std::string id;
    std::vector<std::string> path;
    std::vector<v1::GraphEdge> edges;
  };
  v1::ShortestPathResponse resp;
  std::unordered_set<std::string> visited;
  std::deque<Entry> queue;
  queue.push_back(Entry{req.from_id(), {req.from_id()}, {}});
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    if (entry.id == req.to_id()) {
      for (auto& id : entry.path) resp.add_path(std::move(id));
      for (auto& e : entry.edges) *resp.add_edges() = std::move(e);
      return resp;
    }
    if (visited.count(entry.id) != 0 || entry.path.size() > req.max_depth()) continue;
    visited.insert(entry.id);
    graph->outgoing.with_read(entry.id, [&](const std::vector<v1::GraphEdge>* list) {
      if (list == nullptr) return;
      for (const v1::GraphEdge& e : *list) {
        if (!passes(req.edge_types(), e) || visited.count(e.to_id()) != 0) continue;
        Entry next{e.to_id(), entry.path, entry.edges};
        next.path.push_back(e.to_id());
        next.edges.push_back(e);
        queue.push_back(std::move(next));
      }
    });
  }
  resp.set_error(fmt::format("No path found from '{}' to '{}'", req.from_id(), req.to_id()));
  return resp;
}

Status<RouteError> register_graph_service(RouteTable& routes, std::shared_ptr<GraphServer> server) {
  // Each method takes a few shard locks briefly, one at a time: fine on grpc's threads.
  constexpr auto kInline = Placement::kInline;
  constexpr std::string_view kService = "GraphService";
  BRIVAK_TRY((routes.add_unary<v1::AddNodeRequest, v1::AddNodeResponse>(
      kService, "AddNode",
      [server](CallContext& ctx, const v1::AddNodeRequest& req) {
        return server->add_node(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::GetNodeRequest, v1::GetNodeResponse>(
      kService, "GetNode",
      [server](CallContext& ctx, const v1::GetNodeRequest& req) {
        return server->get_node(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::DeleteNodeRequest, v1::DeleteNodeResponse>(
      kService, "DeleteNode",
      [server](CallContext& ctx, const v1::DeleteNodeRequest& req) {
        return server->delete_node(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::AddEdgeRequest, v1::AddEdgeResponse>(
      kService, "AddEdge",
      [server](CallContext& ctx, const v1::AddEdgeRequest& req) {
        return server->add_edge(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::GetEdgesRequest, v1::GetEdgesResponse>(
      kService, "GetEdges",
      [server](CallContext& ctx, const v1::GetEdgesRequest& req) {
        return server->get_edges(ctx, req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::DeleteEdgeRequest, v1::DeleteEdgeResponse>(
      kService, "DeleteEdge",
      [server](CallContext& ctx, const v1::DeleteEdgeRequest& req) {
        return server->delete_edge(ctx, req);
      },
      kInline)));
  // Walks are unbounded but for max_depth: worker pool.
  BRIVAK_TRY((routes.add_unary<v1::TraverseRequest, v1::TraverseResponse>(
      kService, "Traverse", [server](CallContext& ctx, const v1::TraverseRequest& req) {
        return server->traverse(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::ShortestPathRequest, v1::ShortestPathResponse>(
      kService, "ShortestPath", [server](CallContext& ctx, const v1::ShortestPathRequest& req) {
        return server->shortest_path(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::GetNeighborsRequest, v1::GetNeighborsResponse>(
      kService, "GetNeighbors",
      [server](CallContext& ctx, const v1::GetNeighborsRequest& req) {
        return server->get_neighbors(ctx, req);
      },
      kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
