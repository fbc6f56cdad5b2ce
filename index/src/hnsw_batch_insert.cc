// Batch insert: a scaffold of single inserts while the index is small, then the bulk step,
// which prepares and stores every vector in parallel, publishes the nodes in one pass,
// and connects them to the graph in parallel.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/src/text_format.h"
#include "index/src/hnsw_index.h"
#include "index/src/hnsw_metrics.h"
#include "index/src/hnsw_profiling.h"

namespace brivak::index {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

void print_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

struct Prepared {
  std::uint64_t level = 0;
  std::uint32_t dense = 0;
};

}  // namespace

std::uint64_t HnswIndex::connect_breadth(std::uint64_t node_count) const {
  const std::uint64_t efc = config_.ef_construction;
  if (node_count < 1000) return std::max<std::uint64_t>(32, efc / 4);
  if (node_count < 10000) return std::max<std::uint64_t>(48, efc / 3);
  return std::max<std::uint64_t>(64, efc / 2);
}

HnswResult<std::uint64_t> HnswIndex::insert_batch_contiguous(std::span<const NodeId> ids,
                                                             std::span<const float> data,
                                                             std::uint64_t dimension) {
  const std::uint64_t n = ids.size();
  const bool overflow = dimension != 0 && n > std::numeric_limits<std::uint64_t>::max() / dimension;
  const std::uint64_t expected = overflow ? std::numeric_limits<std::uint64_t>::max() : n * dimension;
  if (overflow || data.size() != expected) {
    return make_err(HnswError{HnswErrorKind::kVectorDataSizeMismatch, expected, data.size()});
  }
  if (n == 0) return std::uint64_t{0};
  // Vectors of another length than the index's would be read past their end by the kernels.
  if (dimension != dimension_) {
    return make_err(HnswError{HnswErrorKind::kVectorDimensionMismatch, dimension_, dimension});
  }

  const std::uint64_t m0 = config_.max_connections_layer0;
  const std::uint64_t target =
      m0 > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                         : 2 * m0;
  const std::uint64_t count = node_count();
  if (count >= target) return insert_batch_bulk(ids, data, dimension);

  const std::uint64_t s = std::min(n, target - count);
  const Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < s; ++i) {
    const float* v = data.data() + i * dimension;
    (void)insert(ids[i], std::vector<float>(v, v + dimension));  // failures do not stop it
  }
  print_stderr(fmt::format("[HNSW] Scaffold {} nodes in {}\n", s, format_duration(since(start))));
  if (s == n) return s;
  HnswResult<std::uint64_t> rest =
      insert_batch_bulk(ids.subspan(s), data.subspan(s * dimension), dimension);
  if (rest.is_err()) return rest;
  return s + rest.value();
}

HnswResult<std::uint64_t> HnswIndex::insert_batch_bulk(std::span<const NodeId> ids,
                                                       std::span<const float> data,
                                                       std::uint64_t dimension) {
  std::lock_guard insert_guard(insert_lock_);
  const std::uint64_t n = ids.size();
  if (n == 0) return std::uint64_t{0};
  if (!dense_ids_available(n)) {
    return make_err(HnswError{HnswErrorKind::kDenseIdsExhausted, next_dense_id(), n});
  }
  hnsw_profiling_init();
  const Clock::time_point total_start = Clock::now();

  // Preparation: level, dense id and stored vector per vector, in parallel. Dense ids go
  // out in the order the workers reach the vectors.
  std::vector<Prepared> prepared(n);
  // Slots for every dense id this batch hands out (inserts never overlap, so they are the
  // next n); each worker writes its vector's slot, which no reader looks at before the
  // node is published.
  {
    std::unique_lock lock(vectors_mu_);
    vectors_.reserve(next_dense_id_.load() + n);
  }
  // Isolated: this thread holds the insert lock and must not pick up another insert's task.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::uint64_t{0}, n, [&](std::uint64_t i) {
      const float* v = data.data() + i * dimension;
      Prepared& p = prepared[i];
      p.level = level_for(ids[i]);
      p.dense = static_cast<std::uint32_t>(next_dense_id_.fetch_add(1));
      vectors_.store(p.dense, quantize(std::vector<float>(v, v + dimension)));
    });
  });
  {
    std::unique_lock lock(dense_to_id_mu_);
    const std::uint64_t needed = next_dense_id_.load();
    if (dense_to_id_.size() < needed) dense_to_id_.resize(needed, kNoNodeId);
    for (std::uint64_t i = 0; i < n; ++i) dense_to_id_[prepared[i].dense] = ids[i];
  }

  std::vector<std::shared_ptr<HnswNode>> nodes(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    nodes[i] = std::make_shared<HnswNode>(ids[i], prepared[i].level, prepared[i].dense);
  }
  const std::chrono::nanoseconds phase1 = since(total_start);

  // Publication in input order: a later vector of the same id replaces an earlier one.
  const Clock::time_point publish_start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (std::shared_ptr<HnswNode> replaced = nodes_.insert(nodes[i])) supersede(*replaced);
  }
  {
    std::unique_lock lock(dense_nodes_mu_);
    std::uint64_t needed = dense_nodes_.size();
    for (const Prepared& p : prepared) needed = std::max<std::uint64_t>(needed, p.dense + std::uint64_t{1});
    dense_nodes_.resize(needed);
    for (std::uint64_t i = 0; i < n; ++i) {
      DenseEntry& e = dense_nodes_[prepared[i].dense];
      e.node = nodes[i];
      e.id = nodes[i]->id;
    }
  }
  const std::chrono::nanoseconds phase2 = since(publish_start);

  // Connection, in a uniformly shuffled order, on the data-parallel pool.
  const Clock::time_point connect_start = Clock::now();
  std::vector<std::uint64_t> order(n);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
  {
    thread_local std::mt19937_64 rng(std::random_device{}() ^
                                     std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // A seeded index shuffles each batch from its seed and the batch's first dense id.
    std::mt19937_64 seeded(mix_seed(config_.seed ^ mix_seed(nodes[0]->dense_id)));
    std::mt19937_64& source = config_.seed != 0 ? seeded : rng;
    for (std::uint64_t k = n - 1; k > 0; --k) {
      std::uniform_int_distribution<std::uint64_t> pick(0, k);
      std::swap(order[k], order[pick(source)]);
    }
  }
  // Every node of the batch is published and this call holds the insert lock, so the node
  // count, and with it the search breadth, stays the same for the whole connection.
  const std::uint64_t breadth = connect_breadth(node_count());
  const std::uint64_t layer1_beam = connect_layer1_beam(breadth);
  auto connect_one = [&](std::uint64_t i, const TablesView& tables) {
    HnswNode& node = *nodes[i];
    const EntryPoint ep = entry_point();
    if (ep.present && ep.dense != node.dense_id) {
      if (const HnswNode* entry = tables.node(ep.dense)) {
        connect_node(node, tables.stored_vector(node), *entry, ep.level, breadth, tables,
                     layer1_beam);
      }
    }
    raise_entry_point(node);
  };
  std::uint64_t first = 0;
  // Into an index without an entry point the first node goes alone, so the others have a
  // graph to join.
  if (!entry_point().present) connect_one(order[first++], TablesView(*this));
  // One hold of the table read locks per piece of work rather than per node: only inserts
  // write those tables, and this call excludes every other insert, so no writer waits
  // behind them. Each piece counts its nodes and adds them once, so no counter is written
  // by every node.
  std::atomic<std::uint64_t> connected{first};
  // Edge replacements keep their lists' selected-run distances for the next one, where the
  // shortcuts that read them run. A batch small against the index touches few lists more
  // than once, so it keeps none.
  std::optional<RunDistances> run_distances;
  if (!plain_replacement_ && !pq_trained() && config_.max_connections_layer0 <= 64 &&
      n >= node_count() / 8) {
    run_distances.emplace(next_dense_id_.load());
  }
  // Cleared however the connection ends: a later insert must not write through it.
  struct Detach {
    RunDistances*& target;
    ~Detach() { target = nullptr; }
  } detach{run_distances_};
  run_distances_ = run_distances.has_value() ? &*run_distances : nullptr;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(first, n),
                      [&](const tbb::blocked_range<std::uint64_t>& piece) {
                        const TablesView tables(*this);
                        for (std::uint64_t k = piece.begin(); k != piece.end(); ++k) {
                          connect_one(order[k], tables);
                        }
                        connected.fetch_add(piece.size(), std::memory_order_relaxed);
                      });
  });
  const std::chrono::nanoseconds connect = since(connect_start);
  const std::chrono::nanoseconds total = since(total_start);

  print_stderr(fmt::format(
      "[HNSW] insert_batch_bulk n={}: phase1={} phase2={} connect={} total={} ({} connected)\n",
      n, format_duration(phase1), format_duration(phase2), format_duration(connect),
      format_duration(total), connected.load()));
  hnsw_metrics::insert_total().inc(static_cast<double>(n));
  return n;
}

}  // namespace brivak::index
