#pragma once
// The index's map from id to node: a sharded hash map with one reader-writer lock per shard,
// plus a count of the ids it holds. Ids are hashed with a fast keyless mix of their two
// 64-bit halves.
// Thread safety: every member may be called from any thread; each call holds one shard lock
// for its own duration only, and the node handles it returns stay valid after it returns.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/src/keyed_hash.h"
#include "core/src/sharded_map.h"
#include "index/src/hnsw_node.h"

namespace brivak::index {

struct NodeIdHash {
  // noexcept, so the map stores no hash code beside each entry (16 bytes less per node).
  std::size_t operator()(NodeId id) const noexcept {
    const auto lo = static_cast<std::uint64_t>(id);
    const auto hi = static_cast<std::uint64_t>(id >> 64);
    return static_cast<std::size_t>(internal::mix64(lo ^ internal::mix64(hi)));
  }
};

class HnswNodeMap {
 public:
  // The node stored under `id`, or null.
  std::shared_ptr<HnswNode> find(NodeId id) const {
    return map_.with_read(id, [](const std::shared_ptr<HnswNode>* n) {
      return n == nullptr ? nullptr : *n;
    });
  }
  // The dense id of the node stored under `id`, or kNoDenseId; takes no node handle, so no
  // reference count is written.
  std::uint32_t dense_id_of(NodeId id) const {
    return map_.with_read(id, [](const std::shared_ptr<HnswNode>* n) {
      return n == nullptr ? kNoDenseId : (*n)->dense_id;
    });
  }
  // Stores `node` under its id; returns the node it replaced, or null.
  std::shared_ptr<HnswNode> insert(std::shared_ptr<HnswNode> node) {
    const NodeId id = node->id;
    std::optional<std::shared_ptr<HnswNode>> replaced = map_.insert_or_assign(id, std::move(node));
    if (!replaced.has_value()) {
      size_.fetch_add(1, std::memory_order_acq_rel);
      return nullptr;
    }
    return std::move(*replaced);
  }
  // Number of ids held: a counter kept beside the map, so reading it costs one load instead
  // of a pass over every shard.
  std::uint64_t size() const { return size_.load(std::memory_order_acquire); }
  // Calls fn(const HnswNode&) for every node, shard by shard under each shard's read lock;
  // `fn` must not call back into this map.
  template <typename F>
  void for_each(F&& fn) const {
    map_.for_each([&](const NodeId&, const std::shared_ptr<HnswNode>& n) { fn(*n); });
  }
  // Removes and releases every entry, shard by shard under each shard's write lock.
  void clear() {
    map_.clear();
    size_.store(0, std::memory_order_release);
  }

 private:
  ShardedMap<NodeId, std::shared_ptr<HnswNode>, NodeIdHash> map_;
  std::atomic<std::uint64_t> size_{0};
};

}  // namespace brivak::index
