#include "grpc/src/graph_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/src/keyed_hash.h"
#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

// The walks and scans look at the call's cancellation once per this many steps (entries
// taken from a queue plus edges examined).
constexpr uint64_t kCancelCheckSteps = 4096;

// Field numbers of the answers' repeated fields.
constexpr uint32_t kNodesField = 1;        // TraverseResponse, GetNeighborsResponse
constexpr uint32_t kEdgesField = 2;        // TraverseResponse, GetNeighborsResponse
constexpr uint32_t kListEdgesField = 1;    // GetEdgesResponse, QueryTemporalGraphResponse
constexpr uint32_t kPathField = 1;         // ShortestPathResponse
constexpr uint32_t kPathEdgesField = 2;    // ShortestPathResponse

using IdSet = std::unordered_set<std::string, KeyedHash<std::string>, std::equal_to<>>;

// The guard that opens every method: the right (or Admin), then the namespace rule.
Status<RpcStatus> guard(const CallContext& ctx, Capability::Kind right, std::string_view ns) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability(right)));
  BRIVAK_TRY(require_namespace_access(principal, ns));
  return ok_status<RpcStatus>();
}

std::string node_not_found(std::string_view id) {
  return fmt::format("Node '{}' not found", echoed_name(id));
}

RpcStatus cancelled_status() {
  return RpcStatus::make(::grpc::StatusCode::CANCELLED, "Request cancelled");
}

// The call's edge-type filter: every type passes when the list is empty, else the listed
// types, looked up in a hash set built once (views into the request).
class EdgeTypeFilter {
 public:
  explicit EdgeTypeFilter(const google::protobuf::RepeatedPtrField<std::string>& types)
      : all_(types.empty()) {
    types_.reserve(static_cast<size_t>(types.size()));
    for (const std::string& t : types) types_.insert(t);
  }

  bool passes(std::string_view type) const { return all_ || types_.contains(type); }

 private:
  bool all_;
  std::unordered_set<std::string_view, KeyedHash<std::string_view>> types_;
};

// Counts steps and reads the call's cancellation once per kCancelCheckSteps of them.
class CancelWatch {
 public:
  explicit CancelWatch(const CallContext& ctx) : ctx_(ctx) {}

  // True once the call has been seen cancelled.
  bool step() {
    if (++steps_ % kCancelCheckSteps == 0 && !cancelled_) cancelled_ = ctx_.is_cancelled();
    return cancelled_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  const CallContext& ctx_;
  uint64_t steps_ = 0;
  bool cancelled_ = false;
};

// Why a walk stopped early: the call was cancelled or the answer outgrew its limit.
RpcStatus stopped(const CancelWatch& cancel, const AnswerBudget& budget) {
  return cancel.cancelled() ? cancelled_status() : budget.too_large();
}

// Wall-clock milliseconds since the Unix epoch; a clock before 1970 reads 0.
uint64_t now_unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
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
  AnswerBudget budget(answer_limit_);
  CancelWatch cancel(ctx);
  bool stop = false;
  const auto copy_matching = [&](const std::vector<v1::GraphEdge>* list) {
    if (list == nullptr) return;
    for (const v1::GraphEdge& e : *list) {
      if (cancel.step()) break;
      if (!req.edge_type().empty() && e.edge_type() != req.edge_type()) continue;
      if (!budget.add_field(kListEdgesField, e.ByteSizeLong())) break;
      *resp.add_edges() = e;
    }
    stop = cancel.cancelled() || budget.exceeded();
  };
  graph->outgoing.with_read(req.node_id(), copy_matching);
  // Directions 1 and 2 both add the incoming edges after the outgoing ones.
  if (!stop && (req.direction() == 1 || req.direction() == 2)) {
    graph->incoming.with_read(req.node_id(), copy_matching);
  }
  if (stop) return make_err(stopped(cancel, budget));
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
  const EdgeTypeFilter filter(req.edge_types());
  AnswerBudget budget(answer_limit_);
  CancelWatch cancel(ctx);
  v1::TraverseResponse resp;
  IdSet visited;
  // Every queued entry stands for an edge already in the answer, so the budget bounds the
  // queue too.
  std::deque<std::pair<std::string, uint32_t>> queue;
  queue.emplace_back(req.start_node_id(), 0);
  while (!queue.empty()) {
    if (cancel.step()) return make_err(cancelled_status());
    std::pair<std::string, uint32_t> entry;
    if (req.order() == 0) {
      entry = std::move(queue.front());
      queue.pop_front();
    } else {
      entry = std::move(queue.back());
      queue.pop_back();
    }
    auto& [id, depth] = entry;
    if (visited.contains(id) || depth > req.max_depth()) continue;
    visited.insert(id);
    if (auto node = graph->nodes.get(id)) {
      if (!budget.add_field(kNodesField, node->ByteSizeLong())) return make_err(budget.too_large());
      *resp.add_nodes() = std::move(*node);
    }
    // The depth is at most max_depth here, so depth + 1 cannot wrap.
    bool stop = false;
    graph->outgoing.with_read(id, [&](const std::vector<v1::GraphEdge>* list) {
      if (list == nullptr) return;
      for (const v1::GraphEdge& e : *list) {
        if (cancel.step()) break;
        if (!filter.passes(e.edge_type()) || visited.contains(e.to_id())) continue;
        if (!budget.add_field(kEdgesField, e.ByteSizeLong())) break;
        *resp.add_edges() = e;
        queue.emplace_back(e.to_id(), depth + 1);
      }
      stop = cancel.cancelled() || budget.exceeded();
    });
    if (stop) return make_err(stopped(cancel, budget));
  }
  return resp;
}

RpcResult<v1::GetNeighborsResponse> GraphServer::get_neighbors(
    const CallContext& ctx, const v1::GetNeighborsRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  const EdgeTypeFilter filter(req.edge_types());
  AnswerBudget budget(answer_limit_);
  CancelWatch cancel(ctx);
  v1::GetNeighborsResponse resp;
  IdSet seen;
  bool stop = false;
  auto walk = [&](const std::vector<v1::GraphEdge>* list, bool outgoing) {
    if (list == nullptr) return;
    for (const v1::GraphEdge& e : *list) {
      if (cancel.step()) break;
      if (!filter.passes(e.edge_type())) continue;
      const std::string& neighbour = outgoing ? e.to_id() : e.from_id();
      if (seen.contains(neighbour)) continue;
      seen.insert(neighbour);
      if (!budget.add_field(kEdgesField, e.ByteSizeLong())) break;
      *resp.add_edges() = e;
      if (auto node = graph->nodes.get(neighbour)) {
        if (!budget.add_field(kNodesField, node->ByteSizeLong())) break;
        *resp.add_nodes() = std::move(*node);
      }
    }
    stop = cancel.cancelled() || budget.exceeded();
  };
  const int32_t dir = req.direction();
  if (dir == 0 || dir == 2) {
    graph->outgoing.with_read(req.node_id(), [&](const auto* list) { walk(list, true); });
  }
  if (!stop && (dir == 1 || dir == 2)) {
    graph->incoming.with_read(req.node_id(), [&](const auto* list) { walk(list, false); });
  }
  if (stop) return make_err(stopped(cancel, budget));
  return resp;
}

RpcResult<v1::ShortestPathResponse> GraphServer::shortest_path(
    const CallContext& ctx, const v1::ShortestPathRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  const EdgeTypeFilter filter(req.edge_types());
  CancelWatch cancel(ctx);

  // The breadth-first queue is an arena walked from its front: entries are appended at the
  // back and never removed, and each names its parent entry and the position of the edge
  // that reached it in the parent's outgoing list, so no entry copies a path or an edge.
  constexpr size_t kNoParent = std::numeric_limits<size_t>::max();
  struct Entry {
    std::string id;
    size_t parent;
    size_t edge_pos;  // in the parent's outgoing list, when it was walked
    uint32_t depth;   // edges from from_id
  };
  // Rebuilds the answer for the path ending at `last`. The edges are read again from their
  // lists; when a list changed since the walk, the first passing edge to the same target
  // stands in for the one seen; when none is left the path is gone and false is answered.
  const auto answer = [&](const std::vector<Entry>& arena, size_t last,
                          v1::ShortestPathResponse& resp) -> Result<bool, RpcStatus> {
    std::vector<size_t> chain;
    for (size_t i = last; i != kNoParent; i = arena[i].parent) chain.push_back(i);
    std::reverse(chain.begin(), chain.end());
    AnswerBudget budget(answer_limit_);
    for (size_t i : chain) {
      if (!budget.add_field(kPathField, arena[i].id.size())) return make_err(budget.too_large());
      resp.add_path(arena[i].id);
    }
    for (size_t n = 1; n < chain.size(); ++n) {
      const Entry& child = arena[chain[n]];
      const Entry& parent = arena[chain[n - 1]];
      bool found = false;
      bool too_large = false;
      graph->outgoing.with_read(parent.id, [&](const std::vector<v1::GraphEdge>* list) {
        if (list == nullptr) return;
        const v1::GraphEdge* edge = nullptr;
        const auto fits = [&](const v1::GraphEdge& e) {
          return e.to_id() == child.id && filter.passes(e.edge_type());
        };
        if (child.edge_pos < list->size() && fits((*list)[child.edge_pos])) {
          edge = &(*list)[child.edge_pos];
        } else if (auto it = std::find_if(list->begin(), list->end(), fits); it != list->end()) {
          edge = &*it;
        }
        if (edge == nullptr) return;
        found = true;
        if (!budget.add_field(kPathEdgesField, edge->ByteSizeLong())) {
          too_large = true;
          return;
        }
        *resp.add_edges() = *edge;
      });
      if (too_large) return make_err(budget.too_large());
      if (!found) return false;
    }
    return true;
  };

  // A path whose edge disappeared between the walk and the answer is searched again; a
  // graph that keeps changing under the search ends with the no-path answer.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each id is queued once, by the first edge that reaches it. A later entry of the same
    // id could only have been dropped when taken (its id expanded already, or as deep or
    // deeper past max_depth), and the first entry of to_id is taken before any other, so
    // the answer is that of queueing every edge, with at most one entry per id.
    IdSet queued;
    std::vector<Entry> arena;
    arena.push_back(Entry{req.from_id(), kNoParent, 0, 0});
    queued.insert(req.from_id());
    for (size_t head = 0; head < arena.size(); ++head) {
      if (cancel.step()) return make_err(cancelled_status());
      if (arena[head].id == req.to_id()) {
        v1::ShortestPathResponse resp;
        auto done = answer(arena, head, resp);
        if (done.is_err()) return make_err(std::move(done).error());
        if (*done) return resp;
        break;
      }
      // The path to this entry holds depth + 1 ids.
      if (uint64_t{arena[head].depth} + 1 > req.max_depth()) continue;
      // Appends below may move the arena: keep what this entry needs apart.
      const std::string id = arena[head].id;
      const uint32_t depth = arena[head].depth;
      graph->outgoing.with_read(id, [&](const std::vector<v1::GraphEdge>* list) {
        if (list == nullptr) return;
        for (size_t pos = 0; pos < list->size(); ++pos) {
          if (cancel.step()) return;
          const v1::GraphEdge& e = (*list)[pos];
          if (!filter.passes(e.edge_type()) || !queued.insert(e.to_id()).second) continue;
          arena.push_back(Entry{e.to_id(), head, pos, depth + 1});
        }
      });
      if (cancel.cancelled()) return make_err(cancelled_status());
    }
  }
  v1::ShortestPathResponse resp;
  resp.set_error(fmt::format("No path found from '{}' to '{}'", echoed_name(req.from_id()),
                             echoed_name(req.to_id())));
  return resp;
}

RpcResult<v1::AddTemporalEdgeResponse> GraphServer::add_temporal_edge(
    const CallContext& ctx, const v1::AddTemporalEdgeRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  v1::TemporalEdge edge;
  edge.set_from_id(req.from_id());
  edge.set_edge_type(req.edge_type());
  edge.set_to_id(req.to_id());
  edge.mutable_properties()->insert(req.properties().begin(), req.properties().end());
  edge.set_valid_from(req.valid_from());
  edge.set_valid_until(req.valid_until());
  graph->temporal.upsert(req.from_id(), [&](std::vector<v1::TemporalEdge>& list) {
    list.push_back(std::move(edge));
  });
  v1::AddTemporalEdgeResponse resp;
  resp.set_success(true);
  return resp;
}

RpcResult<v1::QueryTemporalGraphResponse> GraphServer::query_temporal_graph(
    const CallContext& ctx, const v1::QueryTemporalGraphRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  auto graph = get_or_create_namespace(req.namespace_());
  const EdgeTypeFilter filter(req.edge_types());
  AnswerBudget budget(answer_limit_);
  CancelWatch cancel(ctx);
  const int32_t mode = req.mode();
  // Half-open validity [valid_from, end), end being valid_until or, for 0, no end.
  const auto holds = [&](const v1::TemporalEdge& e) {
    const uint64_t end =
        e.valid_until() == 0 ? std::numeric_limits<uint64_t>::max() : e.valid_until();
    switch (mode) {
      case 0:
        return e.valid_from() <= req.timestamp() && req.timestamp() < end;
      case 1:
        return e.valid_from() < req.end_time() && req.start_time() < end;
      case 2: {
        const uint64_t now = now_unix_millis();
        return e.valid_from() <= now && now < end;
      }
      default:
        return false;
    }
  };
  v1::QueryTemporalGraphResponse resp;
  bool stop = false;
  graph->temporal.with_read(req.node_id(), [&](const std::vector<v1::TemporalEdge>* list) {
    if (list == nullptr) return;
    for (const v1::TemporalEdge& e : *list) {
      if (cancel.step()) break;
      if (!filter.passes(e.edge_type()) || !holds(e)) continue;
      if (!budget.add_field(kListEdgesField, e.ByteSizeLong())) break;
      *resp.add_edges() = e;
    }
    stop = cancel.cancelled() || budget.exceeded();
  });
  if (stop) return make_err(stopped(cancel, budget));
  return resp;
}

Status<RouteError> register_graph_service(RouteTable& routes, std::shared_ptr<GraphServer> server) {
  // The single-record methods take a few shard locks briefly, one at a time: fine on
  // grpc's threads. GetEdges copies whole lists, and the walks and temporal queries may be
  // long: they run on the worker pool.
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
      kService, "GetEdges", [server](CallContext& ctx, const v1::GetEdgesRequest& req) {
        return server->get_edges(ctx, req);
      })));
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
      kService, "GetNeighbors", [server](CallContext& ctx, const v1::GetNeighborsRequest& req) {
        return server->get_neighbors(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::AddTemporalEdgeRequest, v1::AddTemporalEdgeResponse>(
      kService, "AddTemporalEdge",
      [server](CallContext& ctx, const v1::AddTemporalEdgeRequest& req) {
        return server->add_temporal_edge(ctx, req);
      },
      kInline)));
  // A temporal list can be long, and mode 2 reads the clock per edge: worker pool.
  BRIVAK_TRY((routes.add_unary<v1::QueryTemporalGraphRequest, v1::QueryTemporalGraphResponse>(
      kService, "QueryTemporalGraph",
      [server](CallContext& ctx, const v1::QueryTemporalGraphRequest& req) {
        return server->query_temporal_graph(ctx, req);
      })));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
