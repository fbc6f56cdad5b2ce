// Single insert and the linking of a published node into the graph.

#include <cstdio>

#include <fmt/format.h>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_metrics.h"
#include "index/src/hnsw_product_quantization.h"

namespace brivak::index {

Status<HnswError> HnswIndex::insert(NodeId id, std::vector<float> vector) {
  std::lock_guard insert_guard(insert_lock_);
  hnsw_metrics::ScopedTimer timer(hnsw_metrics::insert_duration());
  hnsw_metrics::insert_total().inc();
  if (vector.size() != dimension_) {
    hnsw_metrics::errors_total().inc();
    return make_err(HnswError{HnswErrorKind::kVectorDimensionMismatch, dimension_, vector.size()});
  }
  if (!dense_ids_available(1)) {
    hnsw_metrics::errors_total().inc();
    return make_err(HnswError{HnswErrorKind::kDenseIdsExhausted, next_dense_id(), 1});
  }

  const std::uint64_t level = level_for(id);
  QuantizedVector q = quantize(std::move(vector));
  const auto dense = static_cast<std::uint32_t>(next_dense_id_.fetch_add(1));
  record_dense_id(dense, id);

  // The slot is written before the node is published, and no reader looks at it before.
  {
    std::unique_lock lock(vectors_mu_);
    vectors_.reserve(std::uint64_t{dense} + 1);
  }
  vectors_.store(dense, q);
  auto node = std::make_shared<HnswNode>(id, level, dense);

  const EntryPoint old_entry = entry_point();

  if (std::shared_ptr<HnswNode> replaced = nodes_.insert(node)) supersede(*replaced);
  store_internal_node(dense, node);
  raise_entry_point(*node);

  // Compared by dense id: a re-inserted id whose old node is the entry point still links the
  // new node through the old one.
  if (old_entry.present && old_entry.dense != dense) {
    TablesView tables(*this);
    if (const HnswNode* entry = tables.node(old_entry.dense)) {
      connect_node(*node, tables.stored_vector(*node), *entry, old_entry.level,
                   config_.ef_construction, tables);
    }
  }
  if (config_.use_pq) maybe_train_codebook();
  return ok_status<HnswError>();
}

void HnswIndex::raise_entry_point(const HnswNode& node) {
  std::uint64_t current = entry_point_.load(std::memory_order_acquire);
  for (;;) {
    const EntryPoint ep = unpack_entry_point(current);
    if (current != 0 && node.level <= ep.level) return;
    if (entry_point_.compare_exchange_weak(current, pack_entry_point(node.level, node.dense_id),
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      entry_point_dense_.store(node.dense_id, std::memory_order_release);
      return;
    }
  }
}

namespace {

// Starts loading what linking a new node to the published node `dense` reads first: the
// node (with its inline layer-0 list), its stored vector and its kept layer-0 distances.
// Reads only the node's entry, which the caller fetched ahead.
void prefetch_for_linking(const TablesView& tables, std::uint32_t dense, std::uint64_t layer,
                          const RunDistances* run_distances) {
  const DenseEntry* e = tables.entry(dense);
  if (e == nullptr || e->node == nullptr) return;
  if (layer == 0 && run_distances != nullptr) run_distances->prefetch(dense);
  prefetch_lines(e->node.get(), layer == 0 ? (sizeof(HnswNode) + 63) / 64 : 1);
  const VectorTable& vectors = tables.vectors();
  if (dense >= vectors.capacity()) return;
  prefetch_vector(vectors.slot(dense), vectors.vector_bytes(), 8);
}

}  // namespace

void HnswIndex::connect_node(HnswNode& node, const QuantizedVector& v, const HnswNode& entry,
                             std::uint64_t entry_level, std::uint64_t ef,
                             const TablesView& tables, std::uint64_t layer1_beam) {
  std::vector<LayerCandidate> w{
      LayerCandidate{entry.id, calculate_distance(v, tables.stored_vector(entry)), entry.dense_id}};
  // The searches below measure from `v` alone; the neighbours' edge replacements look up
  // the new node's distances to their entries there.
  DistanceMemo& memo = DistanceMemo::local();
  const DistanceMemo::Scope memo_scope(memo, node.dense_id);
  auto search = [&](std::uint64_t breadth, std::uint64_t layer) {
    memo.set_recording(true);
    std::vector<LayerCandidate> r = search_layer(v, w, breadth, layer, tables, SupersededNodes::kIncluded);
    memo.set_recording(false);
    return r;
  };

  // Descent through the layers above the node's own: greedy, except that layer 1 may keep a
  // beam. A node whose greedy descent ends in a neighbouring cluster searches layer 0 only
  // there; with a narrow layer-0 breadth it then links only to that cluster, its own cluster
  // never links to it, and no search for it finds it. Several layer-1 candidates give the
  // layer-0 search as many starting points, as a query's search has.
  for (std::uint64_t layer = entry_level; layer > node.level; --layer) {
    std::vector<LayerCandidate> r = search(layer == 1 ? layer1_beam : 1, layer);
    if (!r.empty()) w = std::move(r);
  }

  // Other nodes reach this one on a layer only through their links back to it. Those are
  // added once its own list on every layer is set: a search that reaches it on an upper layer
  // (another node's linking, on another thread, or a query) and descends from it then finds
  // its lower lists already chosen. Linked back layer by layer instead, it was reachable on
  // upper layers while its layer-0 list was still empty, and a node whose descent ended there
  // searched layer 0 from it alone: it got a list of one or two entries, as few links back,
  // and searches missed it.
  boost::container::small_vector<DenseIdList, 2> chosen_lists(node.level + 1);
  std::vector<LayerCandidate> layer0_result;
  for (std::uint64_t layer = node.level + 1; layer-- > 0;) {
    std::vector<LayerCandidate> r = search(ef, layer);
    // Nodes of the same batch may already link here; a node never becomes its own neighbour.
    std::erase_if(r, [&](const LayerCandidate& c) { return c.dense == node.dense_id; });
    const std::uint64_t m =
        layer == 0 ? config_.max_connections_layer0 : config_.max_connections;
    std::size_t chosen = m + 1;  // stays past m when no heuristic ran
    std::uint32_t pruned_by[64];  // the fill's dominators, when m is at most 64
    auto& selected = chosen_lists[layer];
    selected = select_neighbors(r, m, tables, &chosen, m <= 64 ? pruned_by : nullptr);
    {
      VersionedNeighbors& own = node.layer(layer);
      std::unique_lock lock(own.lock);
      replace_neighbors(own, node, std::span<const std::uint32_t>(selected.data(), selected.size()), layer, tables);
      note_selection_order(own, node, r, selected.size(), chosen, m, layer,
                           m <= 64 ? pruned_by : nullptr);
    }
    // The layer-0 result is the last one: it is kept for the repair instead of copied.
    if (layer == 0) {
      layer0_result = std::move(r);
    } else if (!r.empty()) {
      w = std::move(r);
    }
  }
  for (std::uint64_t layer = node.level + 1; layer-- > 0;) {
    const auto& selected = chosen_lists[layer];
    const std::uint64_t m =
        layer == 0 ? config_.max_connections_layer0 : config_.max_connections;
    bool linked_back = false;
    // Each neighbour's node, list and stored vector load while the one before is linked:
    // they are random nodes, mostly not in cache, and a full list measures its owner's
    // vector against every neighbour.
    for (std::uint32_t s : selected) {
      if (const DenseEntry* e = tables.entry(s)) prefetch_line(e);
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (i + 1 < selected.size()) {
        prefetch_for_linking(tables, selected[i + 1], layer, run_distances_);
      }
      if (HnswNode* neighbor = tables.node(selected[i])) {
        linked_back |= add_connection(*neighbor, node.dense_id, v, layer, m, tables);
      }
    }
    if (layer == 0 && !selected.empty() && !linked_back) {
      if (HnswNode* nearest = tables.node(selected.front())) {
        force_reverse_edge(node.dense_id, *nearest, v, true, tables);
      }
    }
  }
  ensure_minimum_degree(node, layer0_result, tables);
}

void HnswIndex::maybe_train_codebook() {
  {
    std::shared_lock lock(pq_mu_);
    if (pq_codebook_ != nullptr) return;
  }
  if (node_count() < config_.pq_training_threshold) return;
  std::vector<std::vector<float>> training;
  if (vectors_.precision() == VectorPrecision::kF32) {
    // Every dense id below the counter has its vector stored: inserts store before they
    // return, and this runs inside one.
    std::shared_lock lock(vectors_mu_);
    const std::uint64_t stored = std::min(next_dense_id(), vectors_.capacity());
    for (std::uint64_t d = 0; d < stored && training.size() < config_.pq_training_threshold; ++d) {
      const float* f = vectors_.f32(static_cast<std::uint32_t>(d));
      training.emplace_back(f, f + dimension_);
    }
  }
  auto trained =
      ProductQuantizationCodebook::train(training, config_.pq_segments, config_.pq_bits);
  if (trained.is_err()) return;  // tried again by the next insert
  {
    std::unique_lock lock(pq_mu_);
    pq_codebook_ =
        std::make_shared<const ProductQuantizationCodebook>(std::move(trained).value());
  }
  pq_trained_.store(true, std::memory_order_release);
  std::fputs(fmt::format("PQ codebook trained: {} segments, {} bits, {} training vectors\n",
                         config_.pq_segments, config_.pq_bits, training.size())
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

}  // namespace brivak::index
