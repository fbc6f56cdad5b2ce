// Connectivity repair: the last step of linking a node, which makes sure a layer-0 search can
// reach it.
//
// The repair leaves the node with an anchor: a layer-0 neighbour that links back to it. The
// anchor is recorded before the two edges are checked, so an edge replacement that runs at
// the same time either sees the anchor (and keeps the edge) or finishes first (and the check
// below puts the edge back); later replacements never remove them.

#include "index/src/hnsw_index.h"

namespace brivak::index {
namespace {

bool holds(const VersionedNeighbors& list, std::uint32_t dense) {
  std::shared_lock lock(list.lock);
  return list.contains(dense);
}

}  // namespace

void HnswIndex::ensure_minimum_degree(HnswNode& node, std::span<const LayerCandidate> candidates,
                                      const TablesView& tables) {
  const QuantizedVector v = tables.stored_vector(node);
  VersionedNeighbors& own = node.layer(0);

  DenseIdList neighbors;
  {
    std::shared_lock lock(own.lock);
    for (std::uint32_t u : own.neighbors) {
      if (tables.node(u) != nullptr && u != node.dense_id) neighbors.push_back(u);
    }
  }

  std::uint32_t target = kNoDenseId;
  if (!neighbors.empty()) {
    for (std::uint32_t u : neighbors) {
      node.set_anchor(u);
      if (holds(tables.node(u)->layer(0), node.dense_id) && holds(own, u)) return;
    }
    target = neighbors.front();
  } else {
    // No neighbours: the nearest other candidate, else the entry point.
    const LayerCandidate* best = nullptr;
    for (const LayerCandidate& c : candidates) {
      if (c.dense == node.dense_id || tables.node(c.dense) == nullptr) continue;
      if (best == nullptr || distance_less(c.distance, best->distance)) best = &c;
    }
    if (best != nullptr) {
      target = best->dense;
    } else {
      const EntryPoint ep = entry_point();
      if (nodes_.size() >= 2 && ep.present && ep.dense != node.dense_id &&
          tables.node(ep.dense) != nullptr) {
        target = ep.dense;
      }
    }
    if (target == kNoDenseId) {
      node.set_anchor(kNoDenseId);
      return;
    }
  }

  node.set_anchor(target);
  {
    std::unique_lock lock(own.lock);
    if (!own.contains(target)) {
      own.neighbors.push_back(target);
      ++own.version;
    }
  }
  force_reverse_edge(node.dense_id, *tables.node(target), v, true, tables);
}

void HnswIndex::ensure_minimum_degree_layer0(NodeId id,
                                             std::span<const SearchCandidate> candidates,
                                             const TablesView& tables) {
  std::shared_ptr<HnswNode> node = nodes_.find(id);
  if (node == nullptr) return;
  std::vector<LayerCandidate> resolved;
  resolved.reserve(candidates.size());
  for (const SearchCandidate& c : candidates) {
    if (c.id == id) continue;
    std::shared_ptr<HnswNode> n = nodes_.find(c.id);
    if (n != nullptr) resolved.push_back(LayerCandidate{c.id, c.distance, n->dense_id});
  }
  ensure_minimum_degree(*node, resolved, tables);
}

}  // namespace brivak::index
