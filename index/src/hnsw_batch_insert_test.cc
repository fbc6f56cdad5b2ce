#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_metrics.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

std::vector<float> flat_random(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> out;
  out.reserve(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float> v = random_vector(rng, dim);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::vector<NodeId> iota_ids(std::size_t n, NodeId first = 0) {
  std::vector<NodeId> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// Nodes reachable on layer 0 from the entry point (each checked to be named by its entry).
std::size_t reachable_from_entry(const HnswIndex& index) {
  auto tables = index.read_tables();
  const EntryPoint ep = index.entry_point();
  if (!ep.present) return 0;
  std::vector<char> seen(tables.dense_nodes().size(), 0);
  std::queue<std::uint32_t> todo;
  todo.push(ep.dense);
  seen[ep.dense] = 1;
  std::size_t count = 0;
  while (!todo.empty()) {
    const std::uint32_t d = todo.front();
    todo.pop();
    ++count;
    // Searches name nodes by the id cached in the table entry.
    EXPECT_TRUE(tables.entry(d)->id == tables.node(d)->id) << "dense " << d;
    for (std::uint32_t u : tables.node(d)->layer(0).neighbors) {
      if (!seen[u]) {
        seen[u] = 1;
        todo.push(u);
      }
    }
  }
  return count;
}

TEST(HnswBatchInsert, ScaffoldThenBulkWithTheirTimingLines) {
  HnswIndex index(8, HnswIndexConfig{});
  const std::vector<float> data = flat_random(300, 8, 1);
  const double inserts = hnsw_metrics::insert_total().value();
  testing::internal::CaptureStderr();
  auto r = index.insert_batch_contiguous(iota_ids(300), data, 8);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), 300u);
  EXPECT_EQ(index.node_count(), 300u);
  EXPECT_EQ(hnsw_metrics::insert_total().value(), inserts + 300);
  const std::regex expected(
      "\\[HNSW\\] Scaffold 128 nodes in [0-9.]+(s|ms|µs|ns)\n"
      "\\[HNSW\\] insert_batch_bulk n=172: phase1=[0-9.]+(s|ms|µs|ns) phase2=[0-9.]+(s|ms|µs|ns) "
      "connect=[0-9.]+(s|ms|µs|ns) total=[0-9.]+(s|ms|µs|ns) \\(172 connected\\)\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
  EXPECT_EQ(reachable_from_entry(index), 300u);

  // A second batch into the now large index goes straight to the bulk step.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(index.insert_batch_contiguous(iota_ids(10, 1000), flat_random(10, 8, 2), 8).is_ok());
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.find("Scaffold"), std::string::npos);
  EXPECT_NE(second.find("insert_batch_bulk n=10:"), std::string::npos);
}

TEST(HnswBatchInsert, SmallBatchIsAllScaffold) {
  HnswIndex index(4, HnswIndexConfig{});
  testing::internal::CaptureStderr();
  auto r = index.insert_batch_contiguous(iota_ids(10), flat_random(10, 4, 3), 4);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), 10u);
  EXPECT_TRUE(std::regex_match(err, std::regex("\\[HNSW\\] Scaffold 10 nodes in [^\n]+\n"))) << err;
}

TEST(HnswBatchInsert, RefusesBadBuffersAndTakesEmptyBatches) {
  HnswIndex index(4, HnswIndexConfig{});
  const std::vector<float> data = flat_random(3, 4, 4);
  auto short_buffer = index.insert_batch_contiguous(
      iota_ids(3), std::span<const float>(data.data(), data.size() - 1), 4);
  ASSERT_TRUE(short_buffer.is_err());
  EXPECT_EQ(short_buffer.error().message(), "Vector data size mismatch: expected 12 floats, got 11");
  auto wrong_dim = index.insert_batch_contiguous(iota_ids(4), data, 3);
  ASSERT_TRUE(wrong_dim.is_err());
  EXPECT_EQ(wrong_dim.error().message(), "Vector dimension mismatch: expected 4, got 3");
  auto empty = index.insert_batch_contiguous({}, {}, 4);
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(empty.value(), 0u);
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.next_dense_id(), 0u);
}

TEST(HnswBatchInsert, DuplicateIdsKeepTheLastVector) {
  HnswIndexConfig config = small_config(1);
  config.precision = 1;  // graph search
  HnswIndex index(2, config);
  std::vector<float> data;
  std::vector<NodeId> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(i % 100);
    data.push_back(static_cast<float>(i));
    data.push_back(0.0f);
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(index.insert_batch_contiguous(ids, data, 2).is_ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(index.node_count(), 100u);
  auto r = index.search(std::vector<float>{150, 0}, 3);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0].id, NodeId{50});
  EXPECT_EQ(r.value()[0].distance, 0.0f);
}

// Recall@10 of a layer-0 graph search against brute force, over the first `queries` vectors.
double recall_at_10(HnswIndex& index, const std::vector<float>& data, std::size_t n,
                    std::size_t dim, std::size_t queries) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const float* query = data.data() + (n - 1 - q) * dim;
    std::vector<std::pair<float, std::size_t>> truth;
    for (std::size_t i = 0; i < n; ++i) {
      float s = 0;
      for (std::size_t j = 0; j < dim; ++j) {
        const float d = query[j] - data[i * dim + j];
        s += d * d;
      }
      truth.push_back({s, i});
    }
    std::partial_sort(truth.begin(), truth.begin() + 10, truth.end());
    auto r = index.search(std::span<const float>(query, dim), 10);
    EXPECT_TRUE(r.is_ok());
    for (const auto& hit : r.value()) {
      for (int t = 0; t < 10; ++t) hits += truth[t].second == static_cast<std::size_t>(hit.id);
    }
  }
  return static_cast<double>(hits) / static_cast<double>(queries * 10);
}

TEST(HnswBatchInsert, BulkLoadIsConnectedAndAsGoodAsSingleInserts) {
  constexpr std::size_t kDim = 8;
  constexpr std::size_t kCount = 20000;
  HnswIndexConfig config = small_config(1);
  config.precision = 1;  // graph search at any size
  const std::vector<float> data = flat_random(kCount, kDim, 5);

  HnswIndex bulk(kDim, config);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bulk.insert_batch_contiguous(iota_ids(kCount), data, kDim).is_ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reachable_from_entry(bulk), kCount);

  constexpr std::size_t kSingle = 4000;
  HnswIndex bulk_small(kDim, config);
  HnswIndex single(kDim, config);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bulk_small
                  .insert_batch_contiguous(iota_ids(kSingle),
                                           std::span<const float>(data.data(), kSingle * kDim), kDim)
                  .is_ok());
  testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < kSingle; ++i) {
    ASSERT_TRUE(single.insert(i, std::vector<float>(data.begin() + i * kDim,
                                                    data.begin() + (i + 1) * kDim))
                    .is_ok());
  }
  const double r_bulk = recall_at_10(bulk_small, data, kSingle, kDim, 200);
  const double r_single = recall_at_10(single, data, kSingle, kDim, 200);
  EXPECT_GE(r_bulk, r_single - 0.02) << "bulk " << r_bulk << " single " << r_single;
}

// Runs in a fresh process: the switch is read once per process.
void check_profiling_line() {
  setenv("BRIVAK_PROFILING", "TRUE", 1);
  unsetenv("BRIVAK_PROFILE_FILE");
  ::remove("/tmp/brivak_profile.json");
  HnswIndex index(4, HnswIndexConfig{});
  for (int batch = 0; batch < 2; ++batch) {
    testing::internal::CaptureStderr();
    if (index.insert_batch_contiguous(iota_ids(300, batch * 1000), flat_random(300, 4, batch), 4)
            .is_err()) {
      std::exit(2);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[BRIVAK] Profiling enabled. Output: /tmp/brivak_profile.json\n";
    const std::size_t at = err.find(line);
    if ((batch == 0) != (at != std::string::npos)) std::exit(3);
    if (at != std::string::npos && err.find(line, at + 1) != std::string::npos) std::exit(4);
    setenv("BRIVAK_PROFILING", "1", 1);
  }
  struct stat st;
  if (::stat("/tmp/brivak_profile.json", &st) == 0) std::exit(5);
  std::exit(0);
}

void check_profiling_off(const char* value) {
  setenv("BRIVAK_PROFILING", value, 1);
  HnswIndex index(4, HnswIndexConfig{});
  testing::internal::CaptureStderr();
  if (index.insert_batch_contiguous(iota_ids(300), flat_random(300, 4, 9), 4).is_err()) std::exit(2);
  const std::string err = testing::internal::GetCapturedStderr();
  std::exit(err.find("[BRIVAK]") == std::string::npos ? 0 : 3);
}

TEST(HnswBatchInsert, ProfilingSwitchPrintsOnceAndWritesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_profiling_line(), testing::ExitedWithCode(0), "");
  for (const char* value : {"yes", "0", "", "true "}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(check_profiling_off(value), testing::ExitedWithCode(0), "");
  }
}

// Every node's level and neighbour lists, by dense id, and the entry point.
std::vector<std::vector<std::uint32_t>> graph_of(const HnswIndex& index) {
  std::vector<std::vector<std::uint32_t>> graph;
  const TablesView tables = index.read_tables();
  for (std::uint32_t d = 0; d < tables.dense_nodes().size(); ++d) {
    std::vector<std::uint32_t> row;
    if (const HnswNode* node = tables.node(d)) {
      row.push_back(static_cast<std::uint32_t>(node->level));
      for (std::uint64_t l = 0; l <= node->level; ++l) {
        const auto& list = node->layer(l).neighbors;
        row.insert(row.end(), list.begin(), list.end());
        row.push_back(0xffffffffu);
      }
    }
    graph.push_back(std::move(row));
  }
  graph.push_back({index.entry_point_dense()});
  return graph;
}

TEST(HnswBatchInsert, SeededBuildOnOneThreadIsTheSameGraphEveryTime) {
  constexpr std::size_t kN = 700;
  constexpr std::size_t kDim = 16;
  const std::vector<float> data = flat_random(kN, kDim, 5);
  const std::vector<NodeId> ids = iota_ids(kN);
  auto build = [&](std::uint64_t seed) {
    HnswIndexConfig config = small_config(0);
    config.seed = seed;
    auto index = std::make_unique<HnswIndex>(kDim, config);
    tbb::task_arena one_thread(1);
    one_thread.execute([&] { ASSERT_TRUE(index->insert_batch_contiguous(ids, data, kDim).is_ok()); });
    return graph_of(*index);
  };
  const auto first = build(11);
  EXPECT_EQ(build(11), first);
  // The seed, not a fixed draw, decides the graph.
  EXPECT_NE(build(12), first);
}

// Edge replacement keeps what it learned of each list and measures only what a new node
// changes; a whole build must still give exactly the graph of the plain replacement, which
// measures every entry and runs the full selection. Seeded builds on one thread, on
// clustered data (many dominated candidates, so lists fill with pruned entries and new
// nodes reorder them), over each distance rule, with narrow and server-wide lists, and with
// 16-bit stored vectors.
// n vectors around 12 random centres, row after row.
std::vector<float> flat_clustered(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 12; ++c) centres.push_back(random_vector(rng, dim));
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::vector<float> data;
  data.reserve(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float>& c = centres[rng() % centres.size()];
    for (float x : c) data.push_back(x + noise(rng));
  }
  return data;
}

TEST(HnswBatchInsert, ReplacementShortcutsBuildThePlainGraph) {
  constexpr std::size_t kN = 1500;
  constexpr std::size_t kDim = 16;
  const std::vector<float> data = flat_clustered(kN, kDim, 9);
  const std::vector<NodeId> ids = iota_ids(kN);
  struct Case {
    std::uint8_t metric;
    std::uint64_t m0;
    std::uint8_t precision;
  };
  for (const Case& c : {Case{0, 16, 0}, Case{1, 16, 0}, Case{2, 16, 0}, Case{0, 64, 0},
                        Case{0, 16, 1}, Case{1, 16, 2}}) {
    SCOPED_TRACE(testing::Message() << "metric " << int{c.metric} << " M0 " << c.m0
                                    << " precision " << int{c.precision});
    auto build = [&](bool plain, HnswReplacementCounts* counts) {
      HnswIndexConfig config = small_config(c.metric);
      config.precision = c.precision;
      config.max_connections_layer0 = c.m0;
      config.ef_construction = 2 * c.m0;
      config.seed = 4;
      auto index = std::make_unique<HnswIndex>(kDim, config);
      if (plain) HnswIndexTestPeer::use_plain_replacement(*index);
      HnswIndexTestPeer::count_replacements(*index, counts);
      tbb::task_arena one_thread(1);
      one_thread.execute(
          [&] { ASSERT_TRUE(index->insert_batch_contiguous(ids, data, kDim).is_ok()); });
      return graph_of(*index);
    };
    HnswReplacementCounts fast;
    HnswReplacementCounts plain;
    EXPECT_EQ(build(false, &fast), build(true, &plain));
    // The shortcuts decided most replacements, some from kept distances; the reference
    // build ran none of them.
    EXPECT_GT(fast.runs.load(), 0u);
    EXPECT_GT(fast.kept.load(), 0u);
    EXPECT_GT(fast.runs.load() + fast.statuses.load(), fast.plain.load());
    EXPECT_EQ(plain.runs.load() + plain.statuses.load(), 0u);
    EXPECT_GT(plain.plain.load(), 0u);
  }
}

// Later batches into a built index: one large enough against it to keep list distances
// between replacements, and one so small that it keeps none. Each leaves exactly the graph
// of the plain replacement.
TEST(HnswBatchInsert, LaterBatchesBuildThePlainGraph) {
  constexpr std::size_t kDim = 16;
  // The first batch builds the index; the second keeps distances, the third does not.
  const std::size_t sizes[] = {1200, 300, 60};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const std::vector<float> data = flat_clustered(total, kDim, 21);
  const std::vector<NodeId> ids = iota_ids(total);
  auto build = [&](bool plain, HnswReplacementCounts* counts) {
    HnswIndexConfig config = small_config(0);
    config.max_connections_layer0 = 16;
    config.ef_construction = 32;
    config.seed = 6;
    auto index = std::make_unique<HnswIndex>(kDim, config);
    if (plain) HnswIndexTestPeer::use_plain_replacement(*index);
    tbb::task_arena one_thread(1);
    std::size_t first = 0;
    for (std::size_t b = 0; b < std::size(sizes); ++b) {
      HnswIndexTestPeer::count_replacements(*index, &counts[b]);
      one_thread.execute([&] {
        ASSERT_TRUE(index
                        ->insert_batch_contiguous(
                            std::span<const NodeId>(ids).subspan(first, sizes[b]),
                            std::span<const float>(data).subspan(first * kDim, sizes[b] * kDim),
                            kDim)
                        .is_ok());
      });
      first += sizes[b];
    }
    HnswIndexTestPeer::count_replacements(*index, nullptr);
    return graph_of(*index);
  };
  HnswReplacementCounts fast[3];
  HnswReplacementCounts plain[3];
  EXPECT_EQ(build(false, fast), build(true, plain));
  EXPECT_GT(fast[1].kept.load(), 0u);
  EXPECT_GT(fast[2].runs.load(), 0u);
  EXPECT_EQ(fast[2].kept.load(), 0u);
}

// The graph search the vector index server runs for one query: beams of ef/64 (1 to 8) on
// the upper layers, min(64, ef, max(8, ef/4)) on layer 1, ef on layer 0.
std::vector<SearchCandidate> served_search(const HnswIndex& index, const float* q,
                                           std::size_t dim, std::size_t ef) {
  const EntryPoint ep = index.entry_point();
  auto tables = index.read_tables();
  const HnswNode* entry = tables.node(ep.dense);
  const QuantizedVector qv =
      QuantizedVector::from_f32_normalized(std::vector<float>(q, q + dim), index.precision());
  std::vector<SearchCandidate> w{
      {entry->id, 1.0f - dot_product_quantized(qv, tables.stored_vector(*entry))}};
  for (std::uint64_t layer = ep.level; layer >= 2; --layer) {
    w = index.search_layer_ref(qv, w, std::clamp<std::size_t>(ef / 64, 1, 8), layer, tables);
  }
  if (ep.level >= 1) {
    const std::size_t e1 = std::min<std::size_t>({64, ef, std::max<std::size_t>(8, ef / 4)});
    w = index.search_layer_ref(qv, w, e1, 1, tables);
  }
  return index.search_layer_ref(qv, w, ef, 0, tables);
}

// Tight clusters are what real embeddings look like. A layer-0 selection that took each
// node's nearest alone left clusters without edges between them, so a search entering the
// wrong cluster stayed there: stored vectors searched for themselves were missed, and
// recall stopped short of 1 however wide the search.
// n unit vectors around `centres` random centres, each coordinate the centre's plus noise
// 0.25, drawn one after another from `rng`.
std::vector<float> tight_clusters(std::mt19937_64& rng, const std::vector<float>& centres,
                                  std::size_t n, std::size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out;
  out.reserve(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = rng() % (centres.size() / dim);
    double norm = 0;
    for (std::size_t j = 0; j < dim; ++j) {
      const float x = centres[c * dim + j] + 0.25f * normal(rng);
      norm += double{x} * x;
      out.push_back(x);
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t j = out.size() - dim; j < out.size(); ++j) out[j] *= inv;
  }
  return out;
}

std::vector<float> random_centres(std::mt19937_64& rng, std::size_t count, std::size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(count * dim);
  for (float& c : centres) c = normal(rng);
  return centres;
}

TEST(HnswBatchInsert, TightClustersLeaveEveryStoredVectorFindable) {
  constexpr std::size_t kN = 5000;
  constexpr std::size_t kDim = 32;
  constexpr std::size_t kK = 10;
  std::mt19937_64 rng(7);
  const std::vector<float> centres = random_centres(rng, 50, kDim);
  const std::vector<float> data = tight_clusters(rng, centres, kN, kDim);
  const std::vector<float> queries = tight_clusters(rng, centres, 200, kDim);

  // The server's settings (M 32, M0 64, ef_construction 256, cosine), built on one thread
  // from a seed: the same graph every run.
  HnswIndexConfig config;
  config.metric = 0;
  config.seed = 3;
  HnswIndex index(kDim, config);
  tbb::task_arena one_thread(1);
  one_thread.execute(
      [&] { ASSERT_TRUE(index.insert_batch_contiguous(iota_ids(kN), data, kDim).is_ok()); });

  std::size_t missed = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    const std::vector<SearchCandidate> r = served_search(index, &data[i * kDim], kDim, 64);
    missed += r.empty() || r.front().id != i;
  }
  EXPECT_EQ(missed, 0u) << "stored vectors not found first for themselves";

  std::size_t hits = 0;
  const std::size_t nq = queries.size() / kDim;
  for (std::size_t q = 0; q < nq; ++q) {
    const float* qv = &queries[q * kDim];
    std::vector<std::pair<float, std::size_t>> exact(kN);
    for (std::size_t i = 0; i < kN; ++i) {
      float dot = 0;
      for (std::size_t j = 0; j < kDim; ++j) dot += qv[j] * data[i * kDim + j];
      exact[i] = {-dot, i};
    }
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
    const std::vector<SearchCandidate> r = served_search(index, qv, kDim, 64);
    for (std::size_t a = 0; a < std::min(kK, r.size()); ++a) {
      for (std::size_t b = 0; b < kK; ++b) hits += r[a].id == exact[b].second;
    }
  }
  EXPECT_GE(static_cast<double>(hits) / static_cast<double>(nq * kK), 0.99);
}

// A node whose linking reached, on an upper layer, a node of the same batch still being
// linked below searched layer 0 from a node without a layer-0 list: it was left with a list
// of one or two entries, linked back from as few, and searches for it missed it. And a node
// whose greedy descent ended in a neighbouring cluster linked only to that cluster: no
// search for it found it, whatever its ef (about one eight-thread build in a hundred of these
// tight clusters; ten nodes in every 100,000 of a broad mixture). Built on eight threads,
// every node must hold a full layer-0 list, be linked to on layer 0, be reachable from the
// entry point and, with the server's list widths, come back first when searched for itself
// at ef 256. Lists of 16 miss a few vectors on any build.
TEST(HnswBatchInsert, ParallelBuildLinksEveryNodeFully) {
  constexpr std::size_t kDim = 32;
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t centres;
    std::uint64_t m;  // layer-0 lists hold 2m
    bool self_search;
  };
  const Case cases[] = {{"server lists", 6000, 60, 32, true},
                        {"narrow lists", 4000, 40, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    const std::vector<float> centres = random_centres(rng, c.centres, kDim);
    const std::vector<float> data = tight_clusters(rng, centres, c.n, kDim);
    HnswIndexConfig config;
    config.metric = 0;
    config.max_connections = c.m;
    config.max_connections_layer0 = 2 * c.m;
    config.ef_construction = 8 * c.m;
    HnswIndex index(kDim, config);
    tbb::task_arena eight(8);
    eight.execute(
        [&] { ASSERT_TRUE(index.insert_batch_contiguous(iota_ids(c.n), data, kDim).is_ok()); });

    EXPECT_EQ(reachable_from_entry(index), c.n);
    std::size_t short_lists = 0;
    std::size_t unlinked = 0;
    {
      auto tables = index.read_tables();
      std::vector<std::uint32_t> in_degree(tables.dense_nodes().size(), 0);
      for (std::uint32_t d = 0; d < in_degree.size(); ++d) {
        const auto& list = tables.node(d)->layer(0).neighbors;
        short_lists += list.size() < config.max_connections_layer0;
        for (std::uint32_t u : list) ++in_degree[u];
      }
      unlinked = static_cast<std::size_t>(std::count(in_degree.begin(), in_degree.end(), 0u));
    }
    EXPECT_EQ(short_lists, 0u) << "nodes with fewer layer-0 neighbours than the list holds";
    EXPECT_EQ(unlinked, 0u) << "nodes no layer-0 list names";
    if (!c.self_search) continue;
    std::size_t missed = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::vector<SearchCandidate> r = served_search(index, &data[i * kDim], kDim, 256);
      missed += r.empty() || r.front().id != i;
    }
    EXPECT_EQ(missed, 0u) << "stored vectors not found first for themselves";
  }
}

}  // namespace
}  // namespace brivak::index
