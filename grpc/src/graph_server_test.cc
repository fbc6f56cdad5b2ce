#include "grpc/src/graph_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

class GraphServerTest : public ::testing::Test {
 protected:
  CallContext ctx_;  // no principal: the anonymous one
  GraphServer s_;

  void node(const std::string& id, std::map<std::string, std::string> props = {},
            const std::string& ns = "default") {
    v1::AddNodeRequest req;
    req.set_namespace_(ns);
    req.mutable_node()->set_id(id);
    req.mutable_node()->set_node_type("T");
    for (auto& [k, v] : props) (*req.mutable_node()->mutable_properties())[k] = v;
    ASSERT_TRUE(s_.add_node(ctx_, req)->success());
  }
  void edge(const std::string& from, const std::string& type, const std::string& to) {
    v1::AddEdgeRequest req;
    req.set_namespace_("default");
    req.mutable_edge()->set_from_id(from);
    req.mutable_edge()->set_edge_type(type);
    req.mutable_edge()->set_to_id(to);
    ASSERT_TRUE(s_.add_edge(ctx_, req)->success());
  }
  // Edges as "from-type->to".
  std::vector<std::string> edges(const std::string& id, int direction = 0,
                                 const std::string& type = "") {
    v1::GetEdgesRequest req;
    req.set_namespace_("default");
    req.set_node_id(id);
    req.set_direction(direction);
    req.set_edge_type(type);
    auto r = s_.get_edges(ctx_, req);
    std::vector<std::string> out;
    for (const auto& e : r->edges()) out.push_back(e.from_id() + "-" + e.edge_type() + "->" + e.to_id());
    return out;
  }
  v1::DeleteEdgeResponse delete_edge(const std::string& from, const std::string& type,
                                     const std::string& to) {
    v1::DeleteEdgeRequest req;
    req.set_namespace_("default");
    req.set_from_id(from);
    req.set_edge_type(type);
    req.set_to_id(to);
    return *s_.delete_edge(ctx_, req);
  }
  v1::DeleteNodeResponse delete_node(const std::string& id) {
    v1::DeleteNodeRequest req;
    req.set_namespace_("default");
    req.set_node_id(id);
    return *s_.delete_node(ctx_, req);
  }
  v1::GetNodeResponse get_node(const std::string& id, const std::string& ns = "default") {
    v1::GetNodeRequest req;
    req.set_namespace_(ns);
    req.set_node_id(id);
    return *s_.get_node(ctx_, req);
  }
};

TEST_F(GraphServerTest, GuardRefusesForeignNamespaceAndMissingRight) {
  v1::AddNodeRequest req;
  req.set_namespace_("tenant-x");
  req.mutable_node()->set_id("a");
  auto r = s_.add_node(ctx_, req);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(r.error().message, "Access denied to namespace 'tenant-x' for tenant 'default'");

  Principal reader = Principal::anonymous();
  reader.capabilities.clear();
  reader.capabilities.insert(Capability::kRead);
  CallContext read_only(reader, nullptr, std::make_shared<std::atomic<bool>>(false));
  req.set_namespace_("default");
  auto denied = s_.add_node(read_only, req);
  ASSERT_TRUE(denied.is_err());
  EXPECT_EQ(denied.error().message,
            "Insufficient permissions. Required: Write, principal: anonymous");
  v1::GetNodeRequest get;
  get.set_node_id("a");
  auto allowed = s_.get_node(read_only, get);
  ASSERT_TRUE(allowed.is_ok());
  EXPECT_EQ(allowed->error(), "Node 'a' not found");
}

TEST_F(GraphServerTest, NodesReplaceWholeAndNamespacesAreSeparate) {
  node("a", {{"x", "1"}, {"y", "2"}});
  node("a", {{"x", "3"}});
  auto got = get_node("a");
  ASSERT_TRUE(got.has_node());
  EXPECT_EQ(got.node().properties().size(), 1u);
  EXPECT_EQ(got.node().properties().at("x"), "3");

  node("", {}, "");
  EXPECT_TRUE(get_node("", "").has_node());
  EXPECT_FALSE(get_node("", "default").has_node());
  EXPECT_FALSE(get_node("a", "").has_node());

  v1::AddNodeRequest empty;
  auto r = s_.add_node(ctx_, empty);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->error(), "Node is required");
  v1::AddEdgeRequest no_edge;
  EXPECT_EQ(s_.add_edge(ctx_, no_edge)->error(), "Edge is required");
}

TEST_F(GraphServerTest, EdgeDirectionsTypesAndDuplicates) {
  edge("A", "knows", "B");
  edge("C", "likes", "A");
  edge("A", "self", "A");
  struct Case {
    int direction;
    std::string type;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "", {"A-knows->B", "A-self->A"}},
           {3, "", {"A-knows->B", "A-self->A"}},
           {1, "", {"A-knows->B", "A-self->A", "C-likes->A", "A-self->A"}},
           {2, "likes", {"C-likes->A"}},
           {0, "Knows", {}},
       }) {
    SCOPED_TRACE(testing::Message() << c.direction << " " << c.type);
    EXPECT_EQ(edges("A", c.direction, c.type), c.want);
  }

  edge("A", "knows", "B");
  EXPECT_EQ(edges("A", 0, "knows").size(), 2u);
  EXPECT_EQ(delete_edge("A", "Knows", "B").error(), "Edge not found");
  EXPECT_TRUE(delete_edge("A", "knows", "B").success());
  EXPECT_TRUE(edges("A", 0, "knows").empty());
  EXPECT_TRUE(edges("B", 1).empty());
}

TEST_F(GraphServerTest, DeleteNodeLeavesTheOtherCopyOfItsEdges) {
  node("A");
  node("B");
  edge("A", "r", "B");
  EXPECT_TRUE(delete_node("B").success());
  EXPECT_EQ(edges("A"), std::vector<std::string>{"A-r->B"});
  EXPECT_TRUE(edges("B", 1).empty());

  node("B");
  edge("A", "r", "B");
  EXPECT_TRUE(delete_node("A").success());
  // A's outgoing list is gone, but B still holds incoming copies.
  auto r = delete_edge("A", "r", "B");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "Edge not found");
  EXPECT_TRUE(edges("B", 1).empty());

  edge("X", "r", "Y");
  EXPECT_EQ(delete_node("X").error(), "Node 'X' not found");
  EXPECT_EQ(edges("X").size(), 1u);
  EXPECT_EQ(delete_node("A").error(), "Node 'A' not found");
}

std::vector<std::string> ids(const google::protobuf::RepeatedPtrField<v1::GraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id());
  return out;
}

std::vector<std::string> arrows(const google::protobuf::RepeatedPtrField<v1::GraphEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.from_id() + ">" + e.to_id());
  return out;
}

TEST_F(GraphServerTest, TraverseOrdersDepthsAndFilters) {
  for (const char* n : {"A", "B", "C", "D"}) node(n);
  edge("A", "r", "B");
  edge("A", "r", "C");
  edge("B", "r", "D");
  edge("C", "s", "D");
  struct Case {
    std::string start;
    int order;
    uint32_t max_depth;
    std::vector<std::string> types;
    std::vector<std::string> nodes, edges;
  };
  const std::vector<Case> cases = {
      {"A", 0, 5, {}, {"A", "B", "C", "D"}, {"A>B", "A>C", "B>D", "C>D"}},
      {"A", 1, 5, {}, {"A", "C", "D", "B"}, {"A>B", "A>C", "C>D"}},
      {"A", 0, 0, {}, {"A"}, {"A>B", "A>C"}},
      {"A", 0, 5, {"r"}, {"A", "B", "C", "D"}, {"A>B", "A>C", "B>D"}},
      {"Z", 0, 5, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " order=" << c.order << " depth=" << c.max_depth);
    v1::TraverseRequest req;
  req.set_namespace_("default");
    req.set_namespace_("default");
    req.set_start_node_id(c.start);
    req.set_order(c.order);
    req.set_max_depth(c.max_depth);
    for (auto& t : c.types) req.add_edge_types(t);
    auto r = s_.traverse(ctx_, req);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(ids(r->nodes()), c.nodes);
    EXPECT_EQ(arrows(r->edges()), c.edges);
  }
}

TEST_F(GraphServerTest, TraverseCycleAndStartWithoutNode) {
  edge("A", "r", "B");
  edge("B", "r", "A");
  node("B");
  v1::TraverseRequest req;
  req.set_namespace_("default");
  req.set_start_node_id("A");
  req.set_max_depth(5);
  auto r = s_.traverse(ctx_, req);
  EXPECT_EQ(ids(r->nodes()), std::vector<std::string>{"B"});
  EXPECT_EQ(arrows(r->edges()), std::vector<std::string>{"A>B"});
}

TEST_F(GraphServerTest, NeighboursEachOnceWithTheirFirstEdge) {
  node("B");
  edge("A", "x", "B");
  edge("A", "y", "B");
  edge("B", "z", "A");
  edge("C", "z", "A");
  struct Case {
    int direction;
    std::vector<std::string> nodes, edges;
  };
  for (const Case& c : std::vector<Case>{{0, {"B"}, {"A>B"}},
                                         {1, {"B"}, {"B>A", "C>A"}},
                                         {2, {"B"}, {"A>B", "C>A"}},
                                         {5, {}, {}}}) {
    SCOPED_TRACE(c.direction);
    v1::GetNeighborsRequest req;
    req.set_namespace_("default");
    req.set_node_id("A");
    req.set_direction(c.direction);
    auto r = s_.get_neighbors(ctx_, req);
    EXPECT_EQ(ids(r->nodes()), c.nodes);
    EXPECT_EQ(arrows(r->edges()), c.edges);
  }
}

TEST_F(GraphServerTest, ShortestPathDepthsAndDirections) {
  edge("A", "r", "B");
  edge("B", "r", "C");
  edge("A", "r", "C");
  edge("E", "r", "F");
  edge("F", "r", "G");
  struct Case {
    std::string from, to;
    uint32_t max_depth;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {"A", "C", 5, {"A", "C"}}, {"A", "A", 0, {"A"}},     {"E", "G", 1, {}},
      {"E", "G", 2, {"E", "F", "G"}}, {"C", "A", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to + " depth " + std::to_string(c.max_depth));
    v1::ShortestPathRequest req;
    req.set_namespace_("default");
    req.set_from_id(c.from);
    req.set_to_id(c.to);
    req.set_max_depth(c.max_depth);
    auto r = s_.shortest_path(ctx_, req);
    EXPECT_EQ(std::vector<std::string>(r->path().begin(), r->path().end()), c.path);
    EXPECT_EQ(static_cast<size_t>(r->edges_size()), c.path.empty() ? 0 : c.path.size() - 1);
    EXPECT_EQ(r->error(), c.path.empty() ? "No path found from '" + c.from + "' to '" + c.to + "'"
                                         : "");
  }
}

}  // namespace
}  // namespace brivak::grpc
