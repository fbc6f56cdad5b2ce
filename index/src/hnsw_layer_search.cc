// Best-first search of one layer of the graph.

#include <algorithm>

#include "index/src/hnsw_index.h"

namespace brivak::index {
namespace {

// Heap orders: `candidates` keeps its nearest entry on top, `results` its farthest.
struct FartherFirst {
  bool operator()(const LayerCandidate& a, const LayerCandidate& b) const {
    return nearer(b.distance, b.id, a.distance, a.id);
  }
};
struct NearerFirst {
  bool operator()(const LayerCandidate& a, const LayerCandidate& b) const {
    return nearer(a.distance, a.id, b.distance, b.id);
  }
};

// Whether a distance beats the farthest kept result: strictly smaller, and any number beats
// a NaN, so a NaN result never blocks the list.
inline bool beats(float d, float farthest) {
  return d < farthest || (std::isnan(farthest) && !std::isnan(d));
}

inline void prefetch_vector(const DenseEntry* e) {
  if (e != nullptr && e->f32 != nullptr) {
    __builtin_prefetch(e->f32);
    __builtin_prefetch(reinterpret_cast<const char*>(e->f32) + 64);
  }
}

}  // namespace

std::vector<LayerCandidate> HnswIndex::search_layer(const QuantizedVector& query,
                                                    std::span<const LayerCandidate> entries,
                                                    std::uint64_t ef, std::uint64_t layer,
                                                    const TablesView& tables,
                                                    SupersededNodes superseded) const {
  std::vector<LayerCandidate> output;
  const bool skip_superseded = superseded == SupersededNodes::kWaypointsOnly;
  if (ef == 0) return output;
  ScratchBuffers::Borrow scratch;
  auto& visited = scratch->visited;
  auto& candidates = scratch->candidates;
  auto& results = scratch->results;

  const bool shortcut = cosine_shortcut();
  const float* query_f32 = hnsw_kernels::f32_data(query);
  const std::size_t n = query.size();
  const LevelKernels::Fn dot = hnsw_kernels::dot_kernel();
  auto distance_to = [&](const DenseEntry& e) -> float {
    if (shortcut) {
      // 1 - dot; two 32-bit vectors go straight to the kernel with the cached payloads.
      if (query_f32 != nullptr && e.f32 != nullptr) {
        // Every stored vector has the index dimension, as the query has.
        return 1.0f - dot(query_f32, e.f32, n);
      }
      return 1.0f - dot_product_quantized(query, *e.vector);
    }
    return calculate_distance_pq(query, *e.vector);
  };

  for (const LayerCandidate& entry : entries) {
    const HnswNode* node = tables.node(entry.dense);
    // An entry given twice is taken once, so no id comes back twice.
    if (node == nullptr || visited.test_and_set(entry.dense)) continue;
    candidates.push_back(entry);
    std::push_heap(candidates.begin(), candidates.end(), FartherFirst{});
    if (!skip_superseded || !node->superseded()) {
      results.push_back(entry);
      std::push_heap(results.begin(), results.end(), NearerFirst{});
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), NearerFirst{});
        results.pop_back();
      }
    }
  }

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), FartherFirst{});
    const LayerCandidate c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && c.distance > results.front().distance) break;
    const HnswNode* node = tables.node(c.dense);
    if (node == nullptr || node->level < layer) continue;

    const VersionedNeighbors& list = node->layer(layer);
    std::shared_lock list_lock(list.lock);
    const std::uint32_t* ids = list.neighbors.data();
    const std::size_t count = list.neighbors.size();
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 4); ++i) {
      prefetch_vector(tables.entry(ids[i]));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 4 < count) prefetch_vector(tables.entry(ids[i + 4]));
      const std::uint32_t u = ids[i];
      if (visited.test_and_set(u)) continue;
      const DenseEntry* e = tables.entry(u);
      if (e == nullptr || e->node == nullptr || e->vector == nullptr) continue;
      const float d = distance_to(*e);
      const bool full = results.size() >= ef;
      if (full && !beats(d, results.front().distance)) continue;
      const HnswNode& neighbor = *e->node;
      const LayerCandidate found{neighbor.id, d, u};
      candidates.push_back(found);
      std::push_heap(candidates.begin(), candidates.end(), FartherFirst{});
      // A superseded node guides the search but is not a result.
      if (skip_superseded && neighbor.superseded()) continue;
      if (full) {
        std::pop_heap(results.begin(), results.end(), NearerFirst{});
        results.pop_back();
      }
      results.push_back(found);
      std::push_heap(results.begin(), results.end(), NearerFirst{});
    }
  }

  output.assign(results.begin(), results.end());
  std::sort(output.begin(), output.end(), [](const LayerCandidate& a, const LayerCandidate& b) {
    return nearer(a.distance, a.id, b.distance, b.id);
  });
  return output;
}

std::vector<LayerCandidate> HnswIndex::resolve_entries(
    std::span<const SearchCandidate> entries) const {
  std::vector<LayerCandidate> resolved;
  resolved.reserve(entries.size());
  for (const SearchCandidate& e : entries) {
    std::shared_ptr<HnswNode> node = nodes_.find(e.id);
    if (node != nullptr) resolved.push_back(LayerCandidate{e.id, e.distance, node->dense_id});
  }
  return resolved;
}

namespace {
std::vector<SearchCandidate> to_pairs(const std::vector<LayerCandidate>& found) {
  std::vector<SearchCandidate> out;
  out.reserve(found.size());
  for (const LayerCandidate& c : found) out.push_back(SearchCandidate{c.id, c.distance});
  return out;
}
}  // namespace

std::vector<SearchCandidate> HnswIndex::search_layer_ref(const QuantizedVector& query,
                                                         std::span<const SearchCandidate> entries,
                                                         std::uint64_t ef, std::uint64_t layer,
                                                         const TablesView& tables) const {
  return to_pairs(search_layer(query, resolve_entries(entries), ef, layer, tables,
                               SupersededNodes::kWaypointsOnly));
}

std::vector<SearchCandidate> HnswIndex::search_layer_concurrent(
    const QuantizedVector& query, std::span<const SearchCandidate> entries, std::uint64_t ef,
    std::uint64_t layer) const {
  const std::vector<LayerCandidate> resolved = resolve_entries(entries);
  TablesView tables(*this);
  return to_pairs(search_layer(query, resolved, ef, layer, tables, SupersededNodes::kIncluded));
}

}  // namespace brivak::index
