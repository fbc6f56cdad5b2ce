/*
 * Sets up and tears down the index, draws the top layer of new nodes, keeps the tables addressed
 * by dense id and picks the distance rule. A node is reached by the caller's id through `nodes_`,
 * or by its dense id through tables that each have their own lock. The layer searches read those
 * tables through a `TablesView`, which holds two of the locks for as long as it lives.
 */
#include "index/src/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "index/src/hnsw_product_quantization.h"

namespace brivak::index {

// A node of level 3 gets three lists in `upper_`; a level 0 node allocates none.
HnswNode::HnswNode(NodeId id, std::uint64_t level, std::uint32_t dense_id)
    : id(id),
      level(static_cast<std::uint32_t>(level)),
      dense_id(dense_id),
      upper_(level > 0 ? std::make_unique<VersionedNeighbors[]>(level) : nullptr) {}

// Members initialise in declaration order, so the vector lock is taken before the dense-node lock,
// as the index's lock order demands; swapping the two fields would break that.
TablesView::TablesView(const HnswIndex& index)
    : vectors_lock_(index.vectors_mu_),
      dense_nodes_lock_(index.dense_nodes_mu_),
      vectors_(&index.vectors_),
      dense_nodes_(&index.dense_nodes_) {}

// Precision 3 is stored as 0, and anything above 3 is capped at 2. `storage_precision()` reads
// `config_`, which therefore has to be declared before `vectors_`.
HnswIndex::HnswIndex(std::uint64_t dimension, const HnswIndexConfig& config)
    : config_(config),
      dimension_(dimension),
      ef_search_(config.ef_search),
      vectors_(static_cast<VectorPrecision>(std::min<std::uint8_t>(storage_precision(), 2)),
               dimension) {}

HnswIndex::~HnswIndex() {
  // Tables first (they share the nodes), then the id map, then the codebook.
  {
    std::unique_lock lock(dense_nodes_mu_);
    // Swapping with an empty temporary frees the storage, where `clear()` would keep the capacity.
    DenseNodeTable().swap(dense_nodes_);
  }
  {
    std::unique_lock lock(metadata_mu_);
    std::vector<std::optional<MetadataPairs>>().swap(metadata_);
  }
  {
    std::unique_lock lock(dense_to_id_mu_);
    std::vector<NodeId>().swap(dense_to_id_);
  }
  nodes_.clear();
  std::unique_lock lock(pq_mu_);
  pq_codebook_.reset();
}

std::uint64_t mix_seed(std::uint64_t x) {
  // splitmix64's finaliser: consecutive inputs give unrelated outputs.
  x += 0x9e3779b97f4a7c15ull;
  // Shift-xor steps and odd multipliers can all be undone, so distinct inputs never collide.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t HnswIndex::level_for(NodeId /*id*/) const {
  // One generator per thread lets unseeded draws run without a lock.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
  }());
  // A seeded index numbers its draws, so one thread draws the same levels every build.
  const bool seeded = config_.seed != 0;
  // Relaxed order is enough, since a draw only needs a number of its own.
  std::uint64_t draw = seeded ? level_draws_.fetch_add(1, std::memory_order_relaxed) : 0;
  auto next = [&]() -> std::uint64_t {
    if (!seeded) return rng();
    return mix_seed(config_.seed ^ mix_seed(draw++));
  };
  double r;
  do {
    // 52 random bits as a double in [0, 1), moved off zero by the smallest normal double.
    const double u = static_cast<double>(next() >> 12) * 0x1.0p-52;
    // For u = 0 this keeps the logarithm finite; for larger u the addend vanishes in rounding, so
    // r stays below 1.
    r = u + 0x1.0p-1022;
  } while (r >= 1.0);
  // Exponential draw, so higher layers are ever rarer: with a multiplier of 0.5, r = 0.01 gives
  // about 2.3, hence layer 2.
  const double x = -std::log(r) * static_cast<double>(config_.level_multiplier);
  // Negative, NaN and huge values are saturated before the cast (the cast would be undefined).
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::uint64_t>(x);
}

void HnswIndex::record_dense_id(std::uint32_t dense, NodeId id) {
  std::unique_lock lock(dense_to_id_mu_);
  // Gaps are filled with `kNoNodeId`, which lookups report as nothing: recording dense id 5 in a
  // table of 3 leaves slots 3 and 4 empty.
  if (dense_to_id_.size() <= dense) dense_to_id_.resize(std::size_t{dense} + 1, kNoNodeId);
  dense_to_id_[dense] = id;
}

void HnswIndex::store_internal_node(std::uint32_t dense, std::shared_ptr<HnswNode> node) {
  DenseEntry entry;
  if (node != nullptr) entry.id = node->id;
  entry.node = std::move(node);
  // Declared outside the locked block so that a replaced node, if this was its last reference, is
  // destroyed after the lock is released.
  std::shared_ptr<HnswNode> released;
  {
    std::unique_lock lock(dense_nodes_mu_);
    if (dense_nodes_.size() <= dense) dense_nodes_.resize(std::size_t{dense} + 1);
    released = std::move(dense_nodes_[dense].node);
    dense_nodes_[dense] = std::move(entry);
  }
}

std::optional<NodeId> HnswIndex::dense_to_node_id(std::uint32_t dense) const {
  std::shared_lock lock(dense_to_id_mu_);
  if (dense >= dense_to_id_.size() || dense_to_id_[dense] == kNoNodeId) return std::nullopt;
  return dense_to_id_[dense];
}

std::optional<std::uint32_t> HnswIndex::node_id_to_dense(NodeId id) const {
  // The map holds the current node of an id, so after a repeated insert this gives the newer
  // node's dense id.
  std::shared_ptr<HnswNode> node = nodes_.find(id);
  if (node == nullptr) return std::nullopt;
  return node->dense_id;
}

std::size_t HnswIndex::dense_to_id_size() const {
  std::shared_lock lock(dense_to_id_mu_);
  return dense_to_id_.size();
}

std::size_t HnswIndex::metadata_size() const {
  std::shared_lock lock(metadata_mu_);
  return metadata_.size();
}

bool HnswIndex::dense_ids_available(std::uint64_t count) const {
  // kNoDenseId stands for "no entry point", so the last usable dense id is one below it.
  const std::uint64_t next = next_dense_id_.load(std::memory_order_acquire);
  // Comparing with the remainder avoids overflow in `next + count`, and the first test keeps the
  // subtraction from wrapping. With two ids left, a count of 2 passes and 3 is refused.
  return next <= kNoDenseId && count <= kNoDenseId - next;
}

QuantizedVector HnswIndex::quantize(std::vector<float> values) const {
  // Scaling to unit length at storage time is what lets cosine distance come from a single dot
  // product.
  if (config_.metric == 0 && config_.normalize_cosine) {
    return QuantizedVector::from_f32_normalized(std::move(values), storage_precision());
  }
  return QuantizedVector::from_f32(std::move(values), storage_precision());
}

float HnswIndex::calculate_distance(const QuantizedVector& a, const QuantizedVector& b) const {
  return hnsw_kernels::distance(config_.metric, config_.normalize_cosine, pq_trained(), a, b);
}

float HnswIndex::calculate_distance_normalized(std::uint8_t metric, const QuantizedVector& a,
                                               const QuantizedVector& b) {
  return hnsw_kernels::distance_normalized(metric, a, b);
}

float HnswIndex::calculate_distance_pq(const QuantizedVector& a, const QuantizedVector& b) const {
  if (!pq_trained()) return calculate_distance(a, b);
  // Keeps the codebook from being replaced while it is in use; the plain fallback does not take
  // this lock, so calling it from here cannot deadlock.
  std::shared_lock lock(pq_mu_);
  const float* fa = hnsw_kernels::f32_data(a);
  const float* fb = hnsw_kernels::f32_data(b);
  if (pq_codebook_ == nullptr || fa == nullptr || fb == nullptr) {
    return calculate_distance(a, b);
  }
  return pq_codebook_->distance(config_.metric, std::span<const float>(fa, a.size()),
                                std::span<const float>(fb, b.size()));
}

}  // namespace brivak::index
