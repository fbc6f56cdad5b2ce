#pragma once
// Records of the HNSW graph: ids, the candidate pair and its order, per-layer neighbour
// lists, the node, and the packed entry-point word.
//
// Thread safety: an `HnswNode` is shared by handle between the index's tables. Everything
// but its neighbour lists and the `superseded` flag is fixed at creation; each list is read
// and written under its own `ListLock`.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "index/src/hnsw_distance.h"
#include "index/src/hnsw_locks.h"
#include "index/src/hnsw_prefetch.h"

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
  // Two different numbers decide by themselves (the common case: one or two compares).
  if (da < db) return true;
  if (db < da) return false;
  const bool nan_a = std::isnan(da);
  const bool nan_b = std::isnan(db);
  if (nan_a != nan_b) return nan_b;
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

// A list of dense ids kept outside the graph (a copy, a selection): 64 inline slots.
using DenseIdList = boost::container::small_vector<std::uint32_t, 64>;

// The dense ids of one neighbour list: 64 inline slots, a heap buffer beyond that.
//
// Writers are serialised by the list lock of the owning `VersionedNeighbors`; a reader that
// holds that lock may use size(), begin()/end() and operator[]. `snapshot` reads without
// any lock, for the layer searches: it writes nothing shared, so readers on many threads do
// not take each other's cache lines, and it retries when a writer changed the list
// meanwhile (a sequence counter, odd while a change is under way), so it returns a list the
// owner held at one moment, as a reader holding the lock would see.
//
// Memory safety of the lock-free read: the buffer only ever grows, its address is published
// before a size that needs it, and a buffer that is outgrown stays allocated until the list
// is destroyed, so a size read with the buffer address read after it never reaches past the
// end of that buffer, whatever a writer does meanwhile.
class NeighborList {
 public:
  static constexpr std::uint32_t kInline = 64;

  NeighborList() = default;
  NeighborList(const NeighborList&) = delete;
  NeighborList& operator=(const NeighborList&) = delete;

  // Readers holding the list lock, and writers.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }
  const std::uint32_t* begin() const { return data_.load(std::memory_order_relaxed); }
  const std::uint32_t* end() const { return begin() + size(); }
  std::uint32_t operator[](std::size_t i) const { return begin()[i]; }

  // Writers, under the list's write lock.
  void push_back(std::uint32_t dense) {
    const std::uint32_t n = size_.load(std::memory_order_relaxed);
    if (n == capacity_) grow(n + 1);
    begin_change();
    store(data_.load(std::memory_order_relaxed) + n, dense);
    size_.store(n + 1, std::memory_order_release);
    end_change();
  }
  void set(std::size_t i, std::uint32_t dense) {
    begin_change();
    store(data_.load(std::memory_order_relaxed) + i, dense);
    end_change();
  }
  void clear() {
    begin_change();
    size_.store(0, std::memory_order_release);
    end_change();
  }
  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<std::uint32_t>(last - first);
    if (n > capacity_) grow(n);
    begin_change();
    std::uint32_t* out = data_.load(std::memory_order_relaxed);
    for (; first != last; ++first, ++out) store(out, *first);
    size_.store(n, std::memory_order_release);
    end_change();
  }

  // Lock-free reading. A read starts with `begin_read`, loads ids through `id` (any
  // position below the ticket's size is inside the buffer, whatever a writer does
  // meanwhile), and is a list the owner held at one moment when `unchanged` says so
  // afterwards; otherwise the reader discards what it read and starts again.
  struct ReadTicket {
    std::uint32_t seq;
    std::uint32_t size;
    const std::uint32_t* ids;
  };
  ReadTicket begin_read() const {
    for (unsigned spins = 0;; ++spins) {
      const std::uint32_t seq = seq_.load(std::memory_order_acquire);
      if ((seq & 1) == 0) {
        const std::uint32_t n = size_.load(std::memory_order_acquire);
        return ReadTicket{seq, n, data_.load(std::memory_order_acquire)};
      }
      if (spins >= 64) {
        std::this_thread::yield();
      } else {
        __builtin_ia32_pause();
      }
    }
  }
  static std::uint32_t id(const ReadTicket& t, std::size_t i) {
    return __atomic_load_n(t.ids + i, __ATOMIC_RELAXED);
  }
  bool unchanged(const ReadTicket& t) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq_.load(std::memory_order_relaxed) == t.seq;
  }
  // Replaces `out` with the list's ids as they stood at one moment.
  template <typename Out>
  void snapshot(Out& out) const {
    for (;;) {
      const ReadTicket t = begin_read();
      out.resize(t.size);
      for (std::uint32_t i = 0; i < t.size; ++i) out[i] = id(t, i);
      if (unchanged(t)) return;
    }
  }

  ~NeighborList() {
    std::uint32_t* ids = data_.load(std::memory_order_relaxed);
    while (ids != inline_) {
      std::uint32_t* outgrown = header(ids)->outgrown;
      ::operator delete(header(ids));
      ids = outgrown;
    }
  }

 private:
  // A heap buffer is this header followed by its ids; the header names the buffer it
  // replaced (or the inline slots), so every outgrown buffer stays allocated until the list
  // is destroyed, with no field of the list to track them.
  struct alignas(8) HeapHeader {
    std::uint32_t* outgrown;
  };
  static HeapHeader* header(std::uint32_t* ids) {
    return reinterpret_cast<HeapHeader*>(reinterpret_cast<char*>(ids) - sizeof(HeapHeader));
  }

  static void store(std::uint32_t* p, std::uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
  void begin_change() {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  void end_change() {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Moves the ids to a buffer of at least `needed` slots; the old one stays allocated, so
  // the buffers a list outgrew add up to about its final size only when each step doubles.
  // The first move off the inline slots takes a quarter more: with the usual layer-0 width
  // those lists are full lists that kept an anchored edge or two, and a doubled buffer would
  // stay mostly empty. Wider lists (a larger layer-0 width) double from there on.
  void grow(std::uint32_t needed) {
    const std::uint32_t step = capacity_ == kInline ? capacity_ + capacity_ / 4 : capacity_ * 2;
    const std::uint32_t cap = std::max(needed, step);
    auto* head = static_cast<HeapHeader*>(
        ::operator new(sizeof(HeapHeader) + std::size_t{cap} * sizeof(std::uint32_t)));
    std::uint32_t* old = data_.load(std::memory_order_relaxed);
    head->outgrown = old;
    std::uint32_t* next = reinterpret_cast<std::uint32_t*>(head + 1);
    for (std::uint32_t i = 0, n = size_.load(std::memory_order_relaxed); i < n; ++i) {
      store(next + i, old[i]);
    }
    data_.store(next, std::memory_order_release);
    capacity_ = cap;
  }

  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> size_{0};
  std::uint32_t capacity_ = kInline;  // writers only
  std::atomic<std::uint32_t*> data_{inline_};
  std::uint32_t inline_[kInline] = {};
};

// One neighbour list: dense ids, at most 64 inline before moving to the heap. `version` grows
// by 1 with every change of `neighbors`. Both are guarded by `lock` for writers and locking
// readers; the layer searches read `neighbors` through its lock-free snapshot. The
// single-edge operations never add a dense id the list already holds.
struct VersionedNeighbors {
  mutable ListLock lock;
  // With the statuses valid: the list is in selection order, its selected entries first and
  // then its pruned ones, each run in ascending distance from the owner, so `pruned_mask`
  // is the entries from the first pruned one on. Written under the write lock, with
  // `statuses_version`. (Sits in the padding before `version`.)
  bool sorted_runs = false;
  std::uint64_t version = 0;
  NeighborList neighbors;
  // What the last edge replacement learned of the list, kept so the next one measures only
  // what the new node changes: bit i is set when entry i is dominated in the diversity
  // heuristic over the list's own entries. Valid while `statuses_version` equals `version`
  // (every change of the list moves `version` on). Written under the write lock.
  std::uint64_t pruned_mask = 0;
  std::uint64_t statuses_version = ~std::uint64_t{0};

  bool contains(std::uint32_t dense) const {
    for (std::uint32_t d : neighbors) {
      if (d == dense) return true;
    }
    return false;
  }
};

// The distances from layer-0 list owners to their entries, kept during one bulk connection
// so that an edge replacement on a list in selection order need not measure them again. A
// row holds, for a leading part of the list in list order, the distances its last selection
// knew (the bits a measurement from the owner gives), and is valid while the list's version
// is the one recorded with it. About 530 bytes per node, freed when the connection ends;
// the rows are zeroed by the allocator (fresh pages for a large table), so only the rows
// written cost memory. With no rows (none could be allocated) nothing is kept.
// Thread safety: a row is read and written under the lock of its node's layer-0 list.
class RunDistances {
 public:
  explicit RunDistances(std::uint64_t nodes)
      : rows_(static_cast<Row*>(std::calloc(nodes, sizeof(Row)))),
        size_(rows_ != nullptr ? nodes : 0) {}

  struct Known {
    const float* distance = nullptr;  // of the list's first `count` entries
    // Per entry (of all 64 slots): a selected entry nearer to the owner that dominates it
    // in the list's last selection, or kNoDenseId.
    const std::uint32_t* dominator = nullptr;
    std::size_t count = 0;
  };
  Known find(std::uint32_t dense, std::uint64_t version) const {
    if (dense >= size_) return {};
    const Row& row = rows_.get()[dense];
    if (row.version != version + 1) return {};
    return Known{row.distance, row.dominator, row.count};
  }
  // Starts loading the row of `dense` as far as its distances: a replacement on that node's
  // list reads them first, and rows of random nodes are mostly not in cache.
  void prefetch(std::uint32_t dense) const {
    if (dense >= size_) return;
    // The distances end this far into the row; rows are not line-aligned, hence one more.
    constexpr std::size_t kLines =
        (offsetof(Row, distance) + sizeof(Row::distance) + 63) / 64 + 1;
    prefetch_lines(rows_.get() + dense, kLines);
  }
  // Records the distances of the first `count` entries (at most 64) of `dense`'s list at
  // `version`, and the dominators of the first 64 (kNoDenseId each when `dominator` is null).
  void record(std::uint32_t dense, std::uint64_t version, const float* distance,
              std::size_t count, const std::uint32_t* dominator) {
    if (dense >= size_) return;
    Row& row = rows_.get()[dense];
    count = std::min<std::size_t>(count, 64);
    std::copy(distance, distance + count, row.distance);
    if (dominator != nullptr) {
      std::copy(dominator, dominator + 64, row.dominator);
    } else {
      std::fill(row.dominator, row.dominator + 64, kNoDenseId);
    }
    row.count = static_cast<std::uint32_t>(count);
    row.version = version + 1;
  }

 private:
  struct Row {
    std::uint64_t version;  // the list's version plus one; 0: nothing recorded
    std::uint32_t count;
    float distance[64];
    std::uint32_t dominator[64];
  };
  // All zero bits (version 0) is a row with nothing recorded.
  static_assert(std::is_trivial_v<Row>);
  struct Free {
    void operator()(Row* rows) const { std::free(rows); }
  };
  std::unique_ptr<Row, Free> rows_;
  const std::uint64_t size_;
};

class HnswNode {
 public:
  HnswNode(NodeId id, std::uint64_t level, std::uint32_t dense_id);
  HnswNode(const HnswNode&) = delete;
  HnswNode& operator=(const HnswNode&) = delete;

  // The three fields searches read first share the node's first 16 bytes; the layer-0 list
  // follows at once and the rarely read flags come last, so a node takes 352 bytes.
  const NodeId id;
  const std::uint32_t level;  // top layer, 0 to kMaxLevel
  const std::uint32_t dense_id;  // also where its vector is in the index's vector table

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

 private:
  VersionedNeighbors layer0_;
  std::unique_ptr<VersionedNeighbors[]> upper_;
  std::atomic<std::uint32_t> anchor_{0xFFFFFFFFu};
  std::atomic<bool> superseded_{false};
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
