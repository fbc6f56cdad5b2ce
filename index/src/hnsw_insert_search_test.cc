/*
 * Exercises insert and search of one index type end to end, mostly through its public calls, with
 * a test peer to move the dense id counter. Two helpers walk a read view of the tables and check
 * the graph itself: layer-0 links that run both ways, and an entry point on the top level. They
 * describe a settled graph, so the tests call them after the inserting threads are joined. The
 * search tests tell the exact path from the graph path by the euclidean score (squared or not) and
 * steer between them by node count or storage precision.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

using std::chrono::steady_clock;

// Every node has a layer-0 neighbour that lists it back, and its table entry names it.
void expect_layer0_reachable(const HnswIndex& index) {
  auto tables = index.read_tables();
  std::size_t checked = 0;
  for (const DenseEntry& e : tables.dense_nodes()) {
    const HnswNode* node = e.node.get();
    if (node == nullptr) continue;
    // Searches name nodes by the id cached in the entry.
    ASSERT_TRUE(e.id == node->id) << "dense " << node->dense_id;
    const auto& own = node->layer(0).neighbors;
    bool linked_back = false;
    // One mutual link is enough. A neighbour may turn down the link back (add_connection reports
    // whether it took it), so demanding that all of them list the node would fail on a correct
    // graph.
    for (std::uint32_t u : own) {
      const HnswNode* n = tables.node(u);
      if (n != nullptr && n->layer(0).contains(node->dense_id)) linked_back = true;
    }
    ASSERT_TRUE(linked_back) << "dense " << node->dense_id << " with " << own.size()
                             << " neighbours";
    ++checked;
  }
  // A view without nodes would pass the loop with nothing checked, and a lone node can have no
  // neighbour, so at least two are required.
  EXPECT_GT(checked, 1u);
}

// Recomputes the highest level from the nodes and holds the entry point against it. Several nodes
// may share that level, so levels are compared, not node identity. raise_entry_point writes the
// packed entry and the separate dense id in two steps, so the last check holds only when no insert
// is running.
void expect_entry_on_top_level(const HnswIndex& index) {
  const EntryPoint ep = index.entry_point();
  ASSERT_TRUE(ep.present);
  auto tables = index.read_tables();
  std::uint64_t top = 0;
  for (const DenseEntry& e : tables.dense_nodes()) {
    if (e.node != nullptr) top = std::max<uint64_t>(top, e.node->level);
  }
  EXPECT_EQ(ep.level, top);
  ASSERT_NE(tables.node(ep.dense), nullptr);
  EXPECT_EQ(tables.node(ep.dense)->level, top);
  EXPECT_EQ(index.entry_point_dense(), ep.dense);
}

TEST(HnswInsert, FirstInsertBecomesTheEntryPoint) {
  HnswIndex index(4, HnswIndexConfig{});
  ASSERT_TRUE(index.insert(42, {1, 2, 3, 4}).is_ok());
  // The level is drawn at random (seed 0), so the test compares the entry's level with the node's
  // own instead of a fixed number.
  const EntryPoint ep = index.entry_point();
  EXPECT_TRUE(ep.present);
  EXPECT_EQ(ep.dense, 0u);
  EXPECT_EQ(index.entry_point_dense(), 0u);
  auto tables = index.read_tables();
  ASSERT_NE(tables.node(0), nullptr);
  EXPECT_EQ(tables.node(0)->level, ep.level);
  // With no earlier entry point, insert skips connect_node and the list stays empty.
  EXPECT_TRUE(tables.node(0)->layer(0).neighbors.empty());
}

TEST(HnswInsert, WrongDimensionIsRefusedWithoutTakingADenseId) {
  HnswIndex index(128, HnswIndexConfig{});
  auto r = index.insert(1, std::vector<float>(127, 0.5f));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().message(), "Vector dimension mismatch: expected 128, got 127");
  // The size check returns before the counter is advanced, so a refused vector leaves no gap in
  // the dense ids.
  EXPECT_EQ(index.next_dense_id(), 0u);
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_FALSE(index.entry_point().present);
}

TEST(HnswInsert, RefusedOnceDenseIdsRunOut) {
  HnswIndex index(2, HnswIndexConfig{});
  // The counter stands at the greatest 32-bit value, and even that one is not handed out.
  HnswIndexTestPeer::set_next_dense_id(index, 0xFFFFFFFFu);
  auto r = index.insert(1, {1, 2});
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, HnswErrorKind::kDenseIdsExhausted);
  EXPECT_EQ(index.node_count(), 0u);
  // A refusal must not advance the counter: insert narrows it to 32 bits, and one step further
  // would wrap to 0, the slot of the first node.
  EXPECT_EQ(index.next_dense_id(), 0xFFFFFFFFu);
}

// The entry point rises only to a node of a higher level, and every node gets linked.
TEST(HnswInsert, ConcurrentInsertsLeaveEveryNodeReachable) {
  constexpr int kThreads = 8;
  constexpr int kCount = 5000;
  constexpr std::size_t kDim = 8;
  struct Case {
    const char* name;
    std::uint8_t metric;
    std::uint8_t precision;
  };
  // 32-bit indexes of this size answer exactly; the 16-bit one always uses the graph.
  const Case cases[] = {{"cosine f32", 0, 0}, {"euclidean f16", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndexConfig config;
    // Lists of at most 24 entries among 5000 nodes can fill up, so linking back has to choose
    // between entries and not just append.
    config.max_connections = 12;
    config.max_connections_layer0 = 24;
    config.ef_construction = 48;
    config.metric = c.metric;
    config.precision = c.precision;
    HnswIndex index(kDim, config);
    std::vector<std::vector<float>> first(kCount);
    std::vector<std::vector<float>> second(kCount);
    // The data is made before any thread starts: the generator is not shared between threads, and
    // its fixed seed gives the same vectors on every run.
    std::mt19937_64 rng(11);
    for (int i = 0; i < kCount; ++i) {
      first[i] = random_vector(rng, kDim);
      second[i] = random_vector(rng, kDim);
    }
    auto insert_all = [&](const std::vector<std::vector<float>>& data) {
      // Each post-increment hands one index to one thread. Arrival order decides the dense ids, so
      // they need not follow the ids. A thread stops at the first value of 5000 or more.
      std::atomic<int> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = next++; i < kCount; i = next++) {
            ASSERT_TRUE(index.insert(static_cast<NodeId>(i), data[i]).is_ok());
          }
        });
      }
      // The threads hold references to the counter and the data, so they must end before this
      // returns.
      for (auto& th : threads) th.join();
    };
    insert_all(first);
    EXPECT_EQ(index.node_count(), static_cast<std::uint64_t>(kCount));
    expect_layer0_reachable(index);
    expect_entry_on_top_level(index);

    // Re-insert every id with a new vector: searches see the new vectors, each id once.
    insert_all(second);
    // Re-inserting replaces the id, so the count stays at 5000, but each insert takes a fresh
    // dense id and the counter reaches 10000.
    EXPECT_EQ(index.node_count(), static_cast<std::uint64_t>(kCount));
    EXPECT_EQ(index.next_dense_id(), static_cast<std::uint64_t>(2 * kCount));
    expect_layer0_reachable(index);
    int found_self = 0;
    for (int i = 0; i < kCount; ++i) {
      auto r = index.search(second[i], 10);
      ASSERT_TRUE(r.is_ok());
      std::set<NodeId> seen;
      for (const SearchCandidate& hit : r.value()) {
        ASSERT_TRUE(seen.insert(hit.id).second) << "id returned twice";
      }
      // The id alone would not prove that the new vector is used. A distance near 0 does, since
      // the id's old random vector would lie well away; the tolerance covers rounding, including
      // that of half floats.
      if (!r.value().empty() && r.value()[0].id == static_cast<NodeId>(i) &&
          std::fabs(r.value()[0].distance) < 1e-2f) {
        ++found_self;
      }
    }
    // Graph search is approximate, so 4950 of 5000 is accepted.
    EXPECT_GE(found_self, kCount * 99 / 100);
  }
}

TEST(HnswInsert, ReinsertingTheEntryPointIdLinksTheNewNode) {
  HnswIndex index(2, small_config(1));
  ASSERT_TRUE(index.insert(7, {0, 0}).is_ok());
  // The second insert gets dense id 1 while the entry point is dense id 0 under the same id 7.
  // Comparing ids would make the node look like its own entry point and leave it without links.
  ASSERT_TRUE(index.insert(7, {1, 1}).is_ok());
  auto tables = index.read_tables();
  ASSERT_NE(tables.node(1), nullptr);
  // The replaced node is the only possible neighbour, so the linking search has to include
  // superseded nodes to find it.
  EXPECT_EQ(tables.node(1)->layer(0).neighbors.size(), 1u);
  EXPECT_TRUE(tables.node(0)->layer(0).contains(1));
  EXPECT_TRUE(tables.node(0)->superseded());
}

TEST(HnswSearch, EmptyIndexAndDimensionErrors) {
  HnswIndex index(4, HnswIndexConfig{});
  // Searching an empty index is a success with no hits, not an error.
  auto empty = index.search(std::vector<float>{1, 2, 3, 4}, 5);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_TRUE(empty.value().empty());
  auto wrong = index.search(std::vector<float>{1, 2, 3}, 5);
  ASSERT_TRUE(wrong.is_err());
  EXPECT_EQ(wrong.error().message(), "Query dimension mismatch: expected 4, got 3");
}

TEST(HnswSearch, CosineExactScoresOfZeroAndUnitVectors) {
  HnswIndex index(4, HnswIndexConfig{});
  // A zero vector has no direction and cannot be scaled to unit length. Its dot product with the
  // query is 0, which gives 1 - 0 = 1, while the matching unit vector gives 1 - 1 = 0. Both are
  // exact in floats, hence the plain equality below.
  ASSERT_TRUE(index.insert(1, {0, 0, 0, 0}).is_ok());
  ASSERT_TRUE(index.insert(2, {1, 0, 0, 0}).is_ok());
  auto r = index.search(std::vector<float>{1, 0, 0, 0}, 2);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0], (SearchCandidate{2, 0.0f}));
  EXPECT_EQ(r.value()[1], (SearchCandidate{1, 1.0f}));
}

// Exact search scores euclidean hits with the squared distance, the graph with the distance
// itself, so the score of a hit tells which path answered.
TEST(HnswSearch, SwitchesToTheGraphAboveTheExactLimit) {
  struct Case {
    std::size_t dim;
    std::uint64_t limit;
  };
  // The limit falls as the dimension grows; 128 and 129 lie on either side of one step.
  const Case cases[] = {{128, 10000}, {129, 4000}, {385, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dimension " << c.dim);
    HnswIndexConfig config = small_config(1);
    config.max_connections = 4;
    config.max_connections_layer0 = 8;
    config.ef_construction = 8;
    HnswIndex index(c.dim, config);
    std::mt19937_64 rng(c.dim);
    std::vector<std::vector<float>> data;
    // One vector more than the limit is made; the last is held back until the exact answer has
    // been checked.
    for (std::uint64_t i = 0; i <= c.limit; ++i) data.push_back(random_vector(rng, c.dim));
    std::vector<float> query = data[0];
    // Moves the query away from data[0] so that the two scores differ clearly. At 128 dimensions
    // its squared distance is 128 * 0.25 = 32, the distance about 5.66; at 0 or 1 they would
    // coincide.
    for (float& x : query) x += 0.5f;
    // Measures against whichever id was returned, so the test does not depend on the graph finding
    // the true nearest node.
    auto squared_to = [&](NodeId id) {
      double s = 0;
      for (std::size_t j = 0; j < c.dim; ++j) {
        const double d = query[j] - data[static_cast<std::size_t>(id)][j];
        s += d * d;
      }
      return s;
    };
    for (std::uint64_t i = 0; i < c.limit; ++i) {
      ASSERT_TRUE(index.insert(static_cast<NodeId>(i), data[i]).is_ok());
    }
    auto exact = index.search(query, 1);
    ASSERT_TRUE(exact.is_ok());
    ASSERT_EQ(exact.value().size(), 1u);
    EXPECT_NEAR(exact.value()[0].distance, squared_to(exact.value()[0].id),
                1e-3 * squared_to(exact.value()[0].id));

    // This node takes the count from the limit to one above it, and the same query now goes
    // through the graph.
    ASSERT_TRUE(index.insert(static_cast<NodeId>(c.limit), data[c.limit]).is_ok());
    auto graph = index.search(query, 1);
    ASSERT_TRUE(graph.is_ok());
    ASSERT_EQ(graph.value().size(), 1u);
    EXPECT_NEAR(graph.value()[0].distance, std::sqrt(squared_to(graph.value()[0].id)), 1e-2);
  }
}

TEST(HnswSearch, HalfPrecisionIndexesAlwaysUseTheGraph) {
  for (std::uint8_t precision : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(precision));
    HnswIndexConfig config = small_config(1);
    config.precision = precision;
    HnswIndex index(2, config);
    // One node is far below any count limit, so only the precision can have chosen the path. 3 and
    // 4 are exact in both 16-bit formats, and 9 + 16 = 25 has the root 5.
    ASSERT_TRUE(index.insert(1, {3, 4}).is_ok());
    auto r = index.search(std::vector<float>{0, 0}, 1);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_FLOAT_EQ(r.value()[0].distance, 5.0f);  // not 25: the graph path
  }
}

TEST(HnswSearch, ExactScoresByMetric) {
  struct Case {
    const char* name;
    std::uint8_t metric;
    bool normalize;
    float expected;  // score of (3, 4) for the query (0, 1)
  };
  // Euclidean: 3² + 3² = 18. The dot product is 4, so 1 - 4 = -3: scores may be negative. Cosine
  // without normalizing gives the same, as the lengths are not divided out. Normalized, (3, 4)
  // becomes (0.6, 0.8) and the score is 0.2.
  const Case cases[] = {
      {"euclidean squared", 1, true, 18.0f},
      {"dot product", 2, true, 1.0f - 4.0f},
      {"cosine without normalizing", 0, false, 1.0f - 4.0f},
      {"cosine normalized", 0, true, 1.0f - 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndexConfig config = small_config(c.metric);
    config.normalize_cosine = c.normalize;
    HnswIndex index(2, config);
    ASSERT_TRUE(index.insert(9, {3, 4}).is_ok());
    auto r = index.search(std::vector<float>{0, 1}, 3);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_FLOAT_EQ(r.value()[0].distance, c.expected);
  }
}

TEST(HnswSearch, KOfZeroAndHugeKOnBothPaths) {
  // Precision 0 takes the exact path at this size, 1 the graph.
  for (std::uint8_t precision : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(precision));
    HnswIndexConfig config = small_config(1);
    config.precision = precision;
    HnswIndex index(3, config);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(index.insert(i, random_vector(rng, 3)).is_ok());
    auto none = index.search(std::vector<float>{0, 0, 0}, 0);
    ASSERT_TRUE(none.is_ok());
    EXPECT_TRUE(none.value().empty());
    // A k far beyond the index costs nothing extra and returns every node once.
    auto all = index.search(std::vector<float>{0, 0, 0}, std::uint64_t{1} << 62);
    ASSERT_TRUE(all.is_ok());
    EXPECT_EQ(all.value().size(), 50u);
    for (std::size_t i = 1; i < all.value().size(); ++i) {
      EXPECT_LE(all.value()[i - 1].distance, all.value()[i].distance);
    }
  }
}

TEST(HnswSearch, HugeBuildBreadthIsHarmless) {
  HnswIndexConfig config = small_config(1);
  // Breadths and widths like these must not be used as allocation sizes or overflow when added to.
  // In connect_node a width above 64 also means that no pruned_by array is passed.
  config.ef_construction = std::uint64_t{1} << 62;
  config.ef_search = ~std::uint64_t{0};
  config.max_connections = std::uint64_t{1} << 62;
  HnswIndex index(2, config);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(index.insert(i, {static_cast<float>(i), 1}).is_ok());
  }
  auto r = index.search(std::vector<float>{0, 1}, 3);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().size(), 3u);
}

TEST(HnswSearch, GraphTiesPutTheGreaterIdFirst) {
  HnswIndexConfig config = small_config(1);
  config.precision = 1;  // graph path
  HnswIndex index(2, config);
  // All three lie at distance 1 from the query. The ids go in as 10, 20, 15, so neither insertion
  // order nor its reverse gives the expected 20, 15, 10.
  ASSERT_TRUE(index.insert(10, {1, 0}).is_ok());
  ASSERT_TRUE(index.insert(20, {-1, 0}).is_ok());
  ASSERT_TRUE(index.insert(15, {0, 1}).is_ok());
  auto r = index.search(std::vector<float>{0, 0}, 3);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0].id, NodeId{20});
  EXPECT_EQ(r.value()[1].id, NodeId{15});
  EXPECT_EQ(r.value()[2].id, NodeId{10});
}

TEST(HnswSearch, NanVectorsDoNotBreakOrdering) {
  HnswIndexConfig config = small_config(1);
  for (std::uint8_t precision : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(precision));
    config.precision = precision;
    HnswIndex index(2, config);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 40; ++i) {
      // Ids 0, 5, ... 35 get a NaN and therefore a NaN distance. Every comparison with NaN is
      // false, which breaks the ordering that sorts and heaps rely on unless it is handled.
      std::vector<float> v{static_cast<float>(i), i % 5 == 0 ? nan : 0.0f};
      ASSERT_TRUE(index.insert(i, v).is_ok());
    }
    auto r = index.search(std::vector<float>{0, 0}, 40);
    ASSERT_TRUE(r.is_ok());
    std::set<NodeId> seen;
    for (const auto& hit : r.value()) EXPECT_TRUE(seen.insert(hit.id).second);
    // Id 0 would be nearest but holds a NaN, so id 1, at distance 1, must lead.
    EXPECT_EQ(r.value().front().id, NodeId{1});
  }
}

// Searches run beside inserts; every answer is well-formed and the loop is bounded.
TEST(HnswSearch, SearchesRunBesideInserts) {
  HnswIndexConfig config = small_config(0);
  config.precision = 1;
  HnswIndex index(8, config);
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value because the loop goes on changing it; it gives each
    // reader its own random sequence.
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      while (!done.load() && steady_clock::now() < deadline) {
        auto r = index.search(random_vector(rng, 8), 5);
        ASSERT_TRUE(r.is_ok());
        std::set<NodeId> seen;
        for (const auto& hit : r.value()) ASSERT_TRUE(seen.insert(hit.id).second);
        ++searches;
      }
    });
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000 && steady_clock::now() < deadline; ++i) {
    // The last 1000 rounds re-insert ids 0 to 999, so readers also meet nodes being replaced, when
    // an id could show up twice.
    ASSERT_TRUE(index.insert(i % 2000, random_vector(rng, 8)).is_ok());
  }
  done = true;
  for (auto& th : readers) th.join();
  // Without this the test would pass even if no reader had finished a search.
  EXPECT_GT(searches.load(), 0);
}

}  // namespace
}  // namespace brivak::index
