#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

// An index of 2-d euclidean points inserted with the given ids. Inserts link the points;
// tests that need exact lists set them through `set_layer0`.
class NeighborFixture : public testing::Test {
 protected:
  void build(const std::vector<std::pair<NodeId, std::vector<float>>>& points,
             std::uint64_t m0 = 64) {
    HnswIndexConfig config = small_config(1);
    config.max_connections = 4;
    config.max_connections_layer0 = m0;
    index_ = std::make_unique<HnswIndex>(2, config);
    for (const auto& [id, v] : points) ASSERT_TRUE(index_->insert(id, v).is_ok());
  }
  HnswNode& node(NodeId id) { return *index_->nodes().find(id); }
  std::uint32_t dense(NodeId id) { return node(id).dense_id; }
  void set_layer0(NodeId id, const std::vector<NodeId>& neighbors) {
    VersionedNeighbors& list = node(id).layer(0);
    list.neighbors.clear();
    for (NodeId n : neighbors) list.neighbors.push_back(dense(n));
    ++list.version;
  }
  std::vector<NodeId> layer0(NodeId id) {
    std::vector<NodeId> out;
    auto tables = index_->read_tables();
    for (std::uint32_t d : node(id).layer(0).neighbors) out.push_back(tables.node(d)->id);
    return out;
  }
  // Forgets the anchors the inserts recorded, so replacement tests see plain lists.
  void clear_anchors() {
    index_->nodes().for_each([](const HnswNode& n) {
      const_cast<HnswNode&>(n).set_anchor(kNoDenseId);
    });
  }
  QuantizedVector vec(std::vector<float> v) { return QuantizedVector::from_f32(std::move(v), 0); }

  std::unique_ptr<HnswIndex> index_;
};

TEST_F(NeighborFixture, FewCandidatesComeBackInTheirOrder) {
  build({{1, {0, 0}}, {2, {5, 5}}, {3, {1, 0}}});
  const std::vector<SearchCandidate> c{{2, 9.0f}, {1, 1.0f}, {3, 4.0f}};
  for (std::uint64_t m : {3u, 4u, 100u}) {
    SCOPED_TRACE(m);
    auto tables = index_->read_tables();
    const SelectedIds s = index_->select_neighbors_heuristic(c, m, tables);
    EXPECT_EQ(std::vector<NodeId>(s.begin(), s.end()), (std::vector<NodeId>{2, 1, 3}));
  }
}

TEST_F(NeighborFixture, HeuristicPrunesDominatedCandidatesAtEveryWidth) {
  // Query at the origin. x at 1.0; y at 1.2 but only 0.5 from x; z at 3.0 on the other side.
  // The layer-0 width (m equal to M0) prunes as the upper layers do: taking the nearest
  // alone would keep y and leave out z, the only edge away from x's side.
  struct Case {
    std::uint64_t m;
    std::uint64_t m0;
    std::vector<NodeId> expected;
  };
  const Case cases[] = {
      {2, 64, {10, 12}},      // y dominated by x
      {3, 64, {10, 12, 13}},  // z and the far point are not dominated
      {2, 2, {10, 12}},       // the same at the layer-0 width
      {3, 3, {10, 12, 13}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "m " << k.m << ", M0 " << k.m0);
    build({{10, {1, 0}}, {11, {1.5f, 0}}, {12, {-3, 0}}, {13, {0, 40}}}, k.m0);
    const std::vector<SearchCandidate> c{{10, 1.0f}, {11, 1.2f}, {12, 3.0f}, {13, 40.0f}};
    auto tables = index_->read_tables();
    const SelectedIds s = index_->select_neighbors_heuristic(c, k.m, tables);
    EXPECT_EQ(std::vector<NodeId>(s.begin(), s.end()), k.expected);
  }
}

TEST_F(NeighborFixture, PrunedCandidatesFillUpTheSelection) {
  // 14 and 11 both lie next to 10: with m = 3 they are pruned, then the first comes back.
  build({{10, {1, 0}}, {11, {1.5f, 0}}, {12, {-3, 0}}, {14, {1.1f, 0}}});
  const std::vector<SearchCandidate> c{{10, 1.0f}, {14, 1.1f}, {11, 1.2f}, {12, 3.0f}};
  auto tables = index_->read_tables();
  const SelectedIds s = index_->select_neighbors_heuristic(c, 3, tables);
  EXPECT_EQ(std::vector<NodeId>(s.begin(), s.end()), (std::vector<NodeId>{10, 12, 14}));
}

TEST_F(NeighborFixture, EquidistantCandidateIsNotDominated) {
  // c is exactly as far from the selected s as from the query: kept.
  build({{1, {1, 0}}, {2, {2, 0}}, {3, {9, 9}}});
  const std::vector<SearchCandidate> c{{1, 1.0f}, {2, 1.0f}, {3, 12.0f}};
  auto tables = index_->read_tables();
  const SelectedIds s = index_->select_neighbors_heuristic(c, 2, tables);
  EXPECT_EQ(std::vector<NodeId>(s.begin(), s.end()), (std::vector<NodeId>{1, 2}));
}

TEST_F(NeighborFixture, AddConnectionRespectsLevelAndExistingEdges) {
  build({{1, {0, 0}}, {2, {1, 0}}});
  auto tables = index_->read_tables();
  const QuantizedVector v2 = vec({1, 0});
  if (node(1).level < 3) {
    EXPECT_FALSE(index_->add_connection_safe(1, 2, v2, 3, 4, tables));
    EXPECT_TRUE(node(1).layer(0).contains(dense(2)));
  }
  const std::uint64_t version = node(1).layer(0).version;
  EXPECT_TRUE(index_->add_connection_safe(1, 2, v2, 0, 4, tables));
  EXPECT_EQ(node(1).layer(0).version, version);
  EXPECT_FALSE(index_->add_connection_safe(1, 99, v2, 0, 4, tables));
}

TEST_F(NeighborFixture, FullLayerZeroListKeepsItsNeighboursForAFartherCandidate) {
  build({{1, {0, 0}}, {2, {1, 0}}, {3, {0, 1}}, {4, {-1, 0}}, {5, {50, 50}}}, 3);
  set_layer0(1, {2, 3, 4});
  clear_anchors();
  auto tables = index_->read_tables();
  EXPECT_FALSE(index_->add_connection_safe(1, 5, vec({50, 50}), 0, 3, tables));
  EXPECT_EQ(layer0(1), (std::vector<NodeId>{2, 3, 4}));
}

TEST_F(NeighborFixture, ForcedReverseEdge) {
  build({{1, {0, 0}}, {2, {1, 0}}, {3, {5, 0}}, {4, {0.5f, 0}}, {5, {9, 9}}}, 2);
  struct Case {
    const char* name;
    NodeId a;
    bool force;
    std::vector<NodeId> expected;  // node 1's list after the call, starting from {2, 3}
  };
  const Case cases[] = {
      {"unforced appends past the width", 4, false, {2, 3, 4}},
      {"forced replaces the farthest when nearer", 4, true, {2, 4}},
      {"forced appends when farther than all", 5, true, {2, 3, 5}},
      {"present edge is left alone", 2, true, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_layer0(1, {2, 3});
    clear_anchors();
    auto tables = index_->read_tables();
    const QuantizedVector& av = tables.stored_vector(node(c.a));
    index_->force_add_reverse_edge(c.a, 1, av, c.force, tables);
    EXPECT_EQ(layer0(1), c.expected);
  }
}

TEST_F(NeighborFixture, ReplacementNeverDropsAnAnchoredEdge) {
  // 4 is nearer to 1 than 3 is, but 1 -> 3 is 3's anchored link: 4 is appended instead.
  build({{1, {0, 0}}, {2, {1, 0}}, {3, {5, 0}}, {4, {2, 0}}}, 2);
  set_layer0(1, {2, 3});
  clear_anchors();
  node(3).set_anchor(dense(1));
  auto tables = index_->read_tables();
  index_->force_add_reverse_edge(4, 1, tables.stored_vector(node(4)), true, tables);
  EXPECT_EQ(layer0(1), (std::vector<NodeId>{2, 3, 4}));
}

TEST_F(NeighborFixture, RepairLinksTheNearestOtherCandidate) {
  build({{1, {0, 0}}, {2, {3, 0}}, {3, {0, 3}}, {4, {0, 0.3f}}, {5, {0.3f, 0}}});
  for (NodeId id : {1, 2, 3, 4, 5}) set_layer0(id, {});
  auto tables = index_->read_tables();
  const std::vector<SearchCandidate> candidates{{1, 0.0f}, {2, 0.7f}, {4, 0.3f}, {5, 0.3f}};
  index_->ensure_minimum_degree_layer0(1, candidates, tables);
  EXPECT_EQ(layer0(1), (std::vector<NodeId>{4}));
  EXPECT_EQ(layer0(4), (std::vector<NodeId>{1}));
}

TEST_F(NeighborFixture, RepairMakesTheFirstNeighbourLinkBack) {
  build({{1, {0, 0}}, {2, {1, 0}}, {3, {2, 0}}, {4, {3, 0}}}, 2);
  set_layer0(1, {2, 3});
  set_layer0(2, {3, 4});
  set_layer0(3, {2, 4});
  clear_anchors();
  auto tables = index_->read_tables();
  index_->ensure_minimum_degree_layer0(1, {}, tables);
  // 2's farthest neighbour (4) gives way to 1, which is nearer.
  EXPECT_EQ(layer0(2), (std::vector<NodeId>{3, 1}));
  EXPECT_EQ(node(1).anchor(), dense(2));
}

TEST_F(NeighborFixture, RepairFallsBackToTheEntryPoint) {
  build({{1, {0, 0}}, {2, {1, 0}}});
  const EntryPoint ep = index_->entry_point();
  const NodeId other = index_->read_tables().node(ep.dense)->id == 1 ? 2 : 1;
  set_layer0(1, {});
  set_layer0(2, {});
  auto tables = index_->read_tables();
  const std::vector<SearchCandidate> self{{other, 0.0f}};
  index_->ensure_minimum_degree_layer0(other, self, tables);
  EXPECT_EQ(layer0(other), (std::vector<NodeId>{other == 1 ? NodeId{2} : NodeId{1}}));
  EXPECT_EQ(layer0(other == 1 ? 2 : 1), (std::vector<NodeId>{other}));
}

void replacement_chain(DistanceMetric metric, std::uint64_t m0, bool keep_anchors = false);

// Edge replacement on a full list starts from what the list's last replacement learned
// (which entries the heuristic selects, which it prunes, and, once a replacement has
// ordered the list, where a new node falls in it) and measures only what the new node
// changes. Chains of replacements on the same lists must give exactly the plain selection
// over the list and the new node: with cosine distances (mostly positive), dot-product
// distances (mostly negative) and squared Euclidean ones, on narrow and wide lists.
TEST(HnswEdgeReplacement, ChainsOfReplacementsGiveThePlainSelection) {
  for (const DistanceMetric metric :
       {DistanceMetric::kCosine, DistanceMetric::kDotProduct, DistanceMetric::kEuclidean}) {
    for (const std::uint64_t m0 : {std::uint64_t{8}, std::uint64_t{24}}) {
      SCOPED_TRACE(testing::Message() << "metric " << static_cast<int>(metric) << " M0 " << m0);
      replacement_chain(metric, m0);
    }
  }
}

// A layer-0 list keeps a dropped entry that is an anchored edge, and then holds one entry
// over its limit; its next replacement selects among all of them and the new node, keeping
// whichever anchored edges it drops. With the anchors of the build in place, the chains
// reach such lists often, and the result must still be the plain selection.
TEST(HnswEdgeReplacement, ListsOverTheLimitGiveThePlainSelection) {
  for (const DistanceMetric metric : {DistanceMetric::kCosine, DistanceMetric::kEuclidean}) {
    for (const std::uint64_t m0 : {std::uint64_t{8}, std::uint64_t{24}}) {
      SCOPED_TRACE(testing::Message() << "metric " << static_cast<int>(metric) << " M0 " << m0);
      replacement_chain(metric, m0, true);
    }
  }
}

void replacement_chain(DistanceMetric metric, const std::uint64_t kM0, bool keep_anchors) {
  constexpr std::size_t kDim = 8;
  HnswIndexConfig config = small_config(static_cast<std::uint8_t>(metric));
  config.max_connections = 4;
  config.max_connections_layer0 = kM0;
  config.seed = 1;
  HnswIndex index(kDim, config);
  std::mt19937_64 rng(5);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 6; ++c) centres.push_back(random_vector(rng, kDim));
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (NodeId id = 0; id < 300; ++id) {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += noise(rng);
    ASSERT_TRUE(index.insert(id, v).is_ok());
  }
  if (!keep_anchors) {
    index.nodes().for_each(
        [](const HnswNode& n) { const_cast<HnswNode&>(n).set_anchor(kNoDenseId); });
  }
  auto tables = index.read_tables();
  std::size_t replaced = 0;
  std::size_t kept = 0;
  std::size_t over_limit = 0;  // replacements on lists one over the limit
  for (std::size_t round = 0; round < 3000; ++round) {
    HnswNode& from = *tables.node(static_cast<std::uint32_t>(round * 37 % 300));
    const auto& list = from.layer(0).neighbors;
    if (list.size() != kM0 && !(keep_anchors && list.size() == kM0 + 1)) continue;
    // A neighbour's neighbour: near enough that the selection often keeps it.
    const auto& hop = tables.node(list[rng() % list.size()])->layer(0).neighbors;
    if (hop.empty()) continue;
    const std::uint32_t t = hop[rng() % hop.size()];
    if (t == from.dense_id || from.layer(0).contains(t)) continue;
    const QuantizedVector f = tables.stored_vector(from);
    std::vector<SearchCandidate> candidates;
    auto measured = [&](std::uint32_t d) {
      return SearchCandidate{tables.node(d)->id,
                             calculate_distance(metric, true, false, f,
                                                tables.dense_vector(d))};
    };
    for (std::uint32_t u : list) candidates.push_back(measured(u));
    candidates.push_back(measured(t));
    const SelectedIds expected = index.select_neighbors_heuristic(candidates, kM0, tables);
    const bool keeps_new = std::find(expected.begin(), expected.end(), tables.node(t)->id) !=
                           expected.end();
    std::vector<NodeId> before;
    const std::vector<std::uint32_t> before_dense(list.begin(), list.end());
    for (std::uint32_t u : before_dense) before.push_back(tables.node(u)->id);
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(index.add_connection_safe(from.id, tables.node(t)->id, tables.dense_vector(t), 0,
                                        kM0, tables),
              keeps_new);
    std::vector<NodeId> after;
    for (std::uint32_t u : list) after.push_back(tables.node(u)->id);
    over_limit += before.size() > kM0;
    if (keeps_new) {
      // The selection, then the dropped entries that are anchored edges, in list order.
      std::vector<NodeId> wanted(expected.begin(), expected.end());
      for (std::size_t i = 0; i < before.size(); ++i) {
        const std::uint32_t u = before_dense[i];
        const bool anchored = from.anchor() == u || tables.node(u)->anchor() == from.dense_id;
        if (anchored && std::find(expected.begin(), expected.end(), before[i]) == expected.end()) {
          wanted.push_back(before[i]);
        }
      }
      EXPECT_EQ(after, wanted);
      ++replaced;
    } else {
      EXPECT_EQ(after, before);
      ++kept;
    }
  }
  EXPECT_GT(replaced, 10u) << kept;
  EXPECT_GT(kept, 10u);
  if (keep_anchors) {
    EXPECT_GT(over_limit, 10u);
  }
}

TEST(HnswRepair, SingleNodeStaysAlone) {
  HnswIndex index(2, small_config(1));
  ASSERT_TRUE(index.insert(1, {0, 0}).is_ok());
  auto tables = index.read_tables();
  const std::vector<SearchCandidate> self{{1, 0.0f}};
  index.ensure_minimum_degree_layer0(1, self, tables);
  EXPECT_TRUE(tables.node(0)->layer(0).neighbors.empty());
}

}  // namespace
}  // namespace brivak::index
