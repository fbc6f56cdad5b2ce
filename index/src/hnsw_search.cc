// k-nearest-neighbour search: an exact parallel scan for small 32-bit indexes, the graph
// otherwise.

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_metrics.h"

namespace brivak::index {
namespace {

// Pieces of the exact scan hold at least this many positions.
constexpr std::size_t kExactScanPiece = 4096;

std::uint64_t saturating_double(std::uint64_t k) {
  return k > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                           : 2 * k;
}

}  // namespace

std::uint64_t HnswIndex::exact_search_limit(std::uint64_t dimension) {
  if (dimension <= 128) return 10000;
  if (dimension <= 384) return 4000;
  return 1000;
}

HnswResult<std::vector<SearchCandidate>> HnswIndex::search(std::span<const float> query,
                                                           std::uint64_t k) {
  hnsw_metrics::ScopedTimer timer(hnsw_metrics::search_duration());
  hnsw_metrics::search_total().inc();
  if (query.size() != dimension_) {
    hnsw_metrics::errors_total().inc();
    return make_err(HnswError{HnswErrorKind::kQueryDimensionMismatch, dimension_, query.size()});
  }
  const std::uint64_t n = node_count();
  const std::uint8_t precision = storage_precision();
  if (n >= 1 && n <= exact_search_limit(dimension_) && precision != 1 && precision != 2) {
    return exact_search(query, k);
  }
  return graph_search(query, k);
}

HnswResult<std::vector<SearchCandidate>> HnswIndex::exact_search(std::span<const float> query,
                                                                 std::uint64_t k) const {
  std::vector<float> prepared(query.begin(), query.end());
  bool cosine_normalized = false;
  if (config_.metric == 0 && config_.normalize_cosine) {
    cosine_normalized = true;
    const float s = hnsw_kernels::dot(prepared.data(), prepared.data(), prepared.size());
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (float& x : prepared) x = x / norm;
    }
  }
  const bool euclidean = !cosine_normalized && config_.metric == 1;

  // Every published, current node is scored once. Superseded nodes are left out, so an id
  // inserted twice is answered with its newest vector only.
  std::vector<SearchCandidate> scored;
  {
    TablesView tables(*this);
    const DenseNodeTable& entries = tables.dense_nodes();
    const std::size_t len = entries.size();
    const std::size_t pieces = std::max<std::size_t>(1, len / kExactScanPiece);
    // Until a node is superseded, no node needs to be loaded to be scored.
    const bool check_superseded = any_superseded();
    std::vector<std::vector<SearchCandidate>> found(pieces);
    // Each piece keeps only its k best (a heap with the farthest on top): the k best of the
    // whole scan are among them, and no buffer grows with the index.
    auto farther = [](const SearchCandidate& a, const SearchCandidate& b) {
      return distance_less(a.distance, b.distance);
    };
    auto scan = [&](std::size_t piece) {
      const std::size_t begin = piece * len / pieces;
      const std::size_t end = (piece + 1) * len / pieces;
      std::vector<SearchCandidate>& out = found[piece];
      if (k == 0) return;
      out.reserve(std::min<std::uint64_t>(k, end - begin));
      for (std::size_t d = begin; d < end; ++d) {
        const DenseEntry& e = entries[d];
        // Exact search serves 32-bit indexes only, so every stored vector has floats; the
        // empty vectors of a dimension-0 index are scored too (all at the same distance),
        // without touching their absent storage.
        const std::size_t m = prepared.size();  // every stored vector has the dimension
        if (e.node == nullptr || (check_superseded && e.node->superseded())) continue;
        const float* f = m == 0 ? nullptr : tables.f32(static_cast<std::uint32_t>(d));
        if (m != 0 && f == nullptr) continue;
        const float dist = m == 0      ? (euclidean ? 0.0f : 1.0f)
                           : euclidean ? hnsw_kernels::l2_squared(prepared.data(), f, m)
                                       : 1.0f - hnsw_kernels::dot(prepared.data(), f, m);
        if (out.size() < k) {
          out.push_back(SearchCandidate{e.id, dist});
          std::push_heap(out.begin(), out.end(), farther);
        } else if (distance_less(dist, out.front().distance)) {
          std::pop_heap(out.begin(), out.end(), farther);
          out.back() = SearchCandidate{e.id, dist};
          std::push_heap(out.begin(), out.end(), farther);
        }
      }
    };
    if (pieces == 1) {
      scan(0);
    } else {
      // The caller may hold other locks or run inside a pool task: isolation keeps this
      // thread from picking up unrelated tasks while it waits for the pieces.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, pieces, scan);
      });
    }
    if (pieces == 1) {
      scored = std::move(found[0]);
    } else {
      std::size_t total = 0;
      for (const auto& f : found) total += f.size();
      scored.reserve(total);
      for (const auto& f : found) scored.insert(scored.end(), f.begin(), f.end());
    }
  }

  auto by_distance = [](const SearchCandidate& a, const SearchCandidate& b) {
    return distance_less(a.distance, b.distance);
  };
  if (k < scored.size()) {
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                     scored.end(), by_distance);
    scored.resize(k);
  }
  std::sort(scored.begin(), scored.end(), by_distance);
  hnsw_metrics::search_results_returned().observe(static_cast<double>(scored.size()));
  return scored;
}

HnswResult<std::vector<SearchCandidate>> HnswIndex::graph_search(std::span<const float> query,
                                                                 std::uint64_t k) const {
  const std::uint64_t word = entry_point_.load(std::memory_order_acquire);
  const EntryPoint ep = unpack_entry_point(word);
  if (!ep.present) return std::vector<SearchCandidate>{};
  const std::optional<NodeId> entry_id = dense_to_node_id(ep.dense);
  if (!entry_id.has_value()) return std::vector<SearchCandidate>{};

  TablesView tables(*this);
  // The dense id and the level come from one word, so they always describe the same node.
  const HnswNode* entry = tables.node(ep.dense);
  if (entry == nullptr) {
    if (std::shared_ptr<HnswNode> by_id = nodes_.find(*entry_id)) entry = tables.node(by_id->dense_id);
  }
  if (entry == nullptr) return make_err(HnswError{HnswErrorKind::kEntryPointNotFound});

  const QuantizedVector q = quantize(std::vector<float>(query.begin(), query.end()));
  const QuantizedVector ev = tables.stored_vector(*entry);
  const float d0 = (config_.metric == 0 && config_.normalize_cosine)
                       ? calculate_distance_normalized(0, q, ev)
                       : calculate_distance(q, ev);
  std::vector<LayerCandidate> w{LayerCandidate{entry->id, d0, entry->dense_id}};

  // A layer that yields only superseded nodes keeps the previous entries.
  for (std::uint64_t layer = ep.level; layer >= 2; --layer) {
    std::vector<LayerCandidate> r = search_layer(q, w, 1, layer, tables, SupersededNodes::kWaypointsOnly);
    if (!r.empty()) w = std::move(r);
  }
  if (ep.level >= 1) {
    std::vector<LayerCandidate> r =
        search_layer(q, w, std::min<std::uint64_t>(5, std::max(ef_search_, k)), 1, tables,
                     SupersededNodes::kWaypointsOnly);
    if (!r.empty()) w = std::move(r);
  }
  const std::uint64_t ef0 =
      std::max(k, std::min(ef_search_, std::max<std::uint64_t>(64, saturating_double(k))));
  const std::vector<LayerCandidate> found = search_layer(q, w, ef0, 0, tables, SupersededNodes::kWaypointsOnly);

  std::vector<SearchCandidate> out;
  const std::size_t keep = std::min<std::uint64_t>(k, found.size());
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(SearchCandidate{found[i].id, found[i].distance});
  hnsw_metrics::search_results_returned().observe(static_cast<double>(out.size()));
  return out;
}

}  // namespace brivak::index
