// Neighbour selection and the edge operations that keep neighbour lists within their bounds.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "index/src/hnsw_index.h"

namespace brivak::index {
namespace {

using DenseSelection = boost::container::small_vector<LayerCandidate, 64>;

bool by_distance(const LayerCandidate& a, const LayerCandidate& b) {
  return distance_less(a.distance, b.distance);
}

// Stable sort by distance. Candidate lists of neighbour replacement are a sorted list with a
// few entries appended, where an insertion sort is linear and allocates nothing; it keeps
// equal distances in their given order, as std::stable_sort does, so both give one result.
template <typename It>
void stable_sort_by_distance(It first, It last) {
  if (last - first > 128) {
    std::stable_sort(first, last, by_distance);
    return;
  }
  for (It i = first + (first != last); i < last; ++i) {
    const LayerCandidate moving = *i;
    It j = i;
    for (; j != first && by_distance(moving, *(j - 1)); --j) *j = *(j - 1);
    *j = moving;
  }
}

// Membership in a set of dense ids (the few dozen ids of one neighbour list): an
// open-addressing table of twice as many slots or more, so a lookup costs a probe or two;
// a sorted copy beyond 128 ids.
class DenseIdSet {
 public:
  explicit DenseIdSet(std::span<const std::uint32_t> ids) : small_(ids.size() <= kSlots / 2) {
    if (!small_) {
      sorted_.assign(ids.begin(), ids.end());
      std::sort(sorted_.begin(), sorted_.end());
      return;
    }
    std::fill(std::begin(slots_), std::end(slots_), kEmpty);
    for (std::uint32_t d : ids) {
      unsigned s = slot(d);
      while (slots_[s] != kEmpty && slots_[s] != d) s = (s + 1) % kSlots;
      slots_[s] = d;
    }
  }
  bool contains(std::uint32_t d) const {
    if (!small_) return std::binary_search(sorted_.begin(), sorted_.end(), d);
    for (unsigned s = slot(d);; s = (s + 1) % kSlots) {
      if (slots_[s] == d) return true;
      if (slots_[s] == kEmpty) return false;
    }
  }

 private:
  static constexpr unsigned kSlots = 256;
  // Never a neighbour: the all-ones dense id stands for no node.
  static constexpr std::uint32_t kEmpty = kNoDenseId;
  static unsigned slot(std::uint32_t d) { return (d * 0x9E3779B1u) >> 24; }
  bool small_;
  std::uint32_t slots_[kSlots];
  std::vector<std::uint32_t> sorted_;
};

// m * 10 without overflow.
std::uint64_t ten_times(std::uint64_t m) {
  return m > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                            : m * 10;
}

}  // namespace

// Returns the selected candidates (with their dense ids) in selection order.
static DenseSelection select_dense(const HnswIndex& index,
                                   std::span<const LayerCandidate> candidates, std::uint64_t m,
                                   const TablesView& tables) {
  DenseSelection selected;
  if (candidates.size() <= m) {
    selected.assign(candidates.begin(), candidates.end());
    return selected;
  }
  // Candidates in stable distance order. Layer search results arrive sorted already, and a
  // stable sort of a sorted list changes nothing, so only other lists are copied and sorted.
  boost::container::small_vector<LayerCandidate, 80> copy;
  std::span<const LayerCandidate> sorted = candidates;
  if (!std::is_sorted(candidates.begin(), candidates.end(), by_distance)) {
    copy.assign(candidates.begin(), candidates.end());
    stable_sort_by_distance(copy.begin(), copy.end());
    sorted = std::span<const LayerCandidate>(copy.data(), copy.size());
  }
  if (m >= index.config().max_connections_layer0) {
    // Layer-0 width: the m nearest, no distances between candidates.
    selected.assign(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m));
    return selected;
  }
  if (sorted.size() > ten_times(m)) sorted = sorted.first(ten_times(m));

  DenseSelection pruned;
  for (const LayerCandidate& c : sorted) {
    const HnswNode* cn = tables.node(c.dense);
    bool dominated = false;
    if (cn != nullptr) {
      const QuantizedVector cv = tables.stored_vector(*cn);
      // Bound on first use: many candidates are settled by the triangle test alone.
      std::optional<QueryDistance> from_c;
      for (const LayerCandidate& s : selected) {
        // |d(c,q) - d(s,q)| >= d(c,q): by the triangle inequality c cannot be nearer to s.
        if (std::fabs(c.distance - s.distance) >= c.distance) continue;
        const DenseEntry* se = tables.entry(s.dense);
        if (se == nullptr || se->node == nullptr) continue;
        if (!from_c.has_value()) {
          from_c.emplace(static_cast<DistanceMetric>(index.metric()), index.normalize_cosine(),
                         index.pq_trained(), cv);
        }
        const float d = distance_to_entry(*from_c, s.dense, tables);
        if (d < c.distance) {
          dominated = true;
          break;
        }
      }
    }
    if (dominated) {
      if (pruned.size() < m) pruned.push_back(c);
      continue;
    }
    selected.push_back(c);
    if (selected.size() >= m) break;
  }
  for (const LayerCandidate& p : pruned) {
    if (selected.size() >= m) break;
    selected.push_back(p);
  }
  return selected;
}

boost::container::small_vector<std::uint32_t, 64> HnswIndex::select_neighbors(
    std::span<const LayerCandidate> candidates, std::uint64_t m, const TablesView& tables) const {
  boost::container::small_vector<std::uint32_t, 64> dense;
  for (const LayerCandidate& c : select_dense(*this, candidates, m, tables)) {
    dense.push_back(c.dense);
  }
  return dense;
}

SelectedIds HnswIndex::select_neighbors_heuristic(std::span<const SearchCandidate> candidates,
                                                  std::uint64_t m,
                                                  const TablesView& tables) const {
  std::vector<LayerCandidate> resolved;
  resolved.reserve(candidates.size());
  for (const SearchCandidate& c : candidates) {
    std::shared_ptr<HnswNode> node = nodes_.find(c.id);
    resolved.push_back(
        LayerCandidate{c.id, c.distance, node != nullptr ? node->dense_id : kNoDenseId});
  }
  SelectedIds ids;
  for (const LayerCandidate& c : select_dense(*this, resolved, m, tables)) ids.push_back(c.id);
  return ids;
}

bool HnswIndex::add_connection(HnswNode& from, std::uint32_t to, const QuantizedVector& to_vector,
                               std::uint64_t layer, std::uint64_t m, const TablesView& tables) {
  if (from.level < layer) return false;
  VersionedNeighbors& list = from.layer(layer);
  std::unique_lock lock(list.lock);
  if (list.contains(to)) return true;
  if (list.neighbors.size() < m) {
    list.neighbors.push_back(to);
    ++list.version;
    return true;
  }
  return try_replace_worst_neighbor(list, from, to, to_vector, layer, m, tables);
}

bool HnswIndex::anchored_edge(const HnswNode& owner, std::uint32_t target,
                              const TablesView& tables) {
  if (owner.anchor() == target) return true;
  const HnswNode* t = tables.node(target);
  return t != nullptr && t->anchor() == owner.dense_id;
}

void HnswIndex::replace_neighbors(VersionedNeighbors& list, const HnswNode& owner,
                                  std::span<const std::uint32_t> chosen, std::uint64_t layer,
                                  const TablesView& tables) {
  DenseIdList next(chosen.begin(), chosen.end());
  if (layer == 0) {
    // Lists are up to M0 long: a linear search per old neighbour would cost M0 squared
    // comparisons, a sorted copy a sort and unpredictable branches per replacement.
    const DenseIdSet kept(chosen);
    for (std::uint32_t old : list.neighbors) {
      if (!kept.contains(old) && anchored_edge(owner, old, tables)) {
        next.push_back(old);
      }
    }
  }
  list.neighbors.assign(next.begin(), next.end());
  ++list.version;
}

bool HnswIndex::try_replace_worst_neighbor(VersionedNeighbors& list, const HnswNode& from,
                                           std::uint32_t to, const QuantizedVector& to_vector,
                                           std::uint64_t layer, std::uint64_t m,
                                           const TablesView& tables) {
  const QuantizedVector f = tables.stored_vector(from);
  const bool pq = pq_trained();
  const QueryDistance from_f = distance_from(f);
  // Up to m + 1 candidates: no allocation for the common list widths.
  boost::container::small_vector<LayerCandidate, 80> candidates;
  // The neighbours' table entries, then their vectors a few neighbours ahead, load while
  // earlier ones are measured: these are random nodes, mostly not in cache.
  constexpr std::size_t kAhead = 4;
  const std::size_t count = list.neighbors.size();
  const VectorTable& vectors = tables.vectors();
  const std::size_t vector_bytes = vectors.vector_bytes();
  for (std::uint32_t u : list.neighbors) {
    if (const DenseEntry* e = tables.entry(u)) __builtin_prefetch(e);
  }
  const bool direct = !pq && from_f.f32_direct() && vectors.precision() == VectorPrecision::kF32;
  float paired[2];
  bool have_paired = false;  // paired[1] holds the distance of neighbour i
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const std::uint32_t ahead = list.neighbors[i + kAhead];
      if (ahead < vectors.capacity()) prefetch_vector(vectors.slot(ahead), vector_bytes, 8);
    }
    const std::uint32_t u = list.neighbors[i];
    const DenseEntry* e = tables.entry(u);
    if (e == nullptr || e->node == nullptr) continue;
    // The floats of this neighbour and of the next published one, when both may be
    // measured together (the same bits as one by one).
    const float* fu = direct && !have_paired ? tables.f32(u) : nullptr;
    const float* fnext = nullptr;
    if (fu != nullptr && i + 1 < count) {
      const DenseEntry* next = tables.entry(list.neighbors[i + 1]);
      if (next != nullptr && next->node != nullptr) fnext = tables.f32(list.neighbors[i + 1]);
    }
    float d;
    if (have_paired) {
      d = paired[1];
      have_paired = false;
    } else if (fnext != nullptr) {
      from_f.f32_pair(fu, fnext, paired);
      d = paired[0];
      have_paired = true;
    } else {
      d = pq ? calculate_distance_pq(f, tables.dense_vector(u)) : distance_to_entry(from_f, u, tables);
    }
    // Filled in place: a copied temporary is read back whole right after its fields were
    // written one by one, which stalls the store buffer.
    LayerCandidate& c = candidates.emplace_back();
    c.id = e->id;
    c.distance = d;
    c.dense = u;
  }
  const float dt = pq ? calculate_distance_pq(f, to_vector) : from_f(to_vector);
  // The id of a published node is cached in its table entry; only an unpublished one is
  // looked up in the id table.
  const DenseEntry* te = tables.entry(to);
  const std::optional<NodeId> to_id =
      te != nullptr && te->node != nullptr ? std::optional<NodeId>(te->id) : dense_to_node_id(to);
  if (!to_id.has_value()) return false;
  candidates.push_back(LayerCandidate{*to_id, dt, to});

  if (m >= config_.max_connections_layer0 && candidates.size() > m) {
    // The layer-0 width keeps the m first of a stable sort by distance. The new node comes
    // last, so every candidate not farther than it sorts ahead of it: with m of them, the
    // selection leaves it out, and the list stays as it is without sorting anything.
    std::size_t ahead = 0;
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
      ahead += !distance_less(dt, candidates[i].distance);
    }
    if (ahead >= m) return false;
  }
  const auto selected = select_neighbors(
      std::span<const LayerCandidate>(candidates.data(), candidates.size()), m, tables);
  if (std::find(selected.begin(), selected.end(), to) == selected.end()) return false;
  replace_neighbors(list, from, std::span<const std::uint32_t>(selected.data(), selected.size()), layer,
                    tables);
  return true;
}

void HnswIndex::force_reverse_edge(std::uint32_t a, HnswNode& b, const QuantizedVector& a_vector,
                                   bool force, const TablesView& tables) {
  VersionedNeighbors& list = b.layer(0);
  std::unique_lock lock(list.lock);
  if (list.contains(a)) return;
  if (list.neighbors.size() < config_.max_connections_layer0 || !force) {
    list.neighbors.push_back(a);
    ++list.version;
    return;
  }
  const QuantizedVector g = tables.stored_vector(b);
  const QueryDistance from_g = distance_from(g);
  const float dt = from_g(a_vector);
  float greatest = -std::numeric_limits<float>::infinity();
  std::size_t worst = list.neighbors.size();
  for (std::size_t i = 0; i < list.neighbors.size(); ++i) {
    const DenseEntry* e = tables.entry(list.neighbors[i]);
    if (e == nullptr || e->node == nullptr || anchored_edge(b, list.neighbors[i], tables)) continue;
    const float d = distance_to_entry(from_g, list.neighbors[i], tables);
    if (d > greatest) {  // NaN is never the greatest
      greatest = d;
      worst = i;
    }
  }
  if (worst < list.neighbors.size() && greatest > dt) {
    list.neighbors.set(worst, a);
  } else {
    list.neighbors.push_back(a);
  }
  ++list.version;
}

bool HnswIndex::add_connection_safe(NodeId from, NodeId to, const QuantizedVector& to_vector,
                                    std::uint64_t layer, std::uint64_t m,
                                    const TablesView& tables) {
  std::shared_ptr<HnswNode> to_node = nodes_.find(to);
  if (to_node == nullptr) return false;
  std::shared_ptr<HnswNode> from_node = nodes_.find(from);
  if (from_node == nullptr) return false;
  return add_connection(*from_node, to_node->dense_id, to_vector, layer, m, tables);
}

void HnswIndex::force_add_reverse_edge(NodeId a, NodeId b, const QuantizedVector& a_vector,
                                       bool force, const TablesView& tables) {
  std::shared_ptr<HnswNode> b_node = nodes_.find(b);
  if (b_node == nullptr) return;
  std::shared_ptr<HnswNode> a_node = nodes_.find(a);
  if (a_node == nullptr) return;
  force_reverse_edge(a_node->dense_id, *b_node, a_vector, force, tables);
}

}  // namespace brivak::index
