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

  // The deque keeps the stored vector at one address, and only inserts (which this thread
  // excludes) append to it, so the reference stays valid without the lock.
  const QuantizedVector* stored = nullptr;
  std::uint32_t slot = 0;
  {
    std::unique_lock lock(vectors_mu_);
    slot = static_cast<std::uint32_t>(vectors_.size());
    vectors_.push_back(std::move(q));
    stored = &vectors_.back();
  }
  auto node = std::make_shared<HnswNode>(id, level, dense, slot, QuantizedVector());

  const EntryPoint old_entry = entry_point();

  if (std::shared_ptr<HnswNode> replaced = nodes_.insert(node)) supersede(*replaced);
  store_internal_node(dense, node);
  raise_entry_point(*node);

  // Compared by dense id: a re-inserted id whose old node is the entry point still links the
  // new node through the old one.
  if (old_entry.present && old_entry.dense != dense) {
    TablesView tables(*this);
    if (const HnswNode* entry = tables.node(old_entry.dense)) {
      connect_node(*node, *stored, *entry, old_entry.level, config_.ef_construction, tables);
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

// Starts loading what linking a new node to the published entry `e` reads first: the
// node (with its inline layer-0 list) and its stored vector. Reads only the entry, which
// the caller fetched ahead.
void prefetch_for_linking(const DenseEntry* e, std::uint64_t layer) {
  if (e == nullptr || e->node == nullptr) return;
  const char* node = reinterpret_cast<const char*>(e->node.get());
  const int node_lines = layer == 0 ? static_cast<int>((sizeof(HnswNode) + 63) / 64) : 1;
  for (int l = 0; l < node_lines; ++l) __builtin_prefetch(node + 64 * l);
  // The vector's record may straddle two lines.
  __builtin_prefetch(e->vector);
  __builtin_prefetch(reinterpret_cast<const char*>(e->vector) + sizeof(QuantizedVector) - 1);
  if (e->f32 != nullptr) {
    const char* p = reinterpret_cast<const char*>(e->f32);
    for (int l = 0; l < 8; ++l) __builtin_prefetch(p + 64 * l);
  }
}

}  // namespace

void HnswIndex::connect_node(HnswNode& node, const QuantizedVector& v, const HnswNode& entry,
                             std::uint64_t entry_level, std::uint64_t ef,
                             const TablesView& tables) {
  std::vector<LayerCandidate> w{
      LayerCandidate{entry.id, calculate_distance(v, tables.stored_vector(entry)), entry.dense_id}};

  // Greedy descent through the layers above the node's own.
  for (std::uint64_t layer = entry_level; layer > node.level; --layer) {
    std::vector<LayerCandidate> r = search_layer(v, w, 1, layer, tables, SupersededNodes::kIncluded);
    if (!r.empty()) w = std::move(r);
  }

  std::vector<LayerCandidate> layer0_result;
  for (std::uint64_t layer = node.level + 1; layer-- > 0;) {
    std::vector<LayerCandidate> r = search_layer(v, w, ef, layer, tables, SupersededNodes::kIncluded);
    // Nodes of the same batch may already link here; a node never becomes its own neighbour.
    std::erase_if(r, [&](const LayerCandidate& c) { return c.dense == node.dense_id; });
    const std::uint64_t m =
        layer == 0 ? config_.max_connections_layer0 : config_.max_connections;
    const auto selected = select_neighbors(r, m, tables);
    {
      VersionedNeighbors& own = node.layer(layer);
      std::unique_lock lock(own.lock);
      replace_neighbors(own, node, std::span<const std::uint32_t>(selected.data(), selected.size()), layer, tables);
    }
    bool linked_back = false;
    // Each neighbour's node, list and stored vector load while the one before is linked:
    // they are random nodes, mostly not in cache, and a full list measures its owner's
    // vector against every neighbour.
    for (std::uint32_t s : selected) {
      if (const DenseEntry* e = tables.entry(s)) __builtin_prefetch(e);
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (i + 1 < selected.size()) prefetch_for_linking(tables.entry(selected[i + 1]), layer);
      if (HnswNode* neighbor = tables.node(selected[i])) {
        linked_back |= add_connection(*neighbor, node.dense_id, v, layer, m, tables);
      }
    }
    if (layer == 0 && !selected.empty() && !linked_back) {
      if (HnswNode* nearest = tables.node(selected.front())) {
        force_reverse_edge(node.dense_id, *nearest, v, true, tables);
      }
    }
    // The layer-0 result is the last one: it is kept for the repair instead of copied.
    if (layer == 0) {
      layer0_result = std::move(r);
    } else if (!r.empty()) {
      w = std::move(r);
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
  {
    std::shared_lock lock(vectors_mu_);
    for (const QuantizedVector& v : vectors_) {
      if (training.size() >= config_.pq_training_threshold) break;
      if (const float* f = hnsw_kernels::f32_data(v)) training.emplace_back(f, f + v.size());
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
