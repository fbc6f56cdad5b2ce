#pragma once
// HnswIndex: an in-memory hierarchical navigable small-world graph over vectors of one fixed
// dimension, keyed by caller-chosen 128-bit ids.
//
// Inserts (single and batch) run one at a time under `insert_lock_`; searches and metadata
// operations run beside them and beside each other. State and guards:
//   - `nodes_` (id -> node): one lock per shard;
//   - the dense-id tables `dense_to_id_`, `vectors_`, `dense_nodes_`, `metadata_`: one
//     `TableLock` each. Only inserts write the first three, and inserts never overlap;
//   - each node's neighbour list on each layer: its own `ListLock`;
//   - `entry_point_`, `entry_point_dense_`, `next_dense_id_`, `pq_trained_`: atomics; the
//     entry point only changes by compare-and-swap and only ever rises.
// Lock order: `vectors_` before `dense_nodes_`; table read locks may be taken while one list
// lock is held; no thread holds two list locks. A thread that holds table read locks passes
// its `TablesView` down instead of locking again (writers are preferred, so a second read
// lock on one thread would deadlock behind a waiting writer).
// Thread safety: every public member may be called from any thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/src/hnsw_distance.h"
#include "index/src/hnsw_error.h"
#include "index/src/hnsw_index_config.h"
#include "index/src/hnsw_locks.h"
#include "index/src/hnsw_node.h"
#include "index/src/hnsw_node_map.h"
#include "index/src/hnsw_prefetch.h"
#include "index/src/hnsw_scratch_buffers.h"
#include "index/src/hnsw_vector_table.h"

namespace brivak::index {

class HnswIndex;
class ProductQuantizationCodebook;

// A 64-bit mixing function (splitmix64's finaliser), for seeded draws.
std::uint64_t mix_seed(std::uint64_t x);

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

struct MetadataItem {
  NodeId id = 0;
  MetadataPairs pairs;
};

// How an index's edge replacements on full lists were decided, counted for tests that
// check the shortcuts run (see HnswIndexTestPeer::count_replacements).
struct HnswReplacementCounts {
  std::atomic<std::uint64_t> runs{0};      // partial replacement on a list in selection order
  std::atomic<std::uint64_t> kept{0};      // ... of those, starting from kept distances
  std::atomic<std::uint64_t> statuses{0};  // selection starting from the list's known statuses
  std::atomic<std::uint64_t> plain{0};     // plain selection over every entry
};

// Entry of the dense-node table: the node with that dense id (null when none is stored) and,
// cached at publication, its id, so the layer searches name a neighbour without loading the
// node. The node's vector is in the vector table under the same dense id.
struct DenseEntry {
  std::shared_ptr<HnswNode> node;
  NodeId id = kNoNodeId;  // the node's id (fixed at creation)
};
static_assert(sizeof(DenseEntry) == 32, "two entries to a cache line");

using DenseNodeTable = std::vector<DenseEntry>;

// Read locks on the vector table and the dense-node table, taken in that order and held for
// the view's lifetime. Node pointers and vector views obtained through it stay valid while
// it lives.
class TablesView {
 public:
  explicit TablesView(const HnswIndex& index);
  TablesView(const TablesView&) = delete;
  TablesView& operator=(const TablesView&) = delete;
  TablesView(TablesView&&) = default;

  const VectorTable& vectors() const { return *vectors_; }
  const DenseNodeTable& dense_nodes() const { return *dense_nodes_; }
  // The entry of `dense`, or null past the end of the table.
  const DenseEntry* entry(std::uint32_t dense) const {
    return dense < dense_nodes_->size() ? &(*dense_nodes_)[dense] : nullptr;
  }
  // The node with dense id `dense`, or null when none is stored there.
  HnswNode* node(std::uint32_t dense) const {
    return dense < dense_nodes_->size() ? (*dense_nodes_)[dense].node.get() : nullptr;
  }
  // The stored vector of a published node (a view, valid while this object lives); empty
  // for a node stored in the tables without a vector slot (only tests place such nodes).
  QuantizedVector stored_vector(const HnswNode& node) const {
    return dense_vector(node.dense_id);
  }
  // The stored vector of dense id `dense`, or an empty vector past the vector table.
  QuantizedVector dense_vector(std::uint32_t dense) const {
    return dense < vectors_->capacity() ? vectors_->view(dense) : QuantizedVector();
  }
  // The floats of the published node `dense` in a 32-bit index, else null.
  const float* f32(std::uint32_t dense) const {
    return dense < vectors_->capacity() ? vectors_->f32(dense) : nullptr;
  }

 private:
  std::shared_lock<TableLock> vectors_lock_;
  std::shared_lock<TableLock> dense_nodes_lock_;
  const VectorTable* vectors_;
  const DenseNodeTable* dense_nodes_;
};

// `from`'s distance to the stored vector of the published node `dense`, through its floats
// when the rule allows.
inline float distance_to_entry(const QueryDistance& from, std::uint32_t dense,
                               const TablesView& tables) {
  if (from.f32_direct()) {
    if (const float* f = tables.f32(dense)) return from.f32(f);
  }
  return from(tables.dense_vector(dense));
}

// Starts loading the first `lines` cache lines (at most the vector's own) of a stored
// vector.
inline void prefetch_vector(const std::byte* slot, std::size_t vector_bytes, std::size_t lines) {
  prefetch_lines(slot, std::min(lines, (vector_bytes + 63) / 64));
}

// Small vector of ids chosen by neighbour selection.
using SelectedIds = boost::container::small_vector<NodeId, 64>;

class HnswIndex {
 public:
  // An empty index for vectors of `dimension` floats (0 accepted), owning a copy of `config`.
  HnswIndex(std::uint64_t dimension, const HnswIndexConfig& config);
  // Releases the dense-id tables, then the id map, then the codebook.
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // ---- inserts -------------------------------------------------------------------------
  // Adds one vector under `id`. Inserting an id again creates a second node that replaces the
  // first in the id map; the first stays in the graph as a waypoint. Errors: dimension
  // mismatch; no dense id left.
  Status<HnswError> insert(NodeId id, std::vector<float> vector);

  // Adds n vectors stored back to back in `data` (n = ids.size(), each `dimension` floats,
  // checked by the caller against the index's dimension). Builds a scaffold of single inserts
  // while the index is small, then prepares, publishes and connects the rest in parallel;
  // every node is linked before the call returns. Writes its timing lines to standard error.
  // Returns n, or "Vector data size mismatch", a dimension mismatch, or no dense id left.
  HnswResult<std::uint64_t> insert_batch_contiguous(std::span<const NodeId> ids,
                                                    std::span<const float> data,
                                                    std::uint64_t dimension);

  // ---- search --------------------------------------------------------------------------
  // Up to k (id, distance) pairs, nearest first; each id at most once, with the distance to
  // its current vector. Small 32-bit indexes are scanned exactly (cosine and dot product
  // score 1 - dot, euclidean the squared distance); all others are searched on the graph.
  // Errors: query dimension mismatch; "Entry point not found".
  HnswResult<std::vector<SearchCandidate>> search(std::span<const float> query, std::uint64_t k);

  // Largest node count searched exactly for a `dimension`.
  static std::uint64_t exact_search_limit(std::uint64_t dimension);

  // Best-first search of one layer from `entries` (ids resolved through the id map, their
  // distances used unchanged), keeping at most ef results, nearest first. Reads the tables
  // through `tables`, which the caller holds. Nodes whose id was inserted again later are
  // passed through but not returned.
  std::vector<SearchCandidate> search_layer_ref(const QuantizedVector& query,
                                                std::span<const SearchCandidate> entries,
                                                std::uint64_t ef, std::uint64_t layer,
                                                const TablesView& tables) const;
  // The same for linking a new node: locks the tables for its own duration and returns
  // superseded nodes too.
  std::vector<SearchCandidate> search_layer_concurrent(const QuantizedVector& query,
                                                       std::span<const SearchCandidate> entries,
                                                       std::uint64_t ef,
                                                       std::uint64_t layer) const;

  // ---- distances -----------------------------------------------------------------------
  float calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const;
  // Codebook distance once a codebook is trained and both vectors are 32-bit; otherwise
  // exactly `calculate_distance`.
  float calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const;
  static float calculate_distance_normalized(std::uint8_t metric, const QuantizedVector& a,
                                             const QuantizedVector& b);

  // ---- structure -----------------------------------------------------------------------
  // Top layer (0 to 16) for a node about to be created; the id does not influence it.
  std::uint64_t level_for(NodeId id) const;
  void record_dense_id(std::uint32_t dense, NodeId id);
  void store_internal_node(std::uint32_t dense, std::shared_ptr<HnswNode> node);
  std::optional<NodeId> dense_to_node_id(std::uint32_t dense) const;
  std::optional<std::uint32_t> node_id_to_dense(NodeId id) const;

  // ---- neighbour selection and edges (ids resolved through the id map) ------------------
  // At most m ids out of `candidates` (distances to one common point), in selection order.
  SelectedIds select_neighbors_heuristic(std::span<const SearchCandidate> candidates,
                                         std::uint64_t m, const TablesView& tables) const;
  // Adds `to` to `from`'s list on `layer`, replacing worse neighbours when the list is full;
  // true when the list holds `to` afterwards.
  bool add_connection_safe(NodeId from, NodeId to, const QuantizedVector& to_vector,
                           std::uint64_t layer, std::uint64_t m, const TablesView& tables);
  // Adds a to b's layer-0 list; with `force`, a full list gives up its farthest neighbour
  // when a is nearer than it.
  void force_add_reverse_edge(NodeId a, NodeId b, const QuantizedVector& a_vector, bool force,
                              const TablesView& tables);
  // Makes sure the node under `id` has a layer-0 neighbour that links back to it.
  void ensure_minimum_degree_layer0(NodeId id, std::span<const SearchCandidate> candidates,
                                    const TablesView& tables);

  // ---- metadata ------------------------------------------------------------------------
  // Stores a copy of each item's pairs for the current node of its id; unknown ids are
  // skipped; a later item for the same node wins.
  void set_metadata_batch(std::span<const MetadataItem> items);
  // The pairs of the current node of `id`, or nothing.
  std::optional<MetadataPairs> get_metadata(NodeId id) const;

  // ---- state ---------------------------------------------------------------------------
  const HnswIndexConfig& config() const { return config_; }
  std::uint64_t dimension() const { return dimension_; }
  std::uint64_t ef_search() const { return ef_search_; }
  std::uint8_t precision() const { return storage_precision(); }
  std::uint8_t metric() const { return config_.metric; }
  bool normalize_cosine() const { return config_.normalize_cosine; }
  bool pq_trained() const { return pq_trained_.load(std::memory_order_acquire); }
  // Nodes never wait to be connected: every insert links its nodes before it returns.
  std::uint64_t pending_count() const { return 0; }
  void build_pending_connections() {}
  const HnswNodeMap& nodes() const { return nodes_; }
  std::uint64_t node_count() const { return nodes_.size(); }
  EntryPoint entry_point() const {
    return unpack_entry_point(entry_point_.load(std::memory_order_acquire));
  }
  std::uint32_t entry_point_dense() const {
    return entry_point_dense_.load(std::memory_order_acquire);
  }
  std::uint64_t next_dense_id() const { return next_dense_id_.load(std::memory_order_acquire); }
  TablesView read_tables() const { return TablesView(*this); }
  // Length of the dense-id-to-id table.
  std::size_t dense_to_id_size() const;
  std::size_t metadata_size() const;

 private:
  friend class TablesView;
  friend class HnswIndexTestPeer;

  std::uint8_t storage_precision() const {
    return config_.precision == 3 ? 0 : config_.precision;
  }
  bool cosine_shortcut() const {
    return config_.metric == 0 && config_.normalize_cosine && !pq_trained();
  }
  QuantizedVector quantize(std::vector<float> values) const;
  // calculate_distance from `a`, with the rule and kernel chosen once (the codebook flag
  // read now). `a` must outlive the result.
  QueryDistance distance_from(const QuantizedVector& a) const {
    return QueryDistance(static_cast<DistanceMetric>(config_.metric), config_.normalize_cosine,
                         pq_trained(), a);
  }
  // Dense ids still free: inserts are refused before the counter reaches the all-ones value.
  bool dense_ids_available(std::uint64_t count) const;

  // Whether a layer search returns nodes whose id was inserted again later. Inserts link to
  // them like to any node (they keep the graph connected); query searches only pass through.
  enum class SupersededNodes { kIncluded, kWaypointsOnly };
  // Layer search on dense-id candidates.
  std::vector<LayerCandidate> search_layer(const QuantizedVector& query,
                                           std::span<const LayerCandidate> entries,
                                           std::uint64_t ef, std::uint64_t layer,
                                           const TablesView& tables,
                                           SupersededNodes superseded) const;
  std::vector<LayerCandidate> resolve_entries(std::span<const SearchCandidate> entries) const;

  // Edge operations on dense ids.
  // `chosen`, when given, receives how many leading entries the heuristic selected (the
  // rest are its pruned fill); left alone when there were no more than m candidates.
  // `pruned_by`, when given (m slots), receives for each entry of the pruned fill a selected
  // candidate that dominates it.
  boost::container::small_vector<std::uint32_t, 64> select_neighbors(
      std::span<const LayerCandidate> candidates, std::uint64_t m, const TablesView& tables,
      std::size_t* chosen = nullptr, std::uint32_t* pruned_by = nullptr) const;
  // After a node's own list on a layer was set to a selection over `candidates` (a layer
  // search's result, nearest first) of `selection_size` entries whose first `chosen` the
  // heuristic selected: records the statuses and the selection order for its first edge
  // replacement, when the list is exactly that full selection. List write-locked.
  // `pruned_by`: the dominators select_neighbors gave for the pruned fill.
  void note_selection_order(VersionedNeighbors& list, const HnswNode& owner,
                            std::span<const LayerCandidate> candidates,
                            std::size_t selection_size, std::size_t chosen, std::uint64_t m,
                            std::uint64_t layer, const std::uint32_t* pruned_by) const;
  bool add_connection(HnswNode& from, std::uint32_t to, const QuantizedVector& to_vector,
                      std::uint64_t layer, std::uint64_t m, const TablesView& tables);
  bool try_replace_worst_neighbor(VersionedNeighbors& list, const HnswNode& from,
                                  std::uint32_t to, const QuantizedVector& to_vector,
                                  std::uint64_t layer, std::uint64_t m, const TablesView& tables);
  // Replaces a full list with a selection of its entries and one new node, given in
  // selection order with its first `selected` entries selected and the rest pruned, keeping
  // the dropped entry `left_out` when it is an anchored layer-0 edge; records the statuses
  // for the next replacement when the list is the selection, or the selection and a kept
  // edge that was its farthest pruned entry. List write-locked.
  // `distances`, when given, are the selection's distances from the owner (not a number
  // where unknown), and `dominators` (64 slots, or null) for each pruned entry a selected
  // one that dominates it (kNoDenseId where unknown); both are kept for the next
  // replacement during a bulk connection.
  void set_selection(VersionedNeighbors& list, const HnswNode& owner,
                     std::span<const std::uint32_t> selection, std::size_t selected,
                     std::uint32_t left_out, std::uint64_t layer, const TablesView& tables,
                     const float* distances = nullptr, const std::uint32_t* dominators = nullptr);
  // Whether the layer-0 edge owner -> target is one of the two edges of an anchor link.
  static bool anchored_edge(const HnswNode& owner, std::uint32_t target,
                            const TablesView& tables);
  // Replaces `owner`'s list on `layer` with `chosen`, keeping the anchored layer-0 edges it
  // held. Called with the list write-locked.
  static void replace_neighbors(VersionedNeighbors& list, const HnswNode& owner,
                                std::span<const std::uint32_t> chosen, std::uint64_t layer,
                                const TablesView& tables);
  void force_reverse_edge(std::uint32_t a, HnswNode& b, const QuantizedVector& a_vector,
                          bool force, const TablesView& tables);
  void ensure_minimum_degree(HnswNode& node, std::span<const LayerCandidate> candidates,
                             const TablesView& tables);

  // Links `node` (published, vector `v`) into every layer from `entry` downwards with search
  // breadth `ef`, then repairs its layer-0 reachability. The descent above the node's own
  // layers keeps one candidate per layer, except on layer 1, where it keeps `layer1_beam`.
  void connect_node(HnswNode& node, const QuantizedVector& v, const HnswNode& entry,
                    std::uint64_t entry_level, std::uint64_t ef, const TablesView& tables,
                    std::uint64_t layer1_beam = 1);
  // The layer-1 beam of a bulk connection of breadth `ef`: the share of ef a query's search
  // keeps on layer 1, min(64, ef, max(8, ef / 4)).
  static std::uint64_t connect_layer1_beam(std::uint64_t ef) {
    return std::min<std::uint64_t>({64, ef, std::max<std::uint64_t>(8, ef / 4)});
  }
  // Search breadth of a bulk connection task for an index of `node_count` nodes.
  std::uint64_t connect_breadth(std::uint64_t node_count) const;
  // Marks `node` superseded by a later insert of its id, counting it first.
  void supersede(HnswNode& node) {
    superseded_nodes_.fetch_add(1, std::memory_order_acq_rel);
    node.mark_superseded();
  }
  // Whether any node was ever superseded: until one is, searches skip the per-node check.
  bool any_superseded() const { return superseded_nodes_.load(std::memory_order_acquire) != 0; }
  // Raises the entry point to `node` when it reaches above the current top level.
  void raise_entry_point(const HnswNode& node);

  HnswResult<std::vector<SearchCandidate>> exact_search(std::span<const float> query,
                                                        std::uint64_t k) const;
  HnswResult<std::vector<SearchCandidate>> graph_search(std::span<const float> query,
                                                        std::uint64_t k) const;
  void maybe_train_codebook();
  HnswResult<std::uint64_t> insert_batch_bulk(std::span<const NodeId> ids,
                                              std::span<const float> data,
                                              std::uint64_t dimension);

  // Immutable after construction.
  const HnswIndexConfig config_;
  const std::uint64_t dimension_;
  const std::uint64_t ef_search_;

  HnswNodeMap nodes_;

  mutable TableLock dense_to_id_mu_;
  std::vector<NodeId> dense_to_id_;  // guarded by dense_to_id_mu_
  mutable TableLock vectors_mu_;
  VectorTable vectors_;  // chunk list guarded by vectors_mu_; see VectorTable
  mutable TableLock dense_nodes_mu_;
  DenseNodeTable dense_nodes_;  // guarded by dense_nodes_mu_
  mutable TableLock metadata_mu_;
  std::vector<std::optional<MetadataPairs>> metadata_;  // guarded by metadata_mu_

  mutable std::shared_mutex pq_mu_;
  std::shared_ptr<const ProductQuantizationCodebook> pq_codebook_;  // guarded by pq_mu_
  std::atomic<bool> pq_trained_{false};

  std::atomic<std::uint64_t> entry_point_{0};
  std::atomic<std::uint32_t> entry_point_dense_{kNoDenseId};
  std::atomic<std::uint64_t> next_dense_id_{0};
  std::atomic<std::uint64_t> superseded_nodes_{0};  // nodes ever marked superseded
  mutable std::atomic<std::uint64_t> level_draws_{0};  // level draws of a seeded index
  // Test hook, set before the first insert: edge replacement always measures every entry
  // and runs the plain selection, the reference its shortcuts must match.
  bool plain_replacement_ = false;
  // Set by a bulk insert for its connection only (inserts run one at a time), then null.
  RunDistances* run_distances_ = nullptr;
  // Test hook, set before the first insert: where edge replacements are counted.
  HnswReplacementCounts* replacement_counts_ = nullptr;

  std::mutex insert_lock_;
};

}  // namespace brivak::index
