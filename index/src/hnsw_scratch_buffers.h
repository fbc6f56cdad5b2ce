#pragma once
// Per-thread working memory of the layer searches: the visited bit set and the two
// candidate queues. One per thread, created on the thread's first layer search and kept
// until the thread ends; one layer search uses it at a time.
// Thread safety: thread-local; `ScratchBuffers::borrow` hands the calling thread's buffers
// to one user at a time and asserts that no layer search nests on the same thread.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/src/hnsw_node.h"

namespace brivak::index {

// A candidate of a layer search: the pair with the dense id of the node it was measured on,
// so popped candidates resolve to their node without a lookup by id. Inside a layer search
// `node` also holds that node (it fills the padding of the record), so expanding a candidate
// reads its neighbour list without first reading its entry of the dense-node table. Only the
// layer search reads it, and it sets it for every candidate it queues.
struct LayerCandidate {
  NodeId id;
  float distance;
  std::uint32_t dense;
  const HnswNode* node = nullptr;
};
static_assert(sizeof(LayerCandidate) == 32, "the node pointer fills the padding");

class ScratchBuffers {
 public:
  static constexpr std::size_t kInitialVisitedWords = 256;  // 16,384 bits

  // Bit set over dense ids. Only words that became non-zero are cleared on reset, which
  // leaves every word zero without touching the whole set.
  class VisitedSet {
   public:
    VisitedSet() : words_(kInitialVisitedWords, 0) {}
    // Sets the bit of `dense`, growing the set to floor((dense + 64) / 64) words when needed;
    // returns whether it was already set.
    [[gnu::always_inline]] bool test_and_set(std::uint32_t dense) {
      const std::size_t w = dense >> 6;
      if (w >= words_.size()) [[unlikely]] grow(w);
      const std::uint64_t bit = std::uint64_t{1} << (dense & 63);
      std::uint64_t& word = words_[w];
      if (word & bit) return true;
      if (word == 0) touched_.push_back(static_cast<std::uint32_t>(w));
      word |= bit;
      return false;
    }
    // Clears the bit of `dense`, set by this search (so inside the set).
    void unset(std::uint32_t dense) {
      words_[dense >> 6] &= ~(std::uint64_t{1} << (dense & 63));
    }
    void reset() {
      for (std::uint32_t w : touched_) words_[w] = 0;
      touched_.clear();
    }
    std::size_t word_count() const { return words_.size(); }

   private:
    // Grows the set to w + 1 words; out of line, so the test itself stays inline.
    [[gnu::noinline]] void grow(std::size_t w) { words_.resize(w + 1, 0); }

    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> touched_;
  };

  VisitedSet visited;
  std::vector<LayerCandidate> candidates;  // heap, nearest on top
  std::vector<LayerCandidate> results;     // heap, farthest on top
  std::vector<std::uint32_t> fresh;        // unvisited neighbours of the expanded node

  // RAII borrow of the calling thread's buffers, reset for a new layer search.
  class Borrow {
   public:
    Borrow();
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ScratchBuffers& operator*() const { return *buffers_; }
    ScratchBuffers* operator->() const { return buffers_; }

   private:
    ScratchBuffers* buffers_;
  };

 private:
  ScratchBuffers() {
    candidates.reserve(256);
    results.reserve(256);
    fresh.reserve(128);
  }
  bool in_use_ = false;
};


// Distances from the node being linked to the nodes its layer searches measured, kept for
// the edge operations that follow on the same thread: a neighbour's edge replacement asks
// whether entries of its list dominate the new node, and those entries are mostly nodes the
// search measured already. Holds at most kSlots / 2 distances; later ones are not kept.
// Each is the bits the search's own distance rule gave (a distance from the node's stored
// vector), so a caller measuring from that vector with the same rule may use it instead.
// Thread safety: thread-local; `local()` is the calling thread's memo.
class DistanceMemo {
 public:
  static constexpr std::uint32_t kSlots = 1u << 14;

  static DistanceMemo& local();

  // Starts a new memo for distances from `owner` (cleared, not recording).
  void begin(std::uint32_t owner) {
    clear();
    owner_ = owner;
  }
  // Forgets every distance; no owner.
  void clear() {
    for (std::uint32_t i = 0; i < size_; ++i) slots_[touched_[i]].key = kNoDenseId;
    size_ = 0;
    owner_ = kNoDenseId;
    recording_ = false;
  }
  std::uint32_t owner() const { return owner_; }
  // Whether layer searches on this thread add what they measure.
  bool recording() const { return recording_; }
  void set_recording(bool on) { recording_ = on && owner_ != kNoDenseId; }

  void put(std::uint32_t dense, float d) {
    if (size_ >= kSlots / 2) return;
    for (std::uint32_t s = slot(dense);; s = (s + 1) & (kSlots - 1)) {
      if (slots_[s].key == dense) return;
      if (slots_[s].key == kNoDenseId) {
        slots_[s] = Slot{dense, d};
        touched_[size_++] = s;
        return;
      }
    }
  }
  // The distance from the owner to `dense`, or null when it was not kept.
  const float* find(std::uint32_t dense) const {
    if (size_ == 0) return nullptr;
    for (std::uint32_t s = slot(dense);; s = (s + 1) & (kSlots - 1)) {
      if (slots_[s].key == dense) return &slots_[s].distance;
      if (slots_[s].key == kNoDenseId) return nullptr;
    }
  }

  // Clears the memo when the scope ends, so no lookup outlives the node's linking.
  class Scope {
   public:
    Scope(DistanceMemo& memo, std::uint32_t owner) : memo_(memo) { memo_.begin(owner); }
    ~Scope() { memo_.clear(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DistanceMemo& memo_;
  };

 private:
  DistanceMemo() : slots_(new Slot[kSlots]), touched_(new std::uint32_t[kSlots / 2]) {
    std::fill(slots_.get(), slots_.get() + kSlots, Slot{kNoDenseId, 0.0f});
  }
  static std::uint32_t slot(std::uint32_t d) { return (d * 0x9E3779B1u) >> 18; }

  // A key and its distance side by side: a lookup loads one cache line.
  struct Slot {
    std::uint32_t key;  // kNoDenseId: empty
    float distance;
  };
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<std::uint32_t[]> touched_;  // the slots in use
  std::uint32_t size_ = 0;
  std::uint32_t owner_ = kNoDenseId;
  bool recording_ = false;
};

}  // namespace brivak::index
