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

// Neighbours measured ahead of the one being measured whose vector is fetched.
constexpr std::size_t kPrefetchAhead = 3;
// Cache lines of a vector fetched ahead (the hardware streams the rest).
constexpr std::size_t kPrefetchLines = 4;

// Cache lines of a node fetched before it is expanded: its header and the inline part of its
// layer-0 list.
constexpr std::size_t kNodeLines = 6;

// Starts loading the node that is likely expanded next.
inline void prefetch_node(const HnswNode* node) {
  if (node == nullptr) return;
  prefetch_lines(node, std::min(kNodeLines, (sizeof(HnswNode) + 63) / 64));
}

}  // namespace

std::vector<LayerCandidate> HnswIndex::search_layer(const QuantizedVector& query,
                                                    std::span<const LayerCandidate> entries,
                                                    std::uint64_t ef, std::uint64_t layer,
                                                    const TablesView& tables,
                                                    SupersededNodes superseded) const {
  std::vector<LayerCandidate> output;
  const bool skip_superseded = superseded == SupersededNodes::kWaypointsOnly;
  // Nodes superseded while this search runs may or may not be returned, as with any insert
  // that runs beside a search; before the first one exists no node needs to be loaded.
  const bool check_superseded = skip_superseded && any_superseded();
  if (ef == 0) return output;
  ScratchBuffers::Borrow scratch;
  auto& visited = scratch->visited;
  auto& candidates = scratch->candidates;
  auto& results = scratch->results;
  auto& fresh = scratch->fresh;
  const DenseEntry* const table = tables.dense_nodes().data();
  const VectorTable& vectors = tables.vectors();
  const VectorTable::Addressing slots = vectors.addressing();
  // Dense ids from here on have a table entry and a vector slot.
  const std::size_t table_size =
      std::min<std::uint64_t>(tables.dense_nodes().size(), vectors.capacity());
  const std::size_t vector_bytes = vectors.vector_bytes();

  // The rule and kernel are chosen once per layer search. A codebook trained while the
  // search runs is seen by the next search.
  const bool pq = pq_trained();
  const QueryDistance measure(static_cast<DistanceMetric>(config_.metric),
                              config_.normalize_cosine, pq, query);
  // Two 32-bit vectors go straight to the chosen kernel with the stored floats; every
  // stored vector has the index dimension, as the query has.
  const bool direct = !pq && measure.f32_direct() && vectors.precision() == VectorPrecision::kF32;
  // 16-bit vectors likewise go to the chosen kernel with their stored words.
  const QueryDistance::Words words =
      pq ? QueryDistance::Words() : measure.words(vectors.precision());
  auto f32_at = [&](std::uint32_t u) { return reinterpret_cast<const float*>(slots.slot(u)); };
  auto words_at = [&](std::uint32_t u) {
    return reinterpret_cast<const std::uint16_t*>(slots.slot(u));
  };
  // Linking a node keeps what its searches measure for the edge operations that follow.
  DistanceMemo* const memo =
      !pq && DistanceMemo::local().recording() ? &DistanceMemo::local() : nullptr;
  auto distance_to = [&](std::uint32_t u) -> float {
    if (direct) return measure.f32(f32_at(u));
    if (words) return words(words_at(u));
    if (pq) return calculate_distance_pq(query, vectors.view(u));
    return measure(vectors.view(u));
  };

  for (LayerCandidate entry : entries) {
    const HnswNode* node = tables.node(entry.dense);
    // An entry given twice is taken once, so no id comes back twice.
    if (node == nullptr || visited.test_and_set(entry.dense)) continue;
    entry.node = node;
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
    // The nearest remaining candidate is the likely next one: its list loads meanwhile.
    if (!candidates.empty()) prefetch_node(candidates.front().node);
    // Every queued candidate carries its node: entries and neighbours are queued only once
    // their table entry held one, and a stored node is never taken out of the table.
    const HnswNode* node = c.node;
    if (node->level < layer) continue;

    const VersionedNeighbors& list = node->layer(layer);
    // The list is read without its lock (see NeighborList), so searches on many threads
    // write nothing they share. Two passes: the first marks every neighbour visited (in
    // list order, as one pass would) and gathers the unvisited ones; the second measures
    // them in the same order with their vectors and table entries fetched a few neighbours
    // ahead. When a writer changed the list during
    // the first pass, its marks are taken back and the list is read again, so the search
    // sees one list the node held.
    for (;;) {
      const NeighborList::ReadTicket read = list.neighbors.begin_read();
      fresh.clear();
      for (std::uint32_t i = 0; i < read.size; ++i) {
        const std::uint32_t u = NeighborList::id(read, i);
        if (visited.test_and_set(u)) continue;
        fresh.push_back(u);
      }
      if (list.neighbors.unchanged(read)) break;
      for (const std::uint32_t u : fresh) visited.unset(u);
    }
    // Ids past the table (never stored by an insert) are only marked.
    std::erase_if(fresh, [table_size](std::uint32_t u) { return u >= table_size; });
    const std::size_t count = fresh.size();
    for (std::size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) {
      prefetch_vector(slots.slot(fresh[i]), vector_bytes, kPrefetchLines);
    }
    float paired[2];
    bool have_paired = false;  // paired[1] holds the distance of neighbour i
    // A 32-bit or 16-bit neighbour is measured before its table entry is read: every id in
    // a list is of a node published before it was linked (an unpublished slot would only
    // give a distance that is dropped), and only a neighbour that enters the queues needs
    // its entry. Other forms decode their stored vector and check the entry first.
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kPrefetchAhead < count) {
        prefetch_vector(slots.slot(fresh[i + kPrefetchAhead]), vector_bytes, kPrefetchLines);
        prefetch_line(&table[fresh[i + kPrefetchAhead]]);
      }
      const std::uint32_t u = fresh[i];
      float d;
      if (have_paired) {
        d = paired[1];
        have_paired = false;
      } else if ((direct || words) && i + 1 < count) {
        // This neighbour and the next measured together (the same bits as one by one);
        // each is still taken in list order below.
        const std::uint32_t next = fresh[i + 1];
        if (direct) {
          measure.f32_pair(f32_at(u), f32_at(next), paired);
        } else {
          words.pair(words_at(u), words_at(next), paired);
        }
        d = paired[0];
        have_paired = true;
      } else {
        if (!(direct || words) && table[u].node == nullptr) continue;
        d = distance_to(u);
      }
      if (memo != nullptr) memo->put(u, d);
      const bool full = results.size() >= ef;
      if (full && !beats(d, results.front().distance)) continue;
      const DenseEntry& e = table[u];
      if (e.node == nullptr) continue;
      const LayerCandidate found{e.id, d, u, e.node.get()};
      candidates.push_back(found);
      std::push_heap(candidates.begin(), candidates.end(), FartherFirst{});
      // A superseded node guides the search but is not a result.
      if (check_superseded && e.node->superseded()) continue;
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
    const std::uint32_t dense = nodes_.dense_id_of(e.id);
    if (dense != kNoDenseId) resolved.push_back(LayerCandidate{e.id, e.distance, dense});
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
  // A query descends layer by layer, each search starting from the pairs the one above
  // handed out. Their dense ids are remembered per thread, so the entries of the next layer
  // resolve without a lookup in the id map: a remembered dense id is used only when its
  // table entry still names the same id and its node is not superseded, which is exactly
  // when the id map holds that node.
  thread_local std::vector<LayerCandidate> handed_out;
  std::vector<LayerCandidate> resolved;
  resolved.reserve(entries.size());
  const bool check_superseded = any_superseded();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SearchCandidate& e = entries[i];
    std::uint32_t dense = kNoDenseId;
    if (i < handed_out.size() && handed_out[i].id == e.id) {
      const DenseEntry* known = tables.entry(handed_out[i].dense);
      if (known != nullptr && known->node != nullptr && known->id == e.id &&
          (!check_superseded || !known->node->superseded())) {
        dense = handed_out[i].dense;
      }
    }
    if (dense == kNoDenseId) dense = nodes_.dense_id_of(e.id);
    if (dense != kNoDenseId) resolved.push_back(LayerCandidate{e.id, e.distance, dense});
  }
  std::vector<LayerCandidate> found =
      search_layer(query, resolved, ef, layer, tables, SupersededNodes::kWaypointsOnly);
  std::vector<SearchCandidate> out = to_pairs(found);
  handed_out = std::move(found);
  return out;
}

std::vector<SearchCandidate> HnswIndex::search_layer_concurrent(
    const QuantizedVector& query, std::span<const SearchCandidate> entries, std::uint64_t ef,
    std::uint64_t layer) const {
  const std::vector<LayerCandidate> resolved = resolve_entries(entries);
  TablesView tables(*this);
  return to_pairs(search_layer(query, resolved, ef, layer, tables, SupersededNodes::kIncluded));
}

}  // namespace brivak::index
