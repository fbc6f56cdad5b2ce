// Neighbour selection and the edge operations that keep neighbour lists within their bounds.

#include <algorithm>
#include <bit>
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

// Room for up to 64 candidates, left uninitialised: a selection fills what it uses, and
// zeroing 2 KiB on every edge replacement is a measurable part of it.
union CandidateSlots {
  CandidateSlots() {}
  LayerCandidate items[64];
};

// The statuses of a list in selection order: entries from `selected` on (of `size`) pruned.
std::uint64_t pruned_from(std::size_t selected, std::size_t size) {
  if (selected >= size) return 0;
  const std::size_t pruned = size - selected;
  return pruned >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << pruned) - 1) << selected;
}

// Records that `list` (its current version) is in selection order: its first `selected`
// entries selected, the rest of its first `size` pruned. List write-locked.
void mark_selection_order(VersionedNeighbors& list, std::size_t selected, std::size_t size) {
  list.pruned_mask = pruned_from(selected, size);
  list.statuses_version = list.version;
  list.sorted_runs = true;
}

// Whether every distance is a number and no two are equal: the distance order of the
// candidates is then unique, and statuses learned in it hold in any later list. A list in
// ascending order is checked in one pass.
bool distinct_distances(std::span<const LayerCandidate> candidates) {
  bool ascending = true;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (std::isnan(candidates[i].distance)) return false;
    ascending = ascending && (i == 0 || candidates[i - 1].distance < candidates[i].distance);
  }
  if (ascending) return true;
  boost::container::small_vector<float, 80> d;
  for (const LayerCandidate& c : candidates) d.push_back(c.distance);
  std::sort(d.begin(), d.end());
  return std::adjacent_find(d.begin(), d.end(), [](float a, float b) { return !(a < b); }) ==
         d.end();
}

// m * 10 without overflow.
std::uint64_t ten_times(std::uint64_t m) {
  return m > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                            : m * 10;
}

}  // namespace

namespace {

// One vector's distances to published nodes, two at a time where the rule has a kernel for
// two vectors (32-bit floats, or 16-bit words): the same bits as one by one.
class PairedDistance {
 public:
  PairedDistance(const QueryDistance& from, const TablesView& tables, bool pq)
      : from_(from),
        tables_(tables),
        slots_(tables.vectors().addressing()),
        capacity_(tables.vectors().capacity()),
        pq_(pq),
        direct_(!pq && from.f32_direct() &&
                tables.vectors().precision() == VectorPrecision::kF32) {
    take_words();
  }

  // Takes the words kernel again after the measured vector was retargeted (32-bit vectors
  // measured directly use none).
  void take_words() {
    if (direct_) return;
    words_ = pq_ ? QueryDistance::Words() : from_.words(tables_.vectors().precision());
  }
  // Whether pair() may measure `dense` (with another such node).
  bool pairs(std::uint32_t dense) const { return (direct_ || words_) && dense < capacity_; }
  // The distances to `a` and `b` into out[0] and out[1]. Precondition: pairs(a), pairs(b).
  void pair(std::uint32_t a, std::uint32_t b, float* out) const {
    if (direct_) {
      from_.f32_pair(f32_at(a), f32_at(b), out);
    } else {
      words_.pair(words_at(a), words_at(b), out);
    }
  }
  // The distance to the published node `dense`.
  float operator()(std::uint32_t dense) const {
    if (dense < capacity_) {
      if (direct_) return from_.f32(f32_at(dense));
      if (words_) return words_(words_at(dense));
    }
    return distance_to_entry(from_, dense, tables_);
  }

 private:
  const float* f32_at(std::uint32_t d) const {
    return reinterpret_cast<const float*>(slots_.slot(d));
  }
  const std::uint16_t* words_at(std::uint32_t d) const {
    return reinterpret_cast<const std::uint16_t*>(slots_.slot(d));
  }

  const QueryDistance& from_;
  const TablesView& tables_;
  const VectorTable::Addressing slots_;
  const std::uint64_t capacity_;
  const bool pq_;
  const bool direct_;
  QueryDistance::Words words_;
};

// The domination test of the diversity heuristic, for one candidate after another: whether
// a selected neighbour lies nearer to the candidate than the candidate lies to the common
// point. Selected neighbours that the triangle test rules out (|d(c,q) - d(s,q)| >= d(c,q))
// and unpublished ones are not measured; the rest are measured two at a time, and the test
// stops at the first one found nearer: which one dominates does not matter, only whether
// one does. The distance rule and kernels are chosen once, for the first candidate measured.
class DominationTest {
 public:
  // Whether the selected neighbours are known to be published (their table entries need
  // not be read).
  enum Published { kCheck, kAllPublished };
  // `memo`, when given, holds distances from the node being linked (see DistanceMemo):
  // distances from it, and with a rule that measures both ways alike distances to it, are
  // looked up there rather than measured.
  DominationTest(const HnswIndex& index, const TablesView& tables, Published published = kCheck,
                 const DistanceMemo* memo = nullptr)
      : index_(index),
        tables_(tables),
        check_published_(published == kCheck),
        memo_(memo != nullptr && memo->owner() != kNoDenseId && !index.pq_trained() ? memo
                                                                                    : nullptr),
        both_ways_(memo_ != nullptr && symmetric_rule(index)) {}

  // `cv` is c's stored vector, a view into the vector table. When c is dominated and `by`
  // is given, *by receives the dense id of a selected neighbour that dominates it.
  bool operator()(const LayerCandidate& c, QuantizedVector cv,
                  std::span<const LayerCandidate> selected, std::uint32_t* by = nullptr) {
    std::uint32_t unused;
    std::uint32_t& dominator = by != nullptr ? *by : unused;
    const bool from_owner = memo_ != nullptr && c.dense == memo_->owner();
    // Distances looked up first: one of them may settle the test before any is measured.
    // From the owner every selected entry may be in the memo; from another candidate only
    // the owner's entry may be, when the rule measures both ways alike.
    std::size_t looked_up = selected.size();  // the owner's entry, when its distance is known
    if (from_owner) {
      bool unknown = false;
      for (const LayerCandidate& s : selected) {
        if (!weighed(c, s)) continue;
        const float* known = memo_->find(s.dense);
        if (known == nullptr) {
          unknown = true;
        } else if (*known < c.distance) {
          dominator = s.dense;
          return true;
        }
      }
      if (!unknown) return false;
    } else if (both_ways_) {
      for (std::size_t i = 0; i < selected.size(); ++i) {
        if (selected[i].dense != memo_->owner()) continue;
        const float* known = weighed(c, selected[i]) ? memo_->find(c.dense) : nullptr;
        if (known != nullptr && *known < c.distance) {
          dominator = selected[i].dense;
          return true;
        }
        if (known != nullptr) looked_up = i;
        break;
      }
    }
    bool bound = false;  // bound on first use: the triangle test settles many
    std::uint32_t waiting = kNoDenseId;  // a neighbour to measure with the next one
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const LayerCandidate& s = selected[i];
      if (i == looked_up || !weighed(c, s)) continue;
      if (from_owner && memo_->find(s.dense) != nullptr) continue;
      if (!bound) {
        bind(std::move(cv));
        bound = true;
      }
      if (waiting == kNoDenseId && measure_->pairs(s.dense)) {
        waiting = s.dense;
        continue;
      }
      if (waiting != kNoDenseId) {
        float d[2];
        measure_->pair(waiting, s.dense, d);
        if (d[0] < c.distance || d[1] < c.distance) {
          dominator = d[0] < c.distance ? waiting : s.dense;
          return true;
        }
        waiting = kNoDenseId;
        continue;
      }
      if ((*measure_)(s.dense) < c.distance) {
        dominator = s.dense;
        return true;
      }
    }
    if (waiting != kNoDenseId && (*measure_)(waiting) < c.distance) {
      dominator = waiting;
      return true;
    }
    return false;
  }

 private:
  void bind(QuantizedVector cv) {
    current_ = std::move(cv);  // a view stays a view: no payload is copied
    if (from_.has_value() && from_->retargets_to(current_)) {
      from_->retarget(current_);
      measure_->take_words();
      return;
    }
    measure_.reset();
    from_.emplace(static_cast<DistanceMetric>(index_.metric()), index_.normalize_cosine(),
                  index_.pq_trained(), current_);
    measure_.emplace(*from_, tables_, index_.pq_trained());
  }

  // Whether s is measured against c: the triangle test does not rule it out, and it is
  // published.
  bool weighed(const LayerCandidate& c, const LayerCandidate& s) const {
    if (std::fabs(c.distance - s.distance) >= c.distance) return false;
    if (!check_published_) return true;
    const DenseEntry* se = tables_.entry(s.dense);
    return se != nullptr && se->node != nullptr;
  }

  // Whether the rule gives d(a, b) and d(b, a) the same bits: its kernels treat both
  // vectors alike (a product or a difference per element, summed in one order). Cosine
  // without normalised vectors divides by two norms and is left out.
  static bool symmetric_rule(const HnswIndex& index) {
    const auto metric = static_cast<DistanceMetric>(index.metric());
    return metric != DistanceMetric::kCosine || index.normalize_cosine();
  }

  const HnswIndex& index_;
  const TablesView& tables_;
  const bool check_published_;
  const DistanceMemo* const memo_;
  const bool both_ways_;
  QuantizedVector current_;  // the candidate measured from (a view into the vector table)
  std::optional<QueryDistance> from_;
  std::optional<PairedDistance> measure_;
};

}  // namespace

namespace {

// The diversity heuristic over a full list's m entries and one new candidate (m + 1
// candidates, the new one last), for edge replacement. With more candidates than m, the
// selection keeps all but one: the last dominated candidate in distance order, or the
// farthest when the first m are all selected. Removing a dominated candidate changes no
// other candidate's outcome (only selected ones dominate), so the outcomes of the entries
// the selection keeps are those of the heuristic over the kept list alone, and the next
// replacement can start from them: an entry selected before stays selected unless the new
// candidate, once selected, dominates it (or an entry that rose to selected does); an entry
// dominated before stays dominated until some selected entry ahead of it turns dominated.
// Only those cases are measured.
struct StatusSelection {
  bool usable = false;  // false: equal or not-a-number distances; run the plain selection
  bool keeps_new = false;
  std::uint32_t selection[64];  // dense ids in selection order (m is at most 64)
  std::size_t selection_size = 0;
  std::size_t selected = 0;  // the leading entries of `selection` that are selected
  std::uint64_t entries_mask = 0;    // dominated entries of the list, when !keeps_new
  std::uint32_t left_out = kNoDenseId;  // the entry the selection drops, when keeps_new
  float distance[64];  // of the entries of `selection`
};

// A float's bits as an unsigned integer of the same order (not-a-number aside): negative
// values have every bit flipped, the others only the sign bit.
std::uint32_t ordered_bits(float d) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Sorts the distinct keys of a candidate list. A list left by an edge replacement is its
// selected entries then its pruned ones, each run ascending, and the new candidate comes
// last: two runs are merged and the last key inserted, in linear time. Other lists are
// sorted in full.
void sort_keys(std::uint64_t* keys, std::size_t n) {
  if (n < 2) return;
  const std::size_t last = n - 1;
  auto run_end = [&](std::size_t from) {
    std::size_t i = from;
    while (i + 1 < last && keys[i] < keys[i + 1]) ++i;
    return std::min(i + 1, last);
  };
  const std::size_t first_end = run_end(0);
  if (first_end < last && run_end(first_end) < last) {
    std::sort(keys, keys + n);
    return;
  }
  std::uint64_t merged[65];
  std::merge(keys, keys + first_end, keys + first_end, keys + last, merged);
  const std::uint64_t fresh = keys[last];
  std::size_t at = 0;
  for (; at < last && merged[at] < fresh; ++at) keys[at] = merged[at];
  keys[at] = fresh;
  for (; at < last; ++at) keys[at + 1] = merged[at];
}

StatusSelection select_with_statuses(const HnswIndex& index,
                                     std::span<const LayerCandidate> candidates,
                                     bool statuses_known, std::uint64_t known, std::uint64_t m,
                                     const TablesView& tables, const DistanceMemo* memo) {
  StatusSelection out;
  const std::size_t n = candidates.size();
  const std::size_t fresh = n - 1;
  // Distinct, ordered distances make the distance order unique, so an outcome learned over
  // one candidate list holds in the next. Any sort then gives that order: the distances are
  // sorted as integer keys (their bits mapped to an order-keeping integer, position in the
  // low half), and equal distances found afterwards leave the selection to the plain path.
  std::uint64_t keys[65];
  for (std::size_t i = 0; i < n; ++i) {
    const float d = candidates[i].distance;
    if (std::isnan(d)) return out;
    keys[i] = (std::uint64_t{ordered_bits(d)} << 32) | i;
  }
  sort_keys(keys, n);
  std::uint8_t order[65];
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = static_cast<std::uint8_t>(keys[i]);
    if (i > 0 && !(candidates[order[i - 1]].distance < candidates[order[i]].distance)) return out;
  }
  out.usable = true;

  DominationTest dominated(index, tables, DominationTest::kCheck, memo);
  // Plain arrays: m is at most 64, and these run once per full-list edge.
  CandidateSlots slots;
  LayerCandidate* const selected = slots.items;
  std::size_t selected_size = 0;
  std::size_t pruned_size = 0;
  std::uint8_t selected_at[65];  // candidate positions of the selected and pruned ones
  std::uint8_t pruned_at[65];
  std::uint64_t entry_pruned = 0;  // by list position
  bool fresh_selected = false;
  bool turned = false;  // a selected entry turned dominated
  bool risen = false;   // a dominated entry turned selected
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = order[i];
    const LayerCandidate& c = candidates[k];
    const std::span<const LayerCandidate> ahead(selected, selected_size);
    bool is_pruned;
    if (k == fresh || !statuses_known) {
      is_pruned = dominated(c, tables.dense_vector(c.dense), ahead);
    } else if (((known >> k) & 1) == 0) {
      // Not dominated by the entries selected before: only the new candidate, and entries
      // that rose to selected, may dominate it.
      if (!fresh_selected) {
        is_pruned = false;
      } else if (risen) {
        is_pruned = dominated(c, tables.dense_vector(c.dense), ahead);
      } else {
        is_pruned = dominated(c, tables.dense_vector(c.dense),
                              std::span<const LayerCandidate>(&candidates[fresh], 1));
      }
      turned |= is_pruned;
    } else {
      // Its dominator is still selected unless some selected entry turned dominated.
      is_pruned = !turned || dominated(c, tables.dense_vector(c.dense), ahead);
      risen |= !is_pruned;
    }
    if (is_pruned) {
      if (k != fresh) entry_pruned |= std::uint64_t{1} << k;
      if (pruned_size < m) pruned_at[pruned_size++] = static_cast<std::uint8_t>(k);
      continue;
    }
    fresh_selected |= k == fresh;
    selected_at[selected_size] = static_cast<std::uint8_t>(k);
    selected[selected_size++] = c;
    if (selected_size >= m) break;
  }
  const std::size_t chosen = selected_size;
  out.selection_size = std::min<std::size_t>(m, chosen + pruned_size);
  // Every candidate but one is kept: the new one, or the entry found by elimination.
  std::uint64_t kept = 0;  // list positions of the kept entries
  for (std::size_t i = 0; i < out.selection_size; ++i) {
    const std::size_t k = i < chosen ? selected_at[i] : pruned_at[i - chosen];
    out.selection[i] = candidates[k].dense;
    out.distance[i] = candidates[k].distance;
    if (k == fresh) {
      out.keeps_new = true;
    } else {
      kept |= std::uint64_t{1} << k;
    }
  }
  for (std::size_t k = 0; k < fresh && out.keeps_new; ++k) {
    if (((kept >> k) & 1) == 0) out.left_out = candidates[k].dense;
  }
  out.selected = chosen;
  // Left out, the new candidate was dominated or never reached: every entry was weighed.
  out.entries_mask = entry_pruned;
  return out;
}

// Edge replacement on a full list held in selection order (its k selected entries, then its
// pruned ones, each run ascending in distance from the owner) with those statuses known. A
// new candidate changes no status ahead of it, so the outcome follows from where it falls in
// the two runs, whether a selected entry ahead dominates it, and, when it is selected,
// whether it dominates a selected entry behind it that the scan reaches. Only those
// distances are measured: the selected run, a binary search through the pruned run, and the
// domination tests, instead of every entry. Anything else (equal distances, a selected entry
// turning dominated) is left undecided for the full replacement.
struct RunsOutcome {
  enum class Kind { kUndecided, kLeftOut, kTaken };
  Kind kind = Kind::kUndecided;
  std::uint32_t selection[64];  // when taken: the new list, in selection order
  std::size_t size = 0;
  std::size_t selected = 0;  // the leading entries of `selection` that are selected
  std::uint32_t left_out = kNoDenseId;
  // A list one over its limit drops two entries: `left_out`, then this one.
  std::uint32_t left_out_next = kNoDenseId;
  // When taken: the distances of `selection`'s entries, not a number where not measured,
  // and for its pruned entries a selected entry that dominates each (or kNoDenseId).
  float distance[64];
  std::uint32_t dominator[64];
  RunsOutcome() { std::fill(std::begin(dominator), std::end(dominator), kNoDenseId); }
};

// Whether `dense` is one of the first `n` candidates.
bool holds(const LayerCandidate* candidates, std::size_t n, std::uint32_t dense) {
  for (std::size_t i = 0; i < n; ++i) {
    if (candidates[i].dense == dense) return true;
  }
  return false;
}

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

// How many entries ahead of the one measured a list's vectors are fetched: the entries are
// random nodes, mostly not in cache.
constexpr std::size_t kFetchAhead = 4;

// Fetches the vectors of the entries `dense(i)` for i in [begin, end).
template <typename Dense>
void fetch_vectors(const VectorTable& vectors, std::size_t begin, std::size_t end, Dense dense) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t d = dense(i);
    if (d < vectors.capacity()) prefetch_vector(vectors.slot(d), vectors.vector_bytes(), 8);
  }
}

// Measures the distances to the entries `dense(i)` for i in [begin, end), passing each to
// `store(i, distance)`: two at a time where the kernels take both, with the vectors of the
// entries kFetchAhead further on (below `limit`) fetched meanwhile. The first kFetchAhead
// are the caller's to fetch.
template <typename Dense, typename Store>
void measure_in_pairs(const PairedDistance& measure, const VectorTable& vectors,
                      std::size_t begin, std::size_t end, std::size_t limit, Dense dense,
                      Store store) {
  for (std::size_t i = begin; i < end; i += 2) {
    fetch_vectors(vectors, std::min(i + kFetchAhead, limit), std::min(i + kFetchAhead + 2, limit),
                  dense);
    const std::uint32_t a = dense(i);
    if (i + 1 < end && measure.pairs(a) && measure.pairs(dense(i + 1))) {
      float d[2];
      measure.pair(a, dense(i + 1), d);
      store(i, d[0]);
      store(i + 1, d[1]);
    } else {
      store(i, measure(a));
      if (i + 1 < end) store(i + 1, measure(dense(i + 1)));
    }
  }
}

// The distances from a list's owner to the entries of its pruned run, each measured when
// first needed and then kept.
class PrunedDistances {
 public:
  PrunedDistances(std::span<const std::uint32_t> run, const PairedDistance& measure,
                  const VectorTable& vectors)
      : run_(run), measure_(measure), vectors_(vectors) {}

  // The distance of entry j when measured or given, else not a number.
  float known(std::size_t j) const {
    return ((measured_ >> j) & 1) != 0 ? distance_[j] : kUnknown;
  }
  // Takes the distances of the first `count` entries as given.
  void give(const float* distance, std::size_t count) {
    for (std::size_t j = 0; j < std::min(count, run_.size()); ++j) {
      distance_[j] = distance[j];
      measured_ |= std::uint64_t{1} << j;
    }
  }
  float operator()(std::size_t j) {
    if (((measured_ >> j) & 1) == 0) {
      distance_[j] = measure_(run_[j]);
      measured_ |= std::uint64_t{1} << j;
    }
    return distance_[j];
  }
  // Measures the entries from `from` on that are not measured yet, two at a time, with
  // their vectors fetched a few entries ahead.
  void measure_from(std::size_t from) {
    std::uint8_t due[64];
    std::size_t n = 0;
    for (std::size_t j = from; j < run_.size(); ++j) {
      if (((measured_ >> j) & 1) == 0) due[n++] = static_cast<std::uint8_t>(j);
    }
    auto dense = [&](std::size_t i) { return run_[due[i]]; };
    fetch_vectors(vectors_, 0, std::min(n, kFetchAhead), dense);
    measure_in_pairs(measure_, vectors_, 0, n, n, dense,
                     [&](std::size_t i, float d) { distance_[due[i]] = d; });
    for (std::size_t i = 0; i < n; ++i) measured_ |= std::uint64_t{1} << due[i];
  }

 private:
  const std::span<const std::uint32_t> run_;  // at most 64 entries
  const PairedDistance& measure_;
  const VectorTable& vectors_;
  float distance_[64];
  std::uint64_t measured_ = 0;
};

// Where `d` falls in the pruned run (ascending, `np` entries whose distances `pruned_at`
// measures on demand): the first entry farther than it. Empty when a distance is not a
// number or equals `d`: the order is then not strict, and the full replacement decides.
template <typename PrunedDistance>
std::optional<std::size_t> pruned_position(PrunedDistance& pruned_at, std::size_t np, float d) {
  std::size_t lo = 0;
  std::size_t hi = np;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const float e = pruned_at(mid);
    if (std::isnan(e)) return std::nullopt;
    if (e < d) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < np && !(d < pruned_at(lo))) return std::nullopt;
  return lo;
}

// The new candidate, selected at position `at` of the selected run, dominates the selected
// entry `turned` behind it. Nothing ahead of that entry changes; behind it the heuristic runs
// again over the rest of the selected run and the pruned entries farther than it (measured
// now; the nearer pruned ones stay pruned and keep their order ahead of any pruned later).
// A selected entry behind it was dominated by none of the old selected ahead of it, so it is
// tested only against the new candidate and the entries that rose to selected; a pruned
// entry lost its dominator perhaps, so it is tested against every selected entry ahead.
RunsOutcome cascade(const HnswIndex& index, std::span<const std::uint32_t> list, std::size_t k,
                    const LayerCandidate& fresh, std::size_t at, std::size_t turned,
                    const LayerCandidate* selected, PrunedDistances& pruned_at,
                    const TablesView& tables, const DistanceMemo* memo,
                    const std::uint32_t* list_dominator) {
  using Kind = RunsOutcome::Kind;
  RunsOutcome out;
  const std::size_t m = list.size();
  const std::size_t np = m - k;
  const float pivot = selected[turned].distance;
  // The first pruned entry farther than the turned one.
  const std::optional<std::size_t> tail_at = pruned_position(pruned_at, np, pivot);
  if (!tail_at.has_value()) return out;
  const std::size_t first_tail = *tail_at;
  // The scan below reaches every pruned entry from there on.
  pruned_at.measure_from(first_tail);

  // Selected so far, in distance order; the new candidate and risen entries also apart.
  CandidateSlots ahead_slots;
  LayerCandidate* const ahead = ahead_slots.items;
  std::size_t ahead_size = 0;
  for (std::size_t i = 0; i < at; ++i) ahead[ahead_size++] = selected[i];
  ahead[ahead_size++] = fresh;
  for (std::size_t i = at; i < turned; ++i) ahead[ahead_size++] = selected[i];
  CandidateSlots fresh_slots;
  LayerCandidate* const newly = fresh_slots.items;
  std::size_t newly_size = 0;
  newly[newly_size++] = fresh;

  // The tail behind the turned entry: the selected run's rest and the pruned run's tail,
  // merged by distance. Pruned ones in the order found.
  std::uint32_t tail_pruned[65];
  float tail_pruned_distance[65];
  std::uint32_t tail_pruned_by[65];
  std::size_t tail_pruned_size = 0;
  tail_pruned_distance[tail_pruned_size] = pivot;
  tail_pruned_by[tail_pruned_size] = fresh.dense;
  tail_pruned[tail_pruned_size++] = selected[turned].dense;
  std::uint32_t reached_none = kNoDenseId;  // an entry the scan never reaches
  DominationTest dominated(index, tables, DominationTest::kAllPublished, memo);
  std::size_t i = turned + 1;
  std::size_t j = first_tail;
  float last = pivot;
  while (i < k || j < np) {
    const bool from_selected =
        j >= np || (i < k && selected[i].distance < pruned_at(j));
    LayerCandidate c;
    std::uint32_t was = kNoDenseId;  // a pruned entry's dominator in the last selection
    if (from_selected) {
      c = selected[i++];
    } else {
      c.id = 0;
      c.dense = list[k + j];
      c.distance = pruned_at(j);
      if (list_dominator != nullptr) was = list_dominator[k + j];
      ++j;
    }
    if (std::isnan(c.distance) || !(last < c.distance)) return out;  // equal distances
    last = c.distance;
    if (ahead_size >= m) {
      // m are selected before this one: it is never reached (at most one is, m + 1 in all).
      reached_none = c.dense;
      continue;
    }
    std::uint32_t by = kNoDenseId;
    bool is_pruned;
    if (from_selected) {
      is_pruned = dominated(c, tables.dense_vector(c.dense),
                            std::span<const LayerCandidate>(newly, newly_size), &by);
    } else if (was != kNoDenseId && holds(ahead, ahead_size, was)) {
      // Its dominator is still selected and ahead of it: the same distances give the same
      // test, so it stays dominated without a measurement.
      is_pruned = true;
      by = was;
    } else {
      is_pruned = dominated(c, tables.dense_vector(c.dense),
                            std::span<const LayerCandidate>(ahead, ahead_size), &by);
    }
    if (is_pruned) {
      tail_pruned_distance[tail_pruned_size] = c.distance;
      tail_pruned_by[tail_pruned_size] = by;
      tail_pruned[tail_pruned_size++] = c.dense;
      continue;
    }
    ahead[ahead_size++] = c;
    if (!from_selected) newly[newly_size++] = c;
  }

  // Selected in order, then the pruned: the nearer pruned run, then the tail's pruned.
  std::size_t n = 0;
  for (std::size_t a = 0; a < ahead_size; ++a) {
    out.distance[n] = ahead[a].distance;
    out.selection[n++] = ahead[a].dense;
  }
  out.selected = n;
  std::uint32_t dropped = reached_none;
  for (std::size_t p = 0; p < first_tail; ++p) {
    if (n < m) {
      out.distance[n] = pruned_at.known(p);
      out.dominator[n] = list_dominator != nullptr ? list_dominator[k + p] : kNoDenseId;
      out.selection[n++] = list[k + p];
    } else {
      dropped = list[k + p];
    }
  }
  for (std::size_t p = 0; p < tail_pruned_size; ++p) {
    if (n < m) {
      out.distance[n] = tail_pruned_distance[p];
      out.dominator[n] = tail_pruned_by[p];
      out.selection[n++] = tail_pruned[p];
    } else {
      dropped = tail_pruned[p];
    }
  }
  if (n != m || dropped == kNoDenseId) return out;  // one of the m + 1 is always left out
  out.size = n;
  out.left_out = dropped;
  out.kind = Kind::kTaken;
  return out;
}

// The list holds m entries, or m + 1 when it kept a dropped anchored edge: then its last
// entry is the farthest pruned one (the selection before had fewer than m selected, so it
// reached every entry), and the m + 2 candidates drop the two farthest pruned ones.
RunsOutcome replace_in_runs(const HnswIndex& index, std::span<const std::uint32_t> list,
                            std::size_t k, std::size_t m, const LayerCandidate& fresh,
                            const PairedDistance& measure, const TablesView& tables,
                            const DistanceMemo* memo, RunDistances::Known known) {
  using Kind = RunsOutcome::Kind;
  RunsOutcome out;
  const float dt = fresh.distance;
  const bool over = list.size() == m + 1;
  if (std::isnan(dt) || k > m || m == 0 || (list.size() != m && !over) ||
      (over && (k == 0 || k >= m))) {
    return out;
  }
  // The entries past the limit's last one are dropped with it when the new one is kept.
  const std::uint32_t beyond = over ? list[m] : kNoDenseId;
  // The selected entries are random nodes, mostly not in cache: their vectors load a pair or
  // two ahead of the one measured.
  const VectorTable& vectors = tables.vectors();
  auto entry = [&](std::size_t i) { return list[i]; };
  if (known.count < k) {
    fetch_vectors(vectors, known.count, std::min(k, known.count + kFetchAhead), entry);
  }
  // Only published lists are kept in selection order, and a published node stays so: the
  // entries' table records are not read (their ids are not needed either).
  CandidateSlots slots;
  LayerCandidate* const selected = slots.items;
  for (std::size_t i = 0; i < k; ++i) {
    selected[i].id = 0;
    selected[i].dense = list[i];
  }
  // The selected run is measured from its nearest entry on, two at a time, only as far as
  // the call needs: to the new candidate's place when a selected entry ahead dominates it,
  // to the end otherwise.
  std::size_t measured_run = 0;  // selected[0, measured_run) carry their distances
  // Kept by the last replacement: the bits a measurement gives.
  for (; measured_run < std::min(k, known.count); ++measured_run) {
    selected[measured_run].distance = known.distance[measured_run];
  }
  auto measure_selected = [&](std::size_t end) {
    if (measured_run >= std::min(end, k)) return;
    // Whole pairs from the first unmeasured entry, the last one past `end` when the run goes on.
    const std::size_t to = std::min(measured_run + (std::min(end, k) - measured_run + 1) / 2 * 2, k);
    measure_in_pairs(measure, vectors, measured_run, to, k, entry,
                     [&](std::size_t i, float d) { selected[i].distance = d; });
    measured_run = to;
  };
  // The runs were strictly ascending when the statuses were learned; check rather than trust.
  std::size_t checked = 0;  // selected[0, checked) found strictly ascending
  auto ascending_to = [&](std::size_t end) {
    for (; checked < end; ++checked) {
      const float d = selected[checked].distance;
      if (std::isnan(d) || (checked > 0 && !(selected[checked - 1].distance < d))) return false;
    }
    return true;
  };
  // The new candidate's place: the first selected entry not nearer than it.
  std::size_t at = 0;
  for (;; ++at) {
    if (at == measured_run) {
      if (at == k) break;
      measure_selected(at + 2);
    }
    if (!ascending_to(at + 1)) return out;
    if (!(selected[at].distance < dt)) break;
  }
  if (at < k && !(dt < selected[at].distance)) return out;  // equal distances
  const std::size_t np = list.size() - k;
  if (np == 0 && at == k) {
    // m entries are selected before the scan reaches the new candidate.
    out.kind = Kind::kLeftOut;
    return out;
  }

  // Pruned entries' distances, measured as the binary search needs them.
  PrunedDistances pruned_at(list.subspan(k), measure, tables.vectors());
  if (known.count > k) pruned_at.give(known.distance + k, known.count - k);
  // A pruned entry's dominator in the last selection, by list position.
  auto dominator_of = [&](std::size_t position) {
    return known.dominator != nullptr && position < 64 ? known.dominator[position] : kNoDenseId;
  };
  DominationTest dominated(index, tables, DominationTest::kAllPublished, memo);
  std::uint32_t fresh_by = kNoDenseId;
  if (dominated(fresh, tables.dense_vector(fresh.dense),
                std::span<const LayerCandidate>(selected, at), &fresh_by)) {
    if (np == 0) {
      out.kind = Kind::kLeftOut;
      return out;
    }
    const std::optional<std::size_t> position = pruned_position(pruned_at, np, dt);
    if (!position.has_value()) return out;
    const std::size_t lo = *position;
    // The fill takes m - k of the pruned candidates, in distance order.
    const std::size_t filled = m - k;
    if (lo >= filled) {
      // Among the last pruned candidates: the fill stops before it.
      out.kind = Kind::kLeftOut;
      return out;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < k; ++i) {
      out.distance[n] = i < measured_run ? selected[i].distance : kUnknown;
      out.selection[n++] = list[i];
    }
    for (std::size_t j = 0; j + 1 < filled; ++j) {
      if (j == lo) {
        out.distance[n] = dt;
        out.dominator[n] = fresh_by;
        out.selection[n++] = fresh.dense;
      }
      out.distance[n] = pruned_at.known(j);
      out.dominator[n] = dominator_of(k + j);
      out.selection[n++] = list[k + j];
    }
    if (lo == filled - 1) {
      out.distance[n] = dt;
      out.dominator[n] = fresh_by;
      out.selection[n++] = fresh.dense;
    }
    out.size = n;
    out.selected = k;
    out.left_out = list[m - 1];
    out.left_out_next = beyond;
    out.kind = Kind::kTaken;
    return out;
  }
  // Selected: the selected entries behind it that the scan reaches must stay selected. With
  // no pruned entry the scan stops at m selected, before the last one.
  measure_selected(k);
  if (!ascending_to(k)) return out;
  const std::size_t reach = np == 0 ? k - 1 : k;
  for (std::size_t i = at; i < reach; ++i) {
    if (dominated(selected[i], tables.dense_vector(selected[i].dense),
                  std::span<const LayerCandidate>(&fresh, 1))) {
      if (over) return out;  // rerun in full
      return cascade(index, list, k, fresh, at, i, selected, pruned_at, tables, memo,
                     known.dominator);
    }
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < at; ++i) {
    out.distance[n] = selected[i].distance;
    out.selection[n++] = list[i];
  }
  out.distance[n] = fresh.distance;
  out.selection[n++] = fresh.dense;
  for (std::size_t i = at; i < reach; ++i) {
    out.distance[n] = selected[i].distance;
    out.selection[n++] = list[i];
  }
  // The fill: the nearest pruned ones, up to m in all.
  for (std::size_t j = 0; j + reach + 1 < m; ++j) {
    out.distance[n] = pruned_at.known(j);
    out.dominator[n] = dominator_of(k + j);
    out.selection[n++] = list[k + j];
  }
  out.size = n;
  out.selected = reach + 1;
  out.left_out = list[m - 1];
  out.left_out_next = beyond;
  out.kind = Kind::kTaken;
  return out;
}

}  // namespace

// Returns the selected candidates (with their dense ids) in selection order. Every width,
// layer 0's included, takes the diversity heuristic: taking the m nearest instead gives a
// node in a tight cluster only neighbours of its own cluster, and a search that enters the
// wrong cluster on layer 0 could then never leave it.
// `chosen`, when given, receives how many leading entries of the result the heuristic
// selected (the rest are the pruned fill); it is left alone when no heuristic ran.
static DenseSelection select_dense(const HnswIndex& index,
                                   std::span<const LayerCandidate> candidates, std::uint64_t m,
                                   const TablesView& tables, std::size_t* chosen = nullptr,
                                   std::uint32_t* pruned_by = nullptr) {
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
  if (sorted.size() > ten_times(m)) sorted = sorted.first(ten_times(m));

  const VectorTable& vectors = tables.vectors();
  const std::size_t vector_bytes = vectors.vector_bytes();
  // The candidates' vectors are random nodes, mostly not in cache: the next candidates'
  // load while this one is tested. The selected ones stay cached from their own turn.
  constexpr std::size_t kAhead = 2;
  auto prefetch = [&](std::size_t i) {
    if (i >= sorted.size()) return;
    if (const DenseEntry* e = tables.entry(sorted[i].dense)) prefetch_line(e);
    if (sorted[i].dense < vectors.capacity()) {
      prefetch_vector(vectors.slot(sorted[i].dense), vector_bytes, 8);
    }
  };
  for (std::size_t i = 0; i < kAhead; ++i) prefetch(i);
  DenseSelection pruned;
  DominationTest dominated(index, tables);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    prefetch(i + kAhead);
    const LayerCandidate& c = sorted[i];
    std::uint32_t by = kNoDenseId;
    // A node's vector sits under its dense id, so a published candidate's vector is found
    // without loading its node (a random one, mostly not in cache).
    if (tables.node(c.dense) != nullptr &&
        dominated(c, tables.dense_vector(c.dense),
                  std::span<const LayerCandidate>(selected.data(), selected.size()), &by)) {
      if (pruned.size() < m) {
        if (pruned_by != nullptr) pruned_by[pruned.size()] = by;
        pruned.push_back(c);
      }
      continue;
    }
    selected.push_back(c);
    if (selected.size() >= m) break;
  }
  if (chosen != nullptr) *chosen = selected.size();
  for (const LayerCandidate& p : pruned) {
    if (selected.size() >= m) break;
    selected.push_back(p);
  }
  return selected;
}

boost::container::small_vector<std::uint32_t, 64> HnswIndex::select_neighbors(
    std::span<const LayerCandidate> candidates, std::uint64_t m, const TablesView& tables,
    std::size_t* chosen, std::uint32_t* pruned_by) const {
  boost::container::small_vector<std::uint32_t, 64> dense;
  for (const LayerCandidate& c : select_dense(*this, candidates, m, tables, chosen, pruned_by)) {
    dense.push_back(c.dense);
  }
  return dense;
}

void HnswIndex::note_selection_order(VersionedNeighbors& list, const HnswNode& owner,
                                     std::span<const LayerCandidate> candidates,
                                     std::size_t selection_size, std::size_t chosen,
                                     std::uint64_t m, std::uint64_t layer,
                                     const std::uint32_t* pruned_by) const {
  if (pq_trained() || plain_replacement_ || m > 64 || selection_size != m ||
      list.neighbors.size() != m || chosen > m) {
    return;
  }
  // Only published nodes come out of a layer search.
  if (!distinct_distances(candidates)) return;
  mark_selection_order(list, chosen, m);
  if (layer != 0 || run_distances_ == nullptr) return;
  // The selected run and the pruned run are each a subsequence of the candidates, taken in
  // their distance order.
  std::uint32_t dominators[64];
  std::fill(std::begin(dominators), std::end(dominators), kNoDenseId);
  for (std::size_t i = chosen; i < m && pruned_by != nullptr; ++i) {
    dominators[i] = pruned_by[i - chosen];
  }
  float distance[64];
  std::size_t count = 0;
  for (const std::size_t run_end : {chosen, m}) {
    std::size_t j = 0;
    for (; count < run_end; ++count) {
      while (j < candidates.size() && candidates[j].dense != list.neighbors[count]) ++j;
      if (j == candidates.size()) break;
      distance[count] = candidates[j++].distance;
    }
    if (count < run_end) break;
  }
  run_distances_->record(owner.dense_id, list.version, distance, count, dominators);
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

void HnswIndex::set_selection(VersionedNeighbors& list, const HnswNode& owner,
                              std::span<const std::uint32_t> selection, std::size_t selected,
                              std::uint32_t left_out, std::uint64_t layer,
                              const TablesView& tables, const float* distances,
                              const std::uint32_t* dominators) {
  DenseIdList next(selection.begin(), selection.end());
  // The one entry dropped keeps its place when it is an anchored edge (as replace_neighbors
  // keeps such edges), without a set of the kept ones.
  if (layer == 0 && left_out != kNoDenseId && anchored_edge(owner, left_out, tables)) {
    next.push_back(left_out);
  }
  list.neighbors.assign(next.begin(), next.end());
  ++list.version;
  // A kept anchored edge makes the list one more than the selection. With fewer than all
  // selected the heuristic reached every entry and dropped the farthest pruned one, so the
  // kept edge is that one, pruned, after the pruned run: the list is still in selection
  // order. Otherwise it was never reached, its status is unknown, and nothing is recorded.
  if (list.neighbors.size() == selection.size() ||
      (list.neighbors.size() == selection.size() + 1 && selected < selection.size())) {
    mark_selection_order(list, selected, selection.size());
    if (layer == 0 && distances != nullptr && run_distances_ != nullptr) {
      std::size_t count = 0;
      while (count < selection.size() && !std::isnan(distances[count])) ++count;
      run_distances_->record(owner.dense_id, list.version, distances, count, dominators);
    }
  }
}

namespace {

// After a replacement that ran the plain selection over every entry of a list and a new
// node: the list is the selection (`chosen` selected, then the pruned fill) in selection
// order, perhaps with one dropped anchored edge after it. With fewer than m selected the
// heuristic reached every candidate and dropped the farthest pruned ones, so such an edge is
// pruned and farther than the fill: the list is still in selection order. The statuses are
// recorded when the distances are distinct (the order is then unique) and every entry was
// measured (`entries` + 1 candidates).
void note_replacement_order(VersionedNeighbors& list, std::span<const LayerCandidate> candidates,
                            std::size_t entries, std::size_t selection_size, std::size_t chosen,
                            std::uint64_t m, bool eligible) {
  const std::size_t size = list.neighbors.size();
  if (!eligible || m > 64 || selection_size != m || chosen > m ||
      candidates.size() != entries + 1 || candidates.size() > 66 ||
      !(size == m || (size == m + 1 && chosen < m))) {
    return;
  }
  if (distinct_distances(candidates)) mark_selection_order(list, chosen, m);
}

}  // namespace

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
  const PairedDistance measure(from_f, tables, pq);
  const DenseEntry* te = tables.entry(to);
  const bool to_published = te != nullptr && te->node != nullptr;
  const bool statuses_known = list.statuses_version == list.version;
  const bool shortcuts = !pq && !plain_replacement_;
  // The new node's distances its own searches measured, when this runs while it is linked.
  const DistanceMemo& local_memo = DistanceMemo::local();
  const DistanceMemo* const memo = shortcuts && local_memo.owner() == to ? &local_memo : nullptr;
  // A list in selection order: m entries, or m + 1 when it kept an anchored edge that the
  // last replacement dropped (the status of the first m recorded, the last one pruned).
  if (shortcuts && m <= 64 && (count == m || (count == m + 1 && layer == 0)) && to_published &&
      statuses_known && list.sorted_runs) {
    const LayerCandidate fresh{te->id, from_f(to_vector), to};
    const std::size_t k = m - static_cast<std::size_t>(std::popcount(list.pruned_mask));
    const RunDistances::Known known = layer == 0 && run_distances_ != nullptr
                                          ? run_distances_->find(from.dense_id, list.version)
                                          : RunDistances::Known{};
    const RunsOutcome r = replace_in_runs(
        *this, std::span<const std::uint32_t>(list.neighbors.begin(), count), k, m, fresh,
        measure, tables, memo, known);
    if (replacement_counts_ != nullptr && r.kind != RunsOutcome::Kind::kUndecided) {
      replacement_counts_->runs.fetch_add(1, std::memory_order_relaxed);
      if (known.count > 0) replacement_counts_->kept.fetch_add(1, std::memory_order_relaxed);
    }
    if (r.kind == RunsOutcome::Kind::kLeftOut) return false;
    if (r.kind == RunsOutcome::Kind::kTaken && r.left_out_next == kNoDenseId) {
      set_selection(list, from, std::span<const std::uint32_t>(r.selection, r.size), r.selected,
                    r.left_out, layer, tables, r.distance, r.dominator);
      return true;
    }
    if (r.kind == RunsOutcome::Kind::kTaken) {
      // Two dropped: each stays when it is an anchored edge, in list order.
      const bool first = anchored_edge(from, r.left_out, tables);
      const bool second = anchored_edge(from, r.left_out_next, tables);
      if (first && second) {
        DenseIdList next(r.selection, r.selection + r.size);
        next.push_back(r.left_out);
        next.push_back(r.left_out_next);
        list.neighbors.assign(next.begin(), next.end());
        ++list.version;  // m + 2 entries: nothing learned is recorded
        return true;
      }
      set_selection(list, from, std::span<const std::uint32_t>(r.selection, r.size), r.selected,
                    first ? r.left_out : (second ? r.left_out_next : kNoDenseId), layer, tables,
                    r.distance, r.dominator);
      return true;
    }
  }
  for (std::uint32_t u : list.neighbors) {
    if (const DenseEntry* e = tables.entry(u)) prefetch_line(e);
  }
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
    float d;
    if (have_paired) {
      d = paired[1];
      have_paired = false;
    } else if (i + 1 < count && measure.pairs(u) && measure.pairs(list.neighbors[i + 1]) &&
               tables.node(list.neighbors[i + 1]) != nullptr) {
      // This neighbour and the next published one measured together.
      measure.pair(u, list.neighbors[i + 1], paired);
      d = paired[0];
      have_paired = true;
    } else {
      d = pq ? calculate_distance_pq(f, tables.dense_vector(u)) : measure(u);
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
  const std::optional<NodeId> to_id =
      to_published ? std::optional<NodeId>(te->id) : dense_to_node_id(to);
  if (!to_id.has_value()) return false;
  candidates.push_back(LayerCandidate{*to_id, dt, to});

  // A full list whose entries are all published: the selection starts from what the last
  // replacement learned of the list, and leaves what it learns for the next one.
  if (shortcuts && m <= 64 && count == m && candidates.size() == m + 1 && to_published) {
    StatusSelection r = select_with_statuses(
        *this, std::span<const LayerCandidate>(candidates.data(), candidates.size()),
        statuses_known, list.pruned_mask, m, tables, memo);
    if (r.usable) {
      if (replacement_counts_ != nullptr) {
        replacement_counts_->statuses.fetch_add(1, std::memory_order_relaxed);
      }
      if (!r.keeps_new) {
        // The list is unchanged, and so is its order.
        list.sorted_runs = statuses_known && list.sorted_runs;
        list.pruned_mask = r.entries_mask;
        list.statuses_version = list.version;
        return false;
      }
      set_selection(list, from, std::span<const std::uint32_t>(r.selection, r.selection_size),
                    r.selected,
                    r.left_out, layer, tables, r.distance);
      return true;
    }
  }
  if (!plain_replacement_ && candidates.size() > m && to_published) {
    // A new node that sorts last (no neighbour farther than it) is left out whenever it is
    // dominated: the selection stops with m before reaching it, or it is the last pruned
    // candidate, which the fill never reaches. The nearest neighbour is always selected, so
    // one distance often settles the call without running the selection.
    std::size_t not_farther = 0;
    std::size_t nearest = 0;
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
      not_farther += !distance_less(dt, candidates[i].distance);
      if (by_distance(candidates[i], candidates[nearest])) nearest = i;
    }
    if (not_farther + 1 == candidates.size() &&
        DominationTest(*this, tables, DominationTest::kCheck, memo)(candidates.back(), tables.stored_vector(*te->node),
                                      std::span<const LayerCandidate>(&candidates[nearest], 1))) {
      return false;
    }
  }
  if (replacement_counts_ != nullptr) {
    replacement_counts_->plain.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t chosen = m + 1;  // more than m: no heuristic ran
  const auto selected = select_neighbors(
      std::span<const LayerCandidate>(candidates.data(), candidates.size()), m, tables, &chosen);
  if (std::find(selected.begin(), selected.end(), to) == selected.end()) return false;
  replace_neighbors(list, from, std::span<const std::uint32_t>(selected.data(), selected.size()), layer,
                    tables);
  note_replacement_order(list, std::span<const LayerCandidate>(candidates.data(), candidates.size()),
                         count, selected.size(), chosen, m, to_published && shortcuts);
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
