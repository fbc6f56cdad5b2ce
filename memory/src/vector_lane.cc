#include "memory/src/vector_lane.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "memory/src/memory_scan.h"

namespace brivak::memory {
namespace {

// Keeps the best `depth` entries offered, in a heap of depth + 1 slots whose front is the
// entry to drop first.
class TopSimilarities {
 public:
  explicit TopSimilarities(size_t depth) : depth_(depth) { heap_.reserve(depth + 1); }

  void offer(uint64_t id, float sim) {
    // Full: an entry no better than the worst kept would leave again at once.
    const Similarity s{id, sim};
    if (heap_.size() == depth_ && (depth_ == 0 || !better_similarity(s, heap_.front()))) return;
    heap_.push_back(s);
    std::push_heap(heap_.begin(), heap_.end(), better_similarity);
    if (heap_.size() > depth_) {
      std::pop_heap(heap_.begin(), heap_.end(), better_similarity);
      heap_.pop_back();
    }
  }
  std::vector<Similarity>& entries() { return heap_; }

 private:
  size_t depth_;
  std::vector<Similarity> heap_;
};

// The largest `depth` lower bounds offered; floor() is the smallest of them once there are
// `depth`, else -infinity. Each bound belongs to a distinct vector whose exact similarity
// is at least the bound, so the depth-th best exact similarity is at least floor().
class LowerBounds {
 public:
  explicit LowerBounds(size_t depth) : depth_(depth) { heap_.reserve(depth + 1); }

  void offer(float lower) {
    if (depth_ == 0 || !(lower > floor_)) return;
    heap_.push_back(lower);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    if (heap_.size() > depth_) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.pop_back();
    }
    if (heap_.size() == depth_) floor_ = heap_.front();
  }
  float floor() const { return floor_; }

 private:
  size_t depth_;
  float floor_ = -std::numeric_limits<float>::infinity();
  std::vector<float> heap_;
};

// ||q||_2 rounded up, or +infinity when q has an element the sketches' bound does not
// cover (every vector is then scored exactly).
float norm_bound(std::span<const float> q) {
  double sum = 0;
  for (float x : q) {
    if (!std::isfinite(x) || std::fabs(x) > 1e15f) return std::numeric_limits<float>::infinity();
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  return std::nextafter(static_cast<float>(std::sqrt(sum) * (1 + 1e-6)), std::numeric_limits<float>::infinity());
}

struct Candidate {
  uint64_t id;
  float upper;
  const float* row;
};

// Offers to `top` the exact similarity of every vector with an id in [from, to) (and those
// past the table's direct ids when `far`) that can be among the best `depth`.
void scan_slice(const EmbeddingTable& table, std::span<const float> q, float q_norm, uint64_t from, uint64_t to,
                bool far, size_t depth, TopSimilarities& top) {
  LowerBounds lows(depth);
  std::vector<Candidate> candidates;
  size_t prune_at = 4 * depth + 256;
  auto prune = [&] {
    const float floor = lows.floor();
    std::erase_if(candidates, [&](const Candidate& c) { return !(c.upper >= floor); });
  };
  auto visit = [&](uint64_t id, const EmbeddingTable::Sketch& s) {
    if (q.empty() || s.size != q.size()) {
      top.offer(id, 0.0f);
      lows.offer(0.0f);
      return;
    }
    const float estimate = s.scale * approximate_dot(q.data(), s.codes(), q.size());
    const float margin = s.margin(q_norm);
    // A query element NaN, infinite or huge can make the estimate infinite or NaN while
    // the margin is +infinity: an upper bound that is NaN bounds nothing, score exactly.
    const float sum = estimate + margin;
    const float upper = std::isnan(sum) ? std::numeric_limits<float>::infinity() : sum;
    if (!(upper >= lows.floor())) return;
    candidates.push_back(Candidate{id, upper, s.row});
    lows.offer(estimate - margin);  // NaN offers nothing
    if (candidates.size() >= prune_at) {
      prune();
      prune_at = std::max(prune_at, 2 * candidates.size());
    }
  };
  table.for_each_sketch(from, to, visit);
  if (far) table.for_each_far_sketch(visit);
  prune();

  uint64_t ids[kScanRows];
  const float* rows[kScanRows];
  float sims[kScanRows];
  for (size_t at = 0; at < candidates.size(); at += kScanRows) {
    const size_t count = std::min(kScanRows, candidates.size() - at);
    for (size_t j = 0; j < kScanRows; ++j) {
      ids[j] = j < count ? candidates[at + j].id : 0;
      rows[j] = j < count ? candidates[at + j].row : q.data();  // padding, discarded
    }
    dot_rows(q.data(), q.size(), rows, sims);
    for (size_t j = 0; j < count; ++j) top.offer(ids[j], sims[j]);
  }
}

}  // namespace

std::vector<Similarity> best_similarities(const EmbeddingTable& table, std::span<const float> q, size_t depth) {
  if (table.empty()) return {};
  const float q_norm = norm_bound(q);
  const uint64_t end = table.direct_end();
  constexpr uint64_t kSlice = 16384;
  std::vector<Similarity> all;
  if (end <= kSlice) {
    TopSimilarities top(depth);
    scan_slice(table, q, q_norm, 0, end, true, depth, top);
    all = std::move(top.entries());
  } else {
    const size_t slices = static_cast<size_t>((end + kSlice - 1) / kSlice);
    std::vector<std::vector<Similarity>> found(slices);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, slices, [&](size_t i) {
        TopSimilarities top(depth);
        scan_slice(table, q, q_norm, i * kSlice, std::min<uint64_t>(end, (i + 1) * kSlice), i + 1 == slices, depth,
                   top);
        found[i] = std::move(top.entries());
      });
    });
    for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  }
  std::sort(all.begin(), all.end(), better_similarity);
  if (all.size() > depth) all.resize(depth);
  return all;
}

}  // namespace brivak::memory
