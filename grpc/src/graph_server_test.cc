/*
 * Exercises GraphServer in process: each test builds protobuf requests, calls the server's methods
 * directly with a hand-made CallContext, and compares whole answers, including their order. A
 * fixture owns one server and one anonymous context, and its helpers store nodes and edges that
 * the tests then read back; a derived fixture adds helpers for temporal edges. Most cases sit in
 * tables that run over one small graph built beforehand, so a change to that graph shifts every
 * expected row. Shortest paths are also compared with a simpler search on seeded random graphs.
 * The limit and cancellation tests build servers of their own, with a small answer limit or a
 * context that is already cancelled.
 */
#include "grpc/src/graph_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

// googletest constructs a new fixture for each test, so every test starts with an empty server and
// no cleanup is needed. The helpers use the namespace "default" unless told otherwise, one that
// the guard opens to the anonymous principal.
class GraphServerTest : public ::testing::Test {
 protected:
  CallContext ctx_;  // no principal: the anonymous one
  GraphServer s_;

  // Returns void because ASSERT macros need it. A failed ASSERT leaves only this helper, not the
  // calling test, which runs on without the node.
  void node(const std::string& id, std::map<std::string, std::string> props = {},
            const std::string& ns = "default") {
    v1::AddNodeRequest req;
    req.set_namespace_(ns);
    req.mutable_node()->set_id(id);
    req.mutable_node()->set_node_type("T");
    for (auto& [k, v] : props) (*req.mutable_node()->mutable_properties())[k] = v;
    ASSERT_TRUE(s_.add_node(ctx_, req)->success());
  }
  // Stores the edge alone and creates no nodes for its ends. Several tests rely on this to get
  // edges whose endpoints have no node.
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
    // The server's order is kept and compared by the callers. Properties are dropped from the
    // text, so parallel edges of the same type look identical here.
    for (const auto& e : r->edges()) out.push_back(e.from_id() + "-" + e.edge_type() + "->" + e.to_id());
    return out;
  }
  // Hands back the whole response, since callers also check failures such as "Edge not found",
  // which arrive inside a normal answer. The copy is needed because the result it comes from is a
  // temporary.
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

// Covers both halves of the guard apart: first a principal with enough rights in a foreign
// namespace, then one lacking Write in a namespace it may use.
TEST_F(GraphServerTest, GuardRefusesForeignNamespaceAndMissingRight) {
  v1::AddNodeRequest req;
  req.set_namespace_("tenant-x");
  req.mutable_node()->set_id("a");
  auto r = s_.add_node(ctx_, req);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(r.error().message, "Access denied to namespace 'tenant-x' for tenant 'default'");

  Principal reader = Principal::anonymous();
  // The anonymous principal can write, as the other tests show, so its rights are emptied before
  // Read alone is put back.
  reader.capabilities.clear();
  reader.capabilities.insert(Capability::kRead);
  // The shared flag is the call's cancellation signal; false means the client is still there.
  CallContext read_only(reader, nullptr, std::make_shared<std::atomic<bool>>(false));
  req.set_namespace_("default");
  auto denied = s_.add_node(read_only, req);
  ASSERT_TRUE(denied.is_err());
  EXPECT_EQ(denied.error().message,
            "Insufficient permissions. Required: Write, principal: anonymous");
  // No namespace is set, so the lookup goes to the "" graph. Getting the domain failure rather
  // than a status error shows that Read alone is enough to pass the guard.
  v1::GetNodeRequest get;
  get.set_node_id("a");
  auto allowed = s_.get_node(read_only, get);
  ASSERT_TRUE(allowed.is_ok());
  EXPECT_EQ(allowed->error(), "Node 'a' not found");
}

TEST_F(GraphServerTest, NodesReplaceWholeAndNamespacesAreSeparate) {
  node("a", {{"x", "1"}, {"y", "2"}});
  // The second add replaces the stored node instead of merging properties: "y" is gone afterwards
  // and "x" reads 3.
  node("a", {{"x", "3"}});
  auto got = get_node("a");
  ASSERT_TRUE(got.has_node());
  EXPECT_EQ(got.node().properties().size(), 1u);
  EXPECT_EQ(got.node().properties().at("x"), "3");

  // An empty id is an ordinary key, and so is an empty namespace name. The three lookups below
  // show that neither falls back to "default".
  node("", {}, "");
  EXPECT_TRUE(get_node("", "").has_node());
  EXPECT_FALSE(get_node("", "default").has_node());
  EXPECT_FALSE(get_node("a", "").has_node());

  // mutable_node() is never called, so the node field is absent. That differs from a node present
  // with an empty id, which was accepted above.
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
  // For GetEdges, 0 means outgoing, 1 both and 2 incoming, and 3 acts like 0. GetNeighbors numbers
  // its directions differently. With 1 the outgoing list comes first and the incoming one after
  // it, so the self-loop A-self->A, stored in both lists, is listed twice. Types match by exact
  // case, hence nothing for "Knows".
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

  // Adding the same edge again appends a second copy instead of replacing the first. One
  // delete_edge call then removes every copy that matches, from A's outgoing list and from B's
  // incoming list alike.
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
  // Deleting B drops the node and the lists kept under B, but not the copy in A's outgoing list. A
  // therefore still lists an edge to a node that no longer exists.
  EXPECT_TRUE(delete_node("B").success());
  EXPECT_EQ(edges("A"), std::vector<std::string>{"A-r->B"});
  EXPECT_TRUE(edges("B", 1).empty());

  node("B");
  edge("A", "r", "B");
  EXPECT_TRUE(delete_node("A").success());
  // A's outgoing list is gone, but B still holds incoming copies.
  auto r = delete_edge("A", "r", "B");
  // The answer depends on the source's outgoing list, which went away with A, so it reports
  // failure. The incoming list is still cleaned by the same call, as B's empty list shows: a
  // failed delete_edge can change data.
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "Edge not found");
  EXPECT_TRUE(edges("B", 1).empty());

  // X has an edge but was never added as a node. delete_node then fails and leaves the edge lists
  // as they were.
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

// Leaves out the edge type, so two parallel edges of different types give the same text.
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
  // Ids are marked visited on expansion, so breadth-first reports both B>D and C>D: D is still
  // unvisited when C is expanded, yet it is listed once. Depth-first expands the last pushed
  // neighbour first, giving C, D, then B, and by then D is visited, so B>D is left out. Depth 0
  // still lists the start's edges but not the nodes they lead to. With the filter {"r"}, C>D is
  // dropped and D is reached through B. An unknown start answers empty, not with an error.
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

// A has edges but no node, so it is missing from the nodes although the walk passes through it.
// B>A closes the cycle onto an already visited id and is not reported.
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
  // GetNeighbors uses 0 for outgoing, 1 for incoming and 2 for both, and 5 yields nothing, whereas
  // an unknown direction in GetEdges means outgoing. In the third row outgoing edges are looked at
  // first, so B is already taken through A>B and B>A is left out. C has no node, so only its edge
  // appears.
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
  // No nodes are stored here; paths need only edges. A to C takes the direct edge over the way
  // through B. A to A succeeds at depth 0 with one id and no edges. E to G needs two edges, so
  // depth 1 fails and depth 2 succeeds. C to A fails because edges are followed only from source
  // to target.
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
    // A path of n ids has n - 1 edges. The empty case is split off because size() - 1 would wrap
    // around on an unsigned zero.
    EXPECT_EQ(static_cast<size_t>(r->edges_size()), c.path.empty() ? 0 : c.path.size() - 1);
    EXPECT_EQ(r->error(), c.path.empty() ? "No path found from '" + c.from + "' to '" + c.to + "'"
                                         : "");
  }
}

// ---- temporal edges ----------------------------------------------------------------------

class TemporalGraphTest : public GraphServerTest {
 protected:
  void temporal(const std::string& from, const std::string& type, const std::string& to,
                uint64_t valid_from, uint64_t valid_until) {
    v1::AddTemporalEdgeRequest req;
    req.set_namespace_("default");
    req.set_from_id(from);
    req.set_edge_type(type);
    req.set_to_id(to);
    req.set_valid_from(valid_from);
    req.set_valid_until(valid_until);
    auto r = s_.add_temporal_edge(ctx_, req);
    ASSERT_TRUE(r.is_ok());
    // Compares the encoded bytes rather than one accessor, so an additional field set in the
    // answer would fail the test as well.
    ASSERT_EQ(r->SerializeAsString(), std::string("\x08\x01", 2));
  }
  v1::QueryTemporalGraphResponse query(const std::string& node, int32_t mode, uint64_t at,
                                       uint64_t start = 0, uint64_t end = 0,
                                       std::vector<std::string> types = {}) {
    v1::QueryTemporalGraphRequest req;
    req.set_namespace_("default");
    req.set_node_id(node);
    req.set_mode(mode);
    req.set_timestamp(at);
    req.set_start_time(start);
    req.set_end_time(end);
    for (auto& t : types) req.add_edge_types(t);
    req.set_direction(1);  // not read
    auto r = s_.query_temporal_graph(ctx_, req);
    // A non-fatal check, because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller gets an empty response instead of reading a result that holds an error.
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? *r : v1::QueryTemporalGraphResponse();
  }
};

TEST_F(TemporalGraphTest, ModesSelectByHalfOpenValidity) {
  temporal("mA", "t", "mB", 100, 200);
  struct Case {
    const char* what;
    std::string node;
    int32_t mode;
    uint64_t at, start, end;
    std::vector<std::string> types;
    int found;
  };
  // The edge is valid in [100, 200), so time 100 matches and 200 does not. A range [start, end)
  // matches when start < 200 and end > 100: [0, 101) shares the millisecond 100, while [0, 100)
  // and [200, 300) share nothing. A range end of 0 is taken literally and does not mean open,
  // unlike valid_until. Mode 3 finds nothing although its timestamp and its range would each
  // match.
  const std::vector<Case> cases = {
      {"point before", "mA", 0, 99, 0, 0, {}, 0},
      {"point at start", "mA", 0, 100, 0, 0, {}, 1},
      {"point at last ms", "mA", 0, 199, 0, 0, {}, 1},
      {"point at end", "mA", 0, 200, 0, 0, {}, 0},
      {"range inside", "mA", 1, 0, 150, 160, {}, 1},
      {"range touching start", "mA", 1, 0, 0, 101, {}, 1},
      {"range after", "mA", 1, 0, 200, 300, {}, 0},
      {"range ending at start", "mA", 1, 0, 0, 100, {}, 0},
      {"range with end 0", "mA", 1, 0, 0, 0, {}, 0},
      {"other mode", "mA", 3, 150, 0, 1000, {}, 0},
      {"target node", "mB", 0, 150, 0, 0, {}, 0},
      {"type listed", "mA", 0, 150, 0, 0, {"x", "t"}, 1},
      {"type not listed", "mA", 0, 150, 0, 0, {"T"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(query(c.node, c.mode, c.at, c.start, c.end, c.types).edges_size(), c.found);
  }
  // Comparing the serialized answer pins the field numbers and encodings clients depend on, which
  // the accessors would not reveal. The explicit length sets the string's size without relying on
  // a terminator.
  const std::string wire("\x0a\x10\x0a\x02mA\x12\x01t\x1a\x02mB\x28\x64\x30\xc8\x01", 18);
  EXPECT_EQ(query("mA", 0, 150).SerializeAsString(), wire);
}

// All three edges are stored under "n", so the type filter is what singles one out in the later
// queries. Mode 2 reads the clock and not the timestamp passed as 0; the interval of "past" ended
// two seconds after the start of 1970.
TEST_F(TemporalGraphTest, CurrentTimeUsesTheWallClockAndOpenEnds) {
  temporal("n", "open", "m", 1000, 0);
  temporal("n", "past", "m", 1000, 2000);
  temporal("n", "empty", "m", 5000, 5000);
  auto now = query("n", 2, 0);
  ASSERT_EQ(now.edges_size(), 1);
  EXPECT_EQ(now.edges(0).edge_type(), "open");
  // An open end holds at every later point; an empty interval never.
  EXPECT_EQ(query("n", 0, ~uint64_t{0} - 1, 0, 0, {"open"}).edges_size(), 1);
  // For [5000, 5000) the time 5000 passes the start test but fails the test that it lies before
  // the end, so no time can match.
  EXPECT_EQ(query("n", 0, 5000, 0, 0, {"empty"}).edges_size(), 0);
}

TEST_F(TemporalGraphTest, PlainEdgeMethodsNeverSeeTemporalEdges) {
  node("mA");
  node("mB");
  temporal("mA", "t", "mB", 100, 200);
  temporal("mA", "t", "mB", 100, 200);  // stored twice, in order
  EXPECT_TRUE(edges("mA", 2).empty());
  v1::GetNeighborsRequest nb;
  nb.set_namespace_("default");
  nb.set_node_id("mA");
  nb.set_direction(2);
  EXPECT_EQ(s_.get_neighbors(ctx_, nb)->edges_size(), 0);
  v1::ShortestPathRequest sp;
  sp.set_namespace_("default");
  sp.set_from_id("mA");
  sp.set_to_id("mB");
  sp.set_max_depth(5);
  EXPECT_FALSE(s_.shortest_path(ctx_, sp)->error().empty());

  EXPECT_EQ(delete_edge("mA", "t", "mB").error(), "Edge not found");
  EXPECT_TRUE(delete_node("mA").success());
  EXPECT_TRUE(delete_node("mB").success());
  // Both stored copies survive the failed delete_edge and the removal of both end nodes.
  EXPECT_EQ(query("mA", 0, 150).edges_size(), 2);
}

// The add fails for its missing Write right in an allowed namespace; the query holds Read and
// fails on the namespace instead. Neither request carries ids, since the guard answers before they
// matter.
TEST_F(TemporalGraphTest, GuardsApplyToTemporalMethods) {
  Principal reader = Principal::anonymous();
  reader.capabilities.clear();
  reader.capabilities.insert(Capability::kRead);
  CallContext read_only(reader, nullptr, std::make_shared<std::atomic<bool>>(false));
  v1::AddTemporalEdgeRequest add;
  add.set_namespace_("default");
  auto denied = s_.add_temporal_edge(read_only, add);
  ASSERT_TRUE(denied.is_err());
  EXPECT_EQ(denied.error().code, ::grpc::StatusCode::PERMISSION_DENIED);
  v1::QueryTemporalGraphRequest q;
  q.set_namespace_("elsewhere");
  auto refused = s_.query_temporal_graph(read_only, q);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().code, ::grpc::StatusCode::PERMISSION_DENIED);
}

// ---- paths, filters, limits and cancellation ------------------------------------------------

TEST_F(GraphServerTest, ShortestPathThroughAChainAndAFan) {
  // k0 -> ... -> k300, then k300 -> f0..f49, then each f -> 50 g's: 2,850 edges.
  for (int i = 0; i < 300; ++i) edge("k" + std::to_string(i), "c", "k" + std::to_string(i + 1));
  for (int f = 0; f < 50; ++f) {
    const std::string fan = "f" + std::to_string(f);
    edge("k300", "c", fan);
    for (int g = 0; g < 50; ++g) edge(fan, "c", fan + "g" + std::to_string(g));
  }
  v1::ShortestPathRequest req;
  req.set_namespace_("default");
  req.set_from_id("k0");
  req.set_to_id("f49g49");
  req.set_max_depth(400);
  auto r = s_.shortest_path(ctx_, req);
  ASSERT_TRUE(r.is_ok());
  // The chain gives 300 edges and the fan two more, k300 to f49 and f49 to f49g49, so 302 edges
  // join 303 ids. Index 300 is k300, which puts f49 at 301.
  ASSERT_EQ(r->path_size(), 303);
  ASSERT_EQ(r->edges_size(), 302);
  EXPECT_EQ(r->path(301), "f49");
  // Consecutive edges must join consecutive ids. This would catch a path rebuilt from its parent
  // entries in the wrong order or with a wrong edge.
  for (int i = 0; i < r->edges_size(); ++i) {
    EXPECT_EQ(r->edges(i).from_id(), r->path(i));
    EXPECT_EQ(r->edges(i).to_id(), r->path(i + 1));
  }
  // The deepest ids lie 302 edges from k0, under the limit of 400, so the search ends by running
  // out of entries and not by depth.
  req.set_to_id("nowhere");
  r = s_.shortest_path(ctx_, req);
  EXPECT_EQ(r->path_size(), 0);
  EXPECT_EQ(r->error(), "No path found from 'k0' to 'nowhere'");
}

TEST_F(GraphServerTest, ShortestPathAnswersTheEdgeThatPassedTheFilter) {
  edge("A", "x", "B");
  edge("A", "y", "B");
  edge("B", "y", "C");
  struct Case {
    std::vector<std::string> types;
    std::vector<std::string> edge_types;
  };
  // Two parallel edges join A and B. Unfiltered, the first stored one, "x", is answered; with the
  // filter {"y"} the path must show the edge that was really walked, not simply the first between
  // those ids.
  for (const Case& c : std::vector<Case>{{{}, {"x", "y"}}, {{"y"}, {"y", "y"}}}) {
    SCOPED_TRACE(c.types.size());
    v1::ShortestPathRequest req;
    req.set_namespace_("default");
    req.set_from_id("A");
    req.set_to_id("C");
    req.set_max_depth(3);
    for (auto& t : c.types) req.add_edge_types(t);
    auto r = s_.shortest_path(ctx_, req);
    std::vector<std::string> got;
    for (const auto& e : r->edges()) got.push_back(e.edge_type());
    EXPECT_EQ(got, c.edge_types);
  }
}

// The plain breadth-first search that copies the whole path into every queued entry: the
// answers the server must give, on small random graphs.
std::vector<std::string> reference_path(
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& out,
    const std::string& from, const std::string& to, uint32_t max_depth, const std::string& type) {
  struct Entry {
    std::string id;
    std::vector<std::string> path;  // ids, then "-type" per edge
  };
  std::set<std::string> visited;
  std::deque<Entry> queue{{from, {from}}};
  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    // Tested before the depth limit, so a target reached with exactly max_depth edges still
    // counts, as does from == to at depth 0.
    if (e.id == to) return e.path;
    // The path alternates ids and types: n ids and n - 1 types make 2n - 1 items, so five items
    // give (5 + 1) / 2 = 3 ids, or two edges. Expanding adds one edge and is allowed only while
    // ids <= max_depth; with max_depth 2 those three ids stop here.
    const size_t ids = (e.path.size() + 1) / 2;
    if (visited.count(e.id) != 0 || ids > max_depth) continue;
    visited.insert(e.id);
    auto it = out.find(e.id);
    if (it == out.end()) continue;
    for (const auto& [edge_type, target] : it->second) {
      // An empty type means no filter. A target may be queued several times before its first
      // expansion; the earliest entry leaves the queue first, so ties go to the edge stored first.
      if ((!type.empty() && edge_type != type) || visited.count(target) != 0) continue;
      Entry next = e;
      next.id = target;
      next.path.push_back("-" + edge_type);
      next.path.push_back(target);
      queue.push_back(std::move(next));
    }
  }
  // Empty can only mean no path, since a found path holds at least the start id.
  return {};
}

TEST_F(GraphServerTest, ShortestPathMatchesThePlainSearchOnRandomGraphs) {
  // The fixed seed gives the same graphs on every run. Adding, removing or reordering a draw
  // changes all the graphs and queries after it.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string ns = round % 2 == 0 ? "default" : "";
    GraphServer server;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    // Gives 3 to 14 ids and 0 to 39 edges, so self-loops, parallel edges and unreachable targets
    // can all occur.
    const int nodes = 3 + static_cast<int>(rng() % 12);
    const int edges_n = static_cast<int>(rng() % 40);
    for (int i = 0; i < edges_n; ++i) {
      const std::string from = "v" + std::to_string(rng() % nodes);
      const std::string to = "v" + std::to_string(rng() % nodes);
      const std::string type = rng() % 2 ? "a" : "b";
      v1::AddEdgeRequest req;
      req.set_namespace_(ns);
      req.mutable_edge()->set_from_id(from);
      req.mutable_edge()->set_edge_type(type);
      req.mutable_edge()->set_to_id(to);
      ASSERT_TRUE(server.add_edge(ctx_, req)->success());
      // Appends in the same order as the server receives the edges. Equal-length paths are decided
      // by that order, so another order here could give a different, equally short path.
      out[from].emplace_back(type, to);
    }
    for (int q = 0; q < 10; ++q) {
      v1::ShortestPathRequest req;
      req.set_namespace_(ns);
      req.set_from_id("v" + std::to_string(rng() % nodes));
      req.set_to_id("v" + std::to_string(rng() % nodes));
      req.set_max_depth(rng() % 6);
      const std::string type = q % 3 == 0 ? "a" : "";
      if (!type.empty()) req.add_edge_types(type);
      auto r = server.shortest_path(ctx_, req);
      ASSERT_TRUE(r.is_ok());
      std::vector<std::string> got;
      for (int i = 0; i < r->path_size(); ++i) {
        // Rebuilds the reference's form, id, "-type", id: edge i - 1 is the one that leads to id
        // i. If there is no path, got stays empty like the reference's answer.
        if (i > 0) got.push_back("-" + r->edges(i - 1).edge_type());
        got.push_back(r->path(i));
      }
      EXPECT_EQ(got, reference_path(out, req.from_id(), req.to_id(), req.max_depth(), type));
    }
  }
}

TEST_F(GraphServerTest, LongEdgeTypeListsFilterLikeShortOnes) {
  for (const char* n : {"A", "B", "C", "D"}) node(n);
  edge("A", "r", "B");
  edge("A", "s", "C");
  edge("B", "r", "D");
  v1::TraverseRequest req;
  req.set_namespace_("default");
  req.set_start_node_id("A");
  req.set_max_depth(5);
  // None of these 200,000 types occurs in the graph and the matching "r" comes last, so the answer
  // is right only if the entire list counts. C is missing because its only edge has type "s".
  for (int i = 0; i < 200000; ++i) req.add_edge_types("t" + std::to_string(i));
  req.add_edge_types("r");
  auto r = s_.traverse(ctx_, req);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(ids(r->nodes()), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(arrows(r->edges()), (std::vector<std::string>{"A>B", "B>D"}));
}

// A star of `n` edges from "hub", each with a property, and one temporal edge per spoke.
void star(GraphServer& s, const CallContext& ctx, int n) {
  for (int i = 0; i < n; ++i) {
    v1::AddEdgeRequest e;
    e.set_namespace_("default");
    e.mutable_edge()->set_from_id("hub");
    e.mutable_edge()->set_edge_type("spoke");
    e.mutable_edge()->set_to_id("s" + std::to_string(i));
    (*e.mutable_edge()->mutable_properties())["w"] = std::to_string(i);
    ASSERT_TRUE(s.add_edge(ctx, e)->success());
    // The validity fields stay at 0: valid from 1970 with no end, so a query for the current time
    // finds every spoke.
    v1::AddTemporalEdgeRequest t;
    t.set_namespace_("default");
    t.set_from_id("hub");
    t.set_edge_type("spoke");
    t.set_to_id("s" + std::to_string(i));
    ASSERT_TRUE(s.add_temporal_edge(ctx, t)->success());
  }
}

// Each listing method over the star, as a status text ("ok" or "<code> <message>").
std::vector<std::pair<std::string, std::string>> list_all(GraphServer& s, const CallContext& ctx) {
  // A generic lambda, because each method returns an RpcResult of a different response type.
  const auto text = [](const auto& r) {
    return r.is_ok() ? std::string("ok")
                     : std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
  };
  v1::TraverseRequest tr;
  tr.set_namespace_("default");
  tr.set_start_node_id("hub");
  tr.set_max_depth(3);
  v1::GetNeighborsRequest nb;
  nb.set_namespace_("default");
  nb.set_node_id("hub");
  nb.set_direction(2);
  v1::GetEdgesRequest ge;
  ge.set_namespace_("default");
  ge.set_node_id("hub");
  v1::QueryTemporalGraphRequest qt;
  qt.set_namespace_("default");
  qt.set_node_id("hub");
  qt.set_mode(2);
  v1::ShortestPathRequest sp;
  sp.set_namespace_("default");
  sp.set_from_id("hub");
  // A target that does not exist forces the search through every reachable edge, so this call does
  // as much walking as the listings.
  sp.set_to_id("nowhere");
  sp.set_max_depth(3);
  return {{"Traverse", text(s.traverse(ctx, tr))},
          {"GetNeighbors", text(s.get_neighbors(ctx, nb))},
          {"GetEdges", text(s.get_edges(ctx, ge))},
          {"QueryTemporalGraph", text(s.query_temporal_graph(ctx, qt))},
          {"ShortestPath", text(s.shortest_path(ctx, sp))}};
}

// Each of the 100 edges carries at least ten bytes of text ("hub", "spoke" and an id such as
// "s0"), so 1000 bytes are passed once field tags and lengths are added. No nodes are stored, so
// the edges alone must trip the check.
TEST(GraphServerLimits, AnswersOverTheLimitAreRefusedWhileBuilt) {
  GraphServer small(1000);
  CallContext ctx;
  star(small, ctx, 100);
  for (const auto& [method, outcome] : list_all(small, ctx)) {
    SCOPED_TRACE(method);
    if (method == "ShortestPath") {
      EXPECT_EQ(outcome, "ok");  // a missing path answers a short text
      continue;
    }
    // The found size is matched loosely, as it depends on the method and on the point where its
    // check fires. MatchesRegex must match the whole text, so the rest is exact.
    EXPECT_THAT(outcome, ::testing::MatchesRegex(
                             "11 Error, encoded message length too large: found [0-9]+ bytes, "
                             "the limit is: 1000 bytes"));
  }
  // The same data under the default limit shows that the refusals above came from the limit alone.
  GraphServer roomy;
  star(roomy, ctx, 100);
  for (const auto& [method, outcome] : list_all(roomy, ctx)) {
    SCOPED_TRACE(method);
    EXPECT_EQ(outcome, "ok");
  }
}

TEST(GraphServerLimits, LongWalksStopOnceTheCallIsCancelled) {
  GraphServer s;
  CallContext open;
  // Cancellation is looked at only every few thousand steps, so the star must be larger than that
  // interval; with a small one the calls could finish with "ok". It is filled through an open
  // context, and only the listings use the cancelled one.
  star(s, open, 10000);
  const CallContext gone(std::nullopt, nullptr, std::make_shared<std::atomic<bool>>(true));
  for (const auto& [method, outcome] : list_all(s, gone)) {
    SCOPED_TRACE(method);
    EXPECT_EQ(outcome, "1 Request cancelled");
  }
}

// The full path repeats the ids in 100 edges, each with the type "next", and so exceeds 500 bytes.
// The path to c5 has six ids and five edges and fits, although the graph is the same: the limit
// applies to the answer, not to the stored data.
TEST(GraphServerLimits, ShortestPathAnswerIsSizeChecked) {
  GraphServer small(500);
  CallContext ctx;
  for (int i = 0; i < 100; ++i) {
    v1::AddEdgeRequest e;
    e.set_namespace_("default");
    e.mutable_edge()->set_from_id("c" + std::to_string(i));
    e.mutable_edge()->set_edge_type("next");
    e.mutable_edge()->set_to_id("c" + std::to_string(i + 1));
    ASSERT_TRUE(small.add_edge(ctx, e)->success());
  }
  v1::ShortestPathRequest sp;
  sp.set_namespace_("default");
  sp.set_from_id("c0");
  sp.set_to_id("c100");
  sp.set_max_depth(200);
  auto r = small.shortest_path(ctx, sp);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
  sp.set_to_id("c5");
  EXPECT_EQ(small.shortest_path(ctx, sp)->path_size(), 6);
}

TEST_F(GraphServerTest, HugeIdsAreCutInEveryEchoedText) {
  const std::string from(300 * 1024, 'f');
  const std::string to(300 * 1024, 't');
  const std::string cut_from = std::string(1024, 'f') + "...";
  const std::string cut_to = std::string(1024, 't') + "...";
  v1::ShortestPathRequest path;
  path.set_namespace_("default");
  path.set_from_id(from);
  path.set_to_id(to);
  path.set_max_depth(3);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each id is cut to its first 1024 characters plus "..." before it goes into the text. The path
  // message shows that the cut is made per id, as both shortened ids and the words around them
  // survive.
  const std::vector<Case> cases = {
      {"get", get_node(from).error(), "Node '" + cut_from + "' not found"},
      {"delete", delete_node(to).error(), "Node '" + cut_to + "' not found"},
      {"shortest path", s_.shortest_path(ctx_, path)->error(),
       "No path found from '" + cut_from + "' to '" + cut_to + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
