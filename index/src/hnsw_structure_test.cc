#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_scratch_buffers.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

TEST(HnswStructure, NewIndexIsEmpty) {
  HnswIndex index(8, HnswIndexConfig{});
  EXPECT_EQ(index.entry_point().present, false);
  EXPECT_EQ(index.entry_point_dense(), 4294967295u);
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.next_dense_id(), 0u);
  EXPECT_EQ(index.dense_to_id_size(), 0u);
  EXPECT_FALSE(index.dense_to_node_id(0).has_value());
  EXPECT_EQ(index.ef_search(), 500u);
}

TEST(HnswStructure, DenseIdTableGrowsWithAllOnesGaps) {
  HnswIndex index(4, HnswIndexConfig{});
  index.record_dense_id(5, 77);
  EXPECT_EQ(index.dense_to_id_size(), 6u);
  for (std::uint32_t d = 0; d < 5; ++d) EXPECT_FALSE(index.dense_to_node_id(d).has_value()) << d;
  EXPECT_EQ(index.dense_to_node_id(5), NodeId{77});
  index.record_dense_id(2, 33);
  EXPECT_EQ(index.dense_to_id_size(), 6u);
  EXPECT_EQ(index.dense_to_node_id(2), NodeId{33});
  EXPECT_FALSE(index.dense_to_node_id(6).has_value());
}

TEST(HnswStructure, StoreInternalNodeReplacesAndReleasesOldNode) {
  HnswIndex index(4, HnswIndexConfig{});
  auto first = std::make_shared<HnswNode>(1, 0, 3);
  std::weak_ptr<HnswNode> watch = first;
  index.store_internal_node(3, std::move(first));
  {
    auto tables = index.read_tables();
    ASSERT_EQ(tables.dense_nodes().size(), 4u);
    EXPECT_EQ(tables.node(0), nullptr);
    ASSERT_NE(tables.node(3), nullptr);
    EXPECT_EQ(tables.node(3)->id, NodeId{1});
  }
  index.store_internal_node(3, std::make_shared<HnswNode>(2, 0, 3));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(index.read_tables().node(3)->id, NodeId{2});
}

// Nodes placed straight into the tables have no stored vector: inside the vector table's
// slots they measure as the zero vector, past them they are left out, and no search reads
// memory outside the table.
TEST(HnswStructure, NodesWithoutAStoredVectorAreMeasuredSafely) {
  HnswIndex index(4, HnswIndexConfig{});
  for (NodeId id = 1; id <= 3; ++id) {
    ASSERT_TRUE(index.insert(id, {float(id), 1.0f, 0.0f, 0.0f}).is_ok());
  }
  const std::uint32_t inside = 5;
  const std::uint32_t past = static_cast<std::uint32_t>(index.read_tables().vectors().capacity()) + 7;
  index.store_internal_node(inside, std::make_shared<HnswNode>(50, 0, inside));
  index.store_internal_node(past, std::make_shared<HnswNode>(60, 0, past));
  auto found = index.search(std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}, 10);
  ASSERT_TRUE(found.is_ok());
  std::vector<NodeId> ids;
  for (const SearchCandidate& c : found.value()) {
    ids.push_back(c.id);
    if (c.id == 50) {
      EXPECT_EQ(c.distance, 1.0f);  // 1 - dot with the zero vector
    }
  }
  EXPECT_EQ(std::count(ids.begin(), ids.end(), NodeId{60}), 0);
  auto tables = index.read_tables();
  EXPECT_EQ(tables.stored_vector(*tables.node(past)).size(), 0u);
  EXPECT_EQ(tables.f32(past), nullptr);
}

TEST(HnswStructure, LevelForStaysInRangeForAnyMultiplier) {
  struct Case {
    const char* name;
    float multiplier;
    std::uint64_t max_seen_at_least;  // a level the draws must reach
  };
  const Case cases[] = {
      {"default", 0.28853902f, 0},
      {"zero", 0.0f, 0},
      {"negative", -3.0f, 0},
      {"nan", std::numeric_limits<float>::quiet_NaN(), 0},
      {"huge", 1e30f, 16},
      {"infinite", std::numeric_limits<float>::infinity(), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndexConfig config;
    config.level_multiplier = c.multiplier;
    HnswIndex index(4, config);
    std::uint64_t max_seen = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t level = index.level_for(static_cast<NodeId>(i));
      ASSERT_LE(level, 16u);
      if (!(c.multiplier > 0)) {
        ASSERT_EQ(level, 0u);
      }
      max_seen = std::max(max_seen, level);
    }
    EXPECT_GE(max_seen, c.max_seen_at_least);
  }
}

TEST(HnswStructure, LevelForFollowsTheGeometricLaw) {
  // With mL = 1/ln 32 a node reaches layer 1 or higher with probability 1/32.
  HnswIndex index(4, HnswIndexConfig{});
  int above = 0;
  const int draws = 64000;
  for (int i = 0; i < draws; ++i) above += index.level_for(0) >= 1 ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(above) / draws, 1.0 / 32, 0.004);
}

TEST(HnswStructure, NearerIsAStrictWeakOrderWithNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float da;
    NodeId ia;
    float db;
    NodeId ib;
    bool a_nearer;
  };
  const Case cases[] = {
      {1.0f, 1, 2.0f, 2, true},   {2.0f, 1, 1.0f, 2, false}, {1.0f, 5, 1.0f, 4, true},
      {1.0f, 4, 1.0f, 5, false},  {1.0f, 1, nan, 9, true},   {nan, 9, 1.0f, 1, false},
      {nan, 5, nan, 4, true},     {nan, 4, nan, 4, false},   {-0.0f, 2, 0.0f, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.da << "/" << static_cast<std::uint64_t>(c.ia) << " vs "
                                    << c.db << "/" << static_cast<std::uint64_t>(c.ib));
    EXPECT_EQ(nearer(c.da, c.ia, c.db, c.ib), c.a_nearer);
  }
  // A sort over a mix of numbers and NaNs is well-defined: numbers ascending, NaNs last.
  std::vector<SearchCandidate> v;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 500; ++i) {
    v.push_back({static_cast<NodeId>(i), i % 7 == 0 ? nan : static_cast<float>(rng() % 50)});
  }
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return nearer(a, b); });
  for (std::size_t i = 1; i < v.size(); ++i) ASSERT_FALSE(nearer(v[i], v[i - 1])) << i;
  EXPECT_TRUE(std::isnan(v.back().distance));
}

TEST(HnswStructure, EntryPointWordPacksPresenceLevelAndDenseId) {
  const std::uint64_t word = pack_entry_point(16, 0xfffffffeu);
  EXPECT_EQ(word, (std::uint64_t{1} << 63) + (std::uint64_t{16} << 56) + 0xfffffffeu);
  const EntryPoint ep = unpack_entry_point(word);
  EXPECT_TRUE(ep.present);
  EXPECT_EQ(ep.level, 16u);
  EXPECT_EQ(ep.dense, 0xfffffffeu);
  EXPECT_FALSE(unpack_entry_point(0).present);
  EXPECT_EQ(unpack_entry_point(0).level, 0u);
}

TEST(HnswStructure, VisitedSetGrowsToCoverTheMarkedDenseId) {
  // On a new thread: the buffers are per thread, and earlier tests may have grown this one's.
  std::thread fresh([] {
    ScratchBuffers::Borrow scratch;
    EXPECT_EQ(scratch->visited.word_count(), 256u);
    EXPECT_FALSE(scratch->visited.test_and_set(16383));
    EXPECT_EQ(scratch->visited.word_count(), 256u);
    EXPECT_FALSE(scratch->visited.test_and_set(16384));
    EXPECT_EQ(scratch->visited.word_count(), 257u);
    EXPECT_TRUE(scratch->visited.test_and_set(16384));
    scratch->visited.reset();
    EXPECT_FALSE(scratch->visited.test_and_set(16384));
    EXPECT_FALSE(scratch->visited.test_and_set(16383));
  });
  fresh.join();
}

// A list read without its lock while a writer replaces it, appends past the 64 inline
// slots and clears it. Round r writes only the value len(r), and neighbouring rounds differ
// in it, so every list the writer ever held is uniform, at most len(r) long: a snapshot
// mixing two of them, or read past a buffer, breaks that.
TEST(HnswStructure, NeighborListSnapshotsAreWholeListsWhileAWriterChangesThem) {
  VersionedNeighbors list;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t round = 0; round < 3000; ++round) {
      const std::uint32_t len = round % 150;  // crosses the inline capacity both ways
      std::unique_lock lock(list.lock);
      if (round % 3 == 0) {
        ids.assign(len, len);
        list.neighbors.assign(ids.begin(), ids.end());
      } else {
        list.neighbors.clear();
        for (std::uint32_t i = 0; i < len; ++i) list.neighbors.push_back(len);
      }
    }
    done.store(true);
  });
  std::vector<std::uint32_t> seen;
  std::uint64_t snapshots = 0;
  while (!done.load() || snapshots == 0) {
    list.neighbors.snapshot(seen);
    ++snapshots;
    for (std::uint32_t id : seen) {
      if (id != seen.front() || id < seen.size()) {
        ADD_FAILURE() << "mixed snapshot of " << seen.size() << " ids holds " << id
                      << " after " << seen.front();
        break;
      }
    }
  }
  writer.join();
  // Replacing a list that lives on the heap keeps it there, with the new contents.
  std::unique_lock lock(list.lock);
  const std::vector<std::uint32_t> last = {7, 8, 9};
  list.neighbors.assign(last.begin(), last.end());
  list.neighbors.set(1, 42);
  EXPECT_EQ(std::vector<std::uint32_t>(list.neighbors.begin(), list.neighbors.end()),
            (std::vector<std::uint32_t>{7, 42, 9}));
}

}  // namespace
}  // namespace brivak::index
