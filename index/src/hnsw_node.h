#pragma once
// Records of the HNSW graph: ids, the candidate pair and its order, per-layer neighbour
// lists, the node, and the packed entry-point word.
//
// Thread safety: an `HnswNode` is shared by handle between the index's tables. Everything
// but its neighbour lists and the `superseded` flag is fixed at creation; each list is read
// and written under its own `ListLock`.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "index/src/hnsw_distance.h"
#include "index/src/hnsw_locks.h"

namespace brivak::index {

// The caller's 128-bit id of a vector.
using NodeId = unsigned __int128;
// All-ones: the id of no node in the dense-id tables.
inline constexpr NodeId kNoNodeId = ~NodeId{0};
// Dense ids are 32-bit; this value stands for "no node" (no entry point).
inline constexpr std::uint32_t kNoDenseId = 0xFFFFFFFFu;
// A node never reaches above this layer.
inline constexpr std::uint64_t kMaxLevel = 16;

// The (id, distance) pair that layer searches and neighbour selection pass around.
struct SearchCandidate {
  NodeId id = 0;
  float distance = 0.0f;
  friend bool operator==(const SearchCandidate&, const SearchCandidate&) = default;
};

// The nearer-than order: smaller distance first; a distance that is not a number is farther
// than every number; equal distances (and two NaNs) put the greater id first. A strict weak
// order, so sorts and heaps stay well-defined whatever the distances are.
inline bool nearer(float da, NodeId ia, float db, NodeId ib) {
  const bool nan_a = std::isnan(da);
  const bool nan_b = std::isnan(db);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && da != db) return da < db;
  return ia > ib;
}
inline bool nearer(const SearchCandidate& a, const SearchCandidate& b) {
  return nearer(a.distance, a.id, b.distance, b.id);
}

// Ascending distance with NaN last; equal distances are equivalent (for stable sorts).
inline bool distance_less(float a, float b) {
  const bool nan_a = std::isnan(a);
  const bool nan_b = std::isnan(b);
  if (nan_a || nan_b) return !nan_a && nan_b;
  return a < b;
}

using NeighborList = boost::container::small_vector<std::uint32_t, 64>;

// One neighbour list: dense ids, at most 64 inline before moving to the heap. `version` grows
// by 1 with every change of `neighbors`. Both are guarded by `lock`. The single-edge
// operations never add a dense id the list already holds.
struct VersionedNeighbors {
  mutable ListLock lock;
  std::uint64_t version = 0;
  NeighborList neighbors;

  bool contains(std::uint32_t dense) const {
    for (std::uint32_t d : neighbors) {
      if (d == dense) return true;
    }
    return false;
  }
};

class HnswNode {
 public:
  HnswNode(NodeId id, std::uint64_t level, std::uint32_t dense_id, std::uint32_t vector_slot,
           QuantizedVector vector);
  HnswNode(const HnswNode&) = delete;
  HnswNode& operator=(const HnswNode&) = delete;

  const NodeId id;
  const std::uint64_t level;  // top layer, 0 to kMaxLevel
  const std::uint32_t dense_id;
  const std::uint32_t vector_slot;  // position of the node's vector in the vector table

  // Set once a later insert of the same id replaced this node in the id map. A superseded
  // node stays in the graph as a waypoint but is never returned by a search.
  bool superseded() const { return superseded_.load(std::memory_order_acquire); }
  void mark_superseded() { superseded_.store(true, std::memory_order_release); }

  // The layer-0 neighbour whose link to this node, and this node's link to it, are never
  // removed by edge replacement: set by connectivity repair once the node has such a mutual
  // link, so the node stays reachable however later inserts prune the lists. kNoDenseId
  // until then.
  std::uint32_t anchor() const { return anchor_.load(std::memory_order_acquire); }
  void set_anchor(std::uint32_t dense) { anchor_.store(dense, std::memory_order_release); }

  // The neighbour list of layer `layer`; precondition: layer <= level.
  VersionedNeighbors& layer(std::uint64_t l) { return l == 0 ? layer0_ : upper_[l - 1]; }
  const VersionedNeighbors& layer(std::uint64_t l) const {
    return l == 0 ? layer0_ : upper_[l - 1];
  }
  std::uint64_t layer_count() const { return level + 1; }

  // The node's own copy of its vector; empty for nodes whose vector lives only in the
  // vector table (all nodes the index creates), which is where the stored vector is read.
  const QuantizedVector& vector() const { return vector_; }

 private:
  std::atomic<bool> superseded_{false};
  std::atomic<std::uint32_t> anchor_{0xFFFFFFFFu};
  VersionedNeighbors layer0_;
  std::unique_ptr<VersionedNeighbors[]> upper_;
  QuantizedVector vector_;
};

// The packed entry-point word: bit 63 present, bits 56..62 top level, bits 0..31 dense id.
inline constexpr std::uint64_t kEntryPresent = std::uint64_t{1} << 63;

inline constexpr std::uint64_t pack_entry_point(std::uint64_t level, std::uint32_t dense) {
  return kEntryPresent | (level << 56) | dense;
}

struct EntryPoint {
  bool present = false;
  std::uint64_t level = 0;
  std::uint32_t dense = 0;
};

inline constexpr EntryPoint unpack_entry_point(std::uint64_t word) {
  const bool present = (word & kEntryPresent) != 0;
  return EntryPoint{present, present ? (word >> 56) & 0x7f : 0,
                    static_cast<std::uint32_t>(word)};
}

}  // namespace brivak::index
