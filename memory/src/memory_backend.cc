#include "memory/src/memory_backend.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/src/checked_math.h"
#include "core/src/unicode.h"
#include "memory/src/vector_lane.h"
#include "query/src/text/exact_token_counter.h"

namespace brivak::memory {
namespace {

constexpr float kRrfListWeight = 0.4f;
constexpr float kRrfK = 60.0f;
constexpr double kHalfLifeSecs = 604800.0;
constexpr float kDecayFloor = 0.01f;
constexpr float kRelevanceWeight = 0.7f;
constexpr float kMmrLambda = 0.7f;
constexpr float kRedundancyWeight = 0.3f;

struct Scored {
  uint64_t id;
  float score;
};

bool higher(const Scored& a, const Scored& b) { return rank_key(a.score) > rank_key(b.score); }

using WordSet = std::vector<std::string_view>;  // sorted, distinct

// The distinct maximal runs of non-White_Space characters of `text`, compared byte for byte.
WordSet word_set(std::string_view text) {
  WordSet words;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const Utf8Decoded d = decode_utf8(text, pos);
    const bool space = d.valid && is_white_space(d.code_point);
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

float jaccard(const WordSet& a, const WordSet& b) {
  if (a.empty() && b.empty()) return 0.0f;
  size_t common = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  const size_t all = a.size() + b.size() - common;
  return static_cast<float>(common) / static_cast<float>(all);
}

std::vector<uint64_t> intersect_trigrams(const TrigramPostings* index, const std::vector<uint64_t>& trigrams) {
  if (index == nullptr || index->empty() || trigrams.empty()) return {};
  std::vector<const TrigramPostings::PostingList*> lists;
  lists.reserve(trigrams.size());
  for (const uint64_t t : trigrams) {
    const auto* list = index->find(t);
    if (list == nullptr) return {};  // every trigram of the query must occur
    lists.push_back(list);
  }
  for (const auto* list : lists) {
    if (list->empty()) return {};
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
  // The first 64 ids of the intersection, ascending, by leapfrogging over blocks of 64 ids:
  // each list in turn jumps (galloping) to its first block not below the current target,
  // and a larger block found becomes the target; a block that every list holds yields the
  // ids set in all of them. Runs of blocks that another list lacks are skipped whole, so
  // the cost follows the gaps rather than the lists' lengths.
  using Block = TrigramPostings::IdBlock;
  using Iter = TrigramPostings::PostingList::const_iterator;
  const auto below = [](const Block& b, uint64_t target) { return b.block < target; };
  auto gallop = [&below](Iter from, Iter end, uint64_t target) {
    size_t step = 1;
    while (from != end && from->block < target) {
      const size_t left = static_cast<size_t>(end - from);
      if (step >= left || from[static_cast<std::ptrdiff_t>(step)].block >= target) {
        return std::lower_bound(from, from + static_cast<std::ptrdiff_t>(std::min(step, left)), target, below);
      }
      from += static_cast<std::ptrdiff_t>(step);
      step *= 2;
    }
    return from;
  };
  std::vector<uint64_t> ids;
  std::vector<Iter> at;
  at.reserve(lists.size());
  for (const auto* list : lists) at.push_back(list->begin());
  uint64_t target = lists.front()->front().block;
  size_t agree = 0;
  for (size_t i = 0;; i = (i + 1) % lists.size()) {
    const Iter end = lists[i]->end();
    at[i] = gallop(at[i], end, target);
    if (at[i] == end) break;  // no later block can be everywhere
    if (at[i]->block != target) {
      target = at[i]->block;
      agree = 1;
      continue;
    }
    if (++agree < lists.size()) continue;
    uint64_t common = ~uint64_t{0};
    for (const Iter& it : at) common &= it->bits;
    for (; common != 0 && ids.size() < MemoryBackend::kLaneDepth; common &= common - 1) {
      ids.push_back((target << TrigramPostings::kBlockShift) | static_cast<uint64_t>(std::countr_zero(common)));
    }
    if (ids.size() == MemoryBackend::kLaneDepth || ++at[i] == end) break;
    target = at[i]->block;
    agree = 1;
  }
  return ids;
}

std::string replace_line_feeds(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

double wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

MemoryBackend::MemoryBackend(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

WriteOutcome MemoryBackend::write_episode(std::string ns, std::string text, std::optional<uint64_t> t_valid_from,
                                          std::optional<std::string> metadata) const {
  return store_->write_episode(NewEpisode{t_valid_from, std::move(ns), std::move(text), std::move(metadata)});
}

std::vector<uint64_t> MemoryBackend::trigram_lane(std::string_view ns, std::string_view query) const {
  std::vector<uint64_t> trigrams;
  TrigramPostings::keys_of(query, trigrams);
  return store_->read_trigrams(ns, [&](const TrigramPostings* t) { return intersect_trigrams(t, trigrams); });
}

CompiledContext MemoryBackend::search_and_compile(std::string_view ns, std::string_view query, uint64_t budget,
                                                  const LaneConfig& lanes, FactStyle style) const {
  CompiledContext out;
  out.budget = budget;
  MemoryStore& store = *store_;

  // Stage 0: catch up on enrichment so that the vector lane sees every earlier write. Jobs
  // are taken in batches and embedded in parallel; each job still goes to exactly one
  // drainer, and a failure is ignored.
  if (lanes.use_vector && store.enrichment().len() > 0) {
    constexpr size_t kCatchUpBatch = 256;
    for (auto jobs = store.enrichment().pop_batch(kCatchUpBatch); !jobs.empty();
         jobs = store.enrichment().pop_batch(kCatchUpBatch)) {
      (void)store.enrich_batch(jobs);
    }
  }

  // Stage 1: retrieval. Ids enter the fused map in lane order.
  std::unordered_map<uint64_t, float> fused;
  std::vector<uint64_t> fused_order;
  auto add = [&](uint64_t id, float contribution) {
    auto [it, inserted] = fused.try_emplace(id, 0.0f);
    if (inserted) fused_order.push_back(id);
    it->second += contribution;
  };
  if (lanes.use_bm25) {
    for (const MemoryHit& h : store.search_bm25(ns, query, kLaneDepth)) add(h.episode_id, h.score * lanes.bm25_weight);
  }
  if (lanes.use_trigram) {
    for (uint64_t id : trigram_lane(ns, query)) add(id, 1.0f * lanes.trigram_weight);
  }
  if (lanes.use_vector) {
    auto embedded = store.embedder().embed(query);
    if (embedded.is_ok()) {
      Embedding q = std::move(embedded).value();
      store.embedder().normalize(q);
      // The embedding table needs no lock: the scan never waits for enrichment.
      if (const NamespaceIndexes* n = store.find_namespace(ns)) {
        for (const Similarity& s : best_similarities(n->embeddings, q, kLaneDepth)) {
          add(s.id, s.score * lanes.vector_weight);
        }
      }
    }
  }
  std::vector<Scored> ranked;
  ranked.reserve(fused_order.size());
  for (uint64_t id : fused_order) ranked.push_back(Scored{id, fused[id]});
  std::stable_sort(ranked.begin(), ranked.end(), higher);
  if (ranked.size() > kHitLimit) ranked.resize(kHitLimit);

  // Stages 1 (existence check) and 2: candidates, in hit order.
  std::vector<ContextCandidate> candidates;
  candidates.reserve(ranked.size());
  for (const Scored& hit : ranked) {
    auto ep = store.get_episode(ns, hit.id);
    if (ep.is_err()) continue;
    ContextCandidate c;
    c.episode_id = hit.id;
    c.t_valid_from = ep->t_valid_from;
    c.text = std::move(ep->text);
    c.id = hit.id;
    c.timestamp = static_cast<double>(ep->t_valid_from) / 1000.0;
    c.relevance = hit.score;
    candidates.push_back(std::move(c));
  }

  // Stage 3: reciprocal rank fusion over the hit order, blended with recency.
  const double now = wall_clock_seconds();
  std::vector<Scored> order;  // candidate index and final score
  order.reserve(candidates.size());
  for (size_t r = 0; r < candidates.size(); ++r) {
    float rrf = 0.0f;
    rrf += kRrfListWeight / (static_cast<float>(r + 1) + kRrfK);
    const double age = std::max(now - candidates[r].timestamp, 0.0);
    const float decay = std::pow(0.5f, static_cast<float>(age / kHalfLifeSecs));
    const float final_score = (1.0f - kRelevanceWeight) * std::max(decay, kDecayFloor) + kRelevanceWeight * rrf;
    order.push_back(Scored{r, final_score});
  }
  std::stable_sort(order.begin(), order.end(), higher);

  // Stage 4: selection by maximal marginal relevance under the budget.
  if (budget == 0 || order.empty()) return out;
  std::vector<uint64_t> tokens(candidates.size());
  std::vector<WordSet> words(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    tokens[i] = query::count_tokens_exact(candidates[i].text);
    words[i] = word_set(candidates[i].text);
  }
  std::vector<Scored> remaining = order;
  std::vector<size_t> selected;
  uint64_t used = 0;
  while (true) {
    size_t best_index = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < remaining.size(); ++i) {
      const size_t c = remaining[i].id;
      if (saturating_add(used, tokens[c]) > budget) continue;
      float redundancy = 0.0f;
      for (size_t s : selected) redundancy = std::max(redundancy, jaccard(words[c], words[s]));
      const float value = kMmrLambda * remaining[i].score - kRedundancyWeight * redundancy;
      if (value > best_value) {
        best_value = value;
        best_index = i;
      }
    }
    // When nothing fits, the first remaining entry is taken all the same; assembly cuts it.
    const size_t taken = remaining[best_index].id;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_index));
    selected.push_back(taken);
    if (remaining.empty()) break;
    used = saturating_add(used, tokens[taken]);
    if (used >= budget) break;
  }

  // Stage 5: assembly.
  std::vector<std::string> pieces;
  uint64_t used2 = 0;
  for (size_t c : selected) {
    const ContextCandidate& cand = candidates[c];
    const uint64_t t = tokens[c];
    if (saturating_add(used2, t) > budget) break;
    used2 += t;
    switch (style) {
      case kFactCompact: pieces.push_back("mem" + std::to_string(cand.id) + "|" + replace_line_feeds(cand.text) + "\n"); break;
      case kFactPlain: pieces.push_back(cand.text); break;
      default: pieces.push_back("### Memory " + std::to_string(cand.id) + "\n" + cand.text + "\n"); break;
    }
    out.facts.push_back(ContextFact{cand.text, t, cand.episode_id, cand.t_valid_from, cand.t_valid_to, cand.relevance});
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.body.push_back('\n');
    out.body += pieces[i];
  }
  out.exact_tokens = used2;
  out.truncated = out.facts.size() < selected.size();
  return out;
}

}  // namespace brivak::memory
