#include "vector/src/inverted_index.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "vector/src/tokenize_minimal.h"

namespace brivak::vector {
namespace {

// The heap order of the bounded selection: the front is the entry to drop first, the
// lowest score and, among equal scores, the smallest id. Scores are finite and above 0.
bool better(const MemoryHit& a, const MemoryHit& b) {
  return a.score > b.score || (a.score == b.score && a.episode_id > b.episode_id);
}

}  // namespace

void InvertedIndex::prepare(std::string_view text, PreparedDocument& out) {
  // Scratch reused by every document this thread prepares: the tokens back to back and
  // their places, so tokenising allocates nothing once the buffers have grown.
  struct Span {
    uint32_t offset;
    uint32_t size;
  };
  thread_local std::string raw;
  thread_local std::vector<Span> spans;
  thread_local std::string scratch;
  raw.clear();
  spans.clear();
  for_each_token(text, scratch, [&](std::string_view token) {
    spans.push_back(Span{static_cast<uint32_t>(raw.size()), static_cast<uint32_t>(token.size())});
    raw.append(token);
  });
  auto view = [&](const Span& s) { return std::string_view(raw).substr(s.offset, s.size); };
  std::sort(spans.begin(), spans.end(), [&](const Span& a, const Span& b) { return view(a) < view(b); });

  out.bytes.clear();
  out.terms.clear();
  out.length = spans.size();
  for (const Span& s : spans) {
    const std::string_view t = view(s);
    if (!out.terms.empty() && out.term(out.terms.back()) == t) {
      ++out.terms.back().freq;
      continue;
    }
    out.terms.push_back(PreparedDocument::Term{static_cast<uint32_t>(out.bytes.size()), s.size, 1});
    out.bytes.append(t);
  }
}

void InvertedIndex::add_document(uint64_t doc_id, std::string_view text) {
  thread_local PreparedDocument doc;
  prepare(text, doc);
  add_prepared(doc_id, doc);
}

void InvertedIndex::note_range(TermEntry& entry, bool first, uint64_t doc_id, uint32_t freq, uint64_t length) {
  const RangeBound seen{doc_id >> kRangeShift, freq, static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX))};
  RangeBound& last = entry.last_range;
  // The last range lives in the entry, so the common cases read and write no range memory.
  if (first) {
    last = seen;
    entry.last_range_many = false;
    return;
  }
  if (last.range == seen.range) {
    // (A document indexed again counts as a second posting: its range then keeps a bound,
    // which is never wrong.)
    last.max_tf = std::max(last.max_tf, seen.max_tf);
    last.min_length = std::min(last.min_length, seen.min_length);
    entry.last_range_many = true;
    return;
  }
  if (last.range < seen.range) {
    // The previous last range is complete: kept when it holds two postings or more.
    if (entry.last_range_many) entry.ranges.push_back(last);
    last = seen;
    entry.last_range_many = false;
    return;
  }
  const size_t count = entry.wide.empty() ? entry.narrow.size() : entry.wide.size();
  auto id_at = [&](size_t i) -> uint64_t { return entry.wide.empty() ? entry.narrow[i].doc_id : entry.wide[i].doc_id; };
  // An earlier range than the last.
  std::vector<RangeBound>& ranges = entry.ranges;
  auto at = std::lower_bound(ranges.begin(), ranges.end(), seen.range,
                             [](const RangeBound& r, uint64_t range) { return r.range < range; });
  if (at != ranges.end() && at->range == seen.range) {
    at->max_tf = std::max(at->max_tf, seen.max_tf);
    at->min_length = std::min(at->min_length, seen.min_length);
    return;
  }
  // The range held at most one posting before this one, without a bound. Its bound takes
  // the largest frequency among the range's postings and, when another posting is there
  // (whose document's length is not known here), the smallest length of all, 0.
  const uint64_t range_first = seen.range << kRangeShift;
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < range_first) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  RangeBound bound = seen;
  for (size_t i = lo; i < count && (id_at(i) >> kRangeShift) == seen.range; ++i) {
    if (id_at(i) == doc_id) continue;
    bound.max_tf = std::max(bound.max_tf, entry.wide.empty() ? entry.narrow[i].term_freq : entry.wide[i].term_freq);
    bound.min_length = 0;
  }
  ranges.insert(at, bound);
}

namespace {

// Adds (doc_id, freq) to an ascending posting list whose last id is `last` (lists of either
// width).
template <typename P, typename A>
void add_to(std::vector<P, A>& list, uint64_t last, uint64_t doc_id, uint32_t freq) {
  using Id = decltype(P::doc_id);
  // Ids grow, so the place is normally the end.
  if (list.empty() || last < doc_id) {
    list.push_back(P{static_cast<Id>(doc_id), freq});
    return;
  }
  auto pos = std::lower_bound(list.begin(), list.end(), doc_id, [](const P& p, uint64_t id) { return p.doc_id < id; });
  if (pos != list.end() && pos->doc_id == doc_id) {
    pos->term_freq = freq;
  } else {
    list.insert(pos, P{static_cast<Id>(doc_id), freq});
  }
}

}  // namespace

void InvertedIndex::add_posting(TermEntry& entry, uint64_t doc_id, uint32_t freq) {
  const bool had_any = !entry.narrow.empty() || !entry.wide.empty();
  if (entry.wide.empty() && doc_id <= std::numeric_limits<uint32_t>::max()) {
    add_to(entry.narrow, entry.last_doc_id, doc_id, freq);
  } else {
    if (entry.wide.empty() && !entry.narrow.empty()) {
      // The first id past 32 bits: the whole list moves to the wide form, allocated before
      // the narrow one is given up, so running out of memory keeps the list as it was.
      std::vector<Posting> wide;
      wide.reserve(entry.narrow.size() + 1);
      for (const NarrowPosting& p : entry.narrow) wide.push_back(Posting{p.doc_id, p.term_freq});
      entry.wide.swap(wide);
      decltype(entry.narrow)(entry.narrow.get_allocator()).swap(entry.narrow);
    }
    add_to(entry.wide, entry.last_doc_id, doc_id, freq);
  }
  if (!had_any || entry.last_doc_id < doc_id) entry.last_doc_id = doc_id;
}

const std::vector<InvertedIndex::TermEntry*>& InvertedIndex::post_locked(uint64_t doc_id, const PreparedDocument& doc) {
  // A term's slot, entry and list end are mostly out of the cache: each is requested for
  // all of the document's terms before any is used, so their fetches overlap instead of
  // following one another.
  thread_local std::vector<size_t> hashes;
  hashes.clear();
  for (const PreparedDocument::Term& t : doc.terms) {
    hashes.push_back(TermTable::hash_of(doc.term(t)));
    terms_.prefetch(hashes.back(), /*entry=*/false);
  }
  for (size_t i = 0; i < hashes.size(); ++i) terms_.prefetch(hashes[i], /*entry=*/true);
  thread_local std::vector<TermEntry*> entries;
  entries.clear();
  for (size_t i = 0; i < hashes.size(); ++i) {
    TermEntry* entry = terms_.find_or_insert(doc.term(doc.terms[i]), hashes[i]);
    // The place of the new posting (a prefetch never faults).
    __builtin_prefetch(entry->narrow.data() + entry->narrow.size(), 1);
    entries.push_back(entry);
  }
  thread_local std::vector<TermEntry*> counted;
  counted.clear();
  bool folded = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PreparedDocument::Term& t = doc.terms[i];
    const std::string_view term = doc.term(t);
    TermEntry* entry = entries[i];
    const bool first = entry->narrow.empty() && entry->wide.empty();
    add_posting(*entry, doc_id, t.freq);
    note_range(*entry, first, doc_id, t.freq, doc.length);
    // The statistics count terms by their lower-cased form once more: the same text for
    // ASCII tokens, which tokenize_minimal lower-cased already.
    const bool ascii =
        std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      const std::string lower = lower_term(term);
      if (lower.empty()) continue;
      if (lower != term) {
        entry = terms_.find_or_insert(lower);
        folded = true;
      }
    }
    counted.push_back(entry);
  }
  // The document's terms are distinct, and so are their counted forms unless one was
  // folded: distinct terms may share a lower-cased form, counted once per document.
  if (folded) {
    std::sort(counted.begin(), counted.end());
    counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
  }
  return counted;
}

void InvertedIndex::set_length_locked(uint64_t doc_id, uint64_t length) {
  const auto len = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  if (length_of_locked(doc_id) != 0) ranges_bound_ = false;
  if (doc_id >= dense_lengths_.size() && doc_id < 2 * dense_lengths_.size() + 4096) {
    dense_lengths_.resize(std::max<uint64_t>(doc_id + 1, 2 * dense_lengths_.size()), 0);
    // Sparse entries now inside the array move into it.
    for (auto it = sparse_lengths_.begin(); it != sparse_lengths_.end();) {
      if (it->first < dense_lengths_.size()) {
        dense_lengths_[it->first] = it->second;
        it = sparse_lengths_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (doc_id < dense_lengths_.size()) {
    dense_lengths_[doc_id] = len;
  } else {
    sparse_lengths_[doc_id] = len;
  }
}

uint32_t InvertedIndex::length_of_locked(uint64_t doc_id) const {
  if (doc_id < dense_lengths_.size()) return dense_lengths_[doc_id];
  auto it = sparse_lengths_.find(doc_id);
  return it == sparse_lengths_.end() ? 0 : it->second;
}

void InvertedIndex::add_prepared(uint64_t doc_id, const PreparedDocument& doc) {
  const PreparedEntry one{doc_id, &doc};
  add_prepared(std::span<const PreparedEntry>(&one, 1));
}

void InvertedIndex::add_prepared(std::span<const PreparedEntry> batch) {
  // The three tables at once, in their order, for the whole batch: a search holds all
  // three, so it waits no longer than for the three sections one after another, and sees
  // the batch whole or not at all; each entry's count is raised while it is in the cache.
  std::unique_lock<TableLock> postings(postings_mu_);
  std::unique_lock<TableLock> documents(documents_mu_);
  std::unique_lock<TableLock> stats(stats_mu_);
  for (const PreparedEntry& e : batch) {
    const std::vector<TermEntry*>& counted = post_locked(e.doc_id, *e.doc);
    set_length_locked(e.doc_id, e.doc->length);
    // Nothing below allocates: should the steps above run out of memory, the statistics
    // leave the document out whole, as they leave out every later one of the batch.
    for (TermEntry* entry : counted) entry->doc_freq += 1;
    doc_count_ += 1;
    total_length_ += e.doc->length;
  }
}

void InvertedIndex::add_documents(const std::vector<BatchEntry>& batch) {
  // Prepared documents keep their buffers from one batch to the next on this thread, so a
  // stream of batches tokenises without allocating once the buffers have grown.
  thread_local std::vector<PreparedDocument> kept;
  if (kept.size() < batch.size()) kept.resize(batch.size());
  // The calling thread's buffers, by address: inside the workers' lambda the name of a
  // thread_local would denote each worker's own.
  PreparedDocument* const docs = kept.data();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) prepare(batch[i].text, docs[i]);
    });
  });
  thread_local std::vector<PreparedEntry> entries;
  entries.resize(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) entries[i] = PreparedEntry{batch[i].doc_id, &docs[i]};
  add_prepared(entries);
}

namespace {

// A term's postings as a search reads them: one of the two forms, ascending by id.
struct PostingView {
  const NarrowPosting* narrow = nullptr;  // null when the list is wide
  const Posting* wide = nullptr;
  size_t size = 0;

  uint64_t id(size_t i) const { return narrow != nullptr ? narrow[i].doc_id : wide[i].doc_id; }
  uint32_t tf(size_t i) const { return narrow != nullptr ? narrow[i].term_freq : wide[i].term_freq; }
};

// The index of the first posting from `pos` on with a document id above `last`: galloping
// (steps 1, 2, 4, ...) then a binary search, so skipping a long run costs its logarithm.
size_t first_after(const PostingView& list, size_t pos, uint64_t last) {
  size_t step = 1;
  while (pos < list.size && list.id(pos) <= last) {
    const size_t probe = pos + step;
    if (probe >= list.size || list.id(probe) > last) {
      // The answer lies in (pos, min(probe, size)]: the first id above `last`.
      size_t lo = pos + 1, hi = std::min(probe, list.size);
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (list.id(mid) <= last) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    }
    pos = probe;
    step *= 2;
  }
  return pos;
}

}  // namespace

std::vector<MemoryHit> InvertedIndex::search(const std::vector<std::string>& terms, size_t limit) const {
  std::shared_lock<TableLock> postings_lock(postings_mu_);
  std::shared_lock<TableLock> documents_lock(documents_mu_);
  std::shared_lock<TableLock> stats_lock(stats_mu_);
  if (limit == 0 || terms.empty()) return {};

  // One cursor per distinct term; query positions refer to them, so a repeated term adds
  // its contribution once per occurrence, in query order.
  struct Cursor {
    PostingView list;
    size_t pos = 0;
    float idf = 0;
    const std::vector<RangeBound>* ranges = nullptr;
    const RangeBound* last_range = nullptr;
    size_t range_pos = 0;
  };
  std::vector<Cursor> cursors;
  std::vector<int> position_cursor(terms.size(), -1);
  const auto n = static_cast<float>(doc_count_);
  for (size_t i = 0; i < terms.size(); ++i) {
    auto earlier = std::find(terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(i), terms[i]);
    if (earlier != terms.begin() + static_cast<std::ptrdiff_t>(i)) {
      position_cursor[i] = position_cursor[static_cast<size_t>(earlier - terms.begin())];
      continue;
    }
    const TermEntry* entry = terms_.find(terms[i]);
    if (entry == nullptr || (entry->narrow.empty() && entry->wide.empty())) continue;
    const std::string lower = lower_term(terms[i]);
    const TermEntry* counted_as = lower == terms[i] ? entry : terms_.find(lower);
    const auto df = static_cast<float>(counted_as == nullptr ? 0 : counted_as->doc_freq);
    float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    if (idf < kIdfFloor) idf = 0.0f;
    position_cursor[i] = static_cast<int>(cursors.size());
    const PostingView list = entry->wide.empty()
                                 ? PostingView{entry->narrow.data(), nullptr, entry->narrow.size()}
                                 : PostingView{nullptr, entry->wide.data(), entry->wide.size()};
    cursors.push_back(Cursor{list, 0, idf, &entry->ranges, &entry->last_range, 0});
  }
  if (cursors.empty()) return {};

  const float avgdl =
      doc_count_ == 0 ? 0.0f : static_cast<float>(total_length_) / static_cast<float>(doc_count_);
  // The length normaliser of the usual short lengths, computed once per search with the
  // very operations of the per-document formula.
  auto norm_of = [&](uint32_t length) {
    const auto dl = static_cast<float>(length);
    return kK1 * ((dl * kB) / avgdl + (1.0f - kB));
  };
  constexpr uint32_t kNormTable = 256;
  float norms[kNormTable];
  for (uint32_t l = 0; l < kNormTable; ++l) norms[l] = norm_of(l);
  const size_t keep = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::vector<MemoryHit> heap;
  heap.reserve(std::min<size_t>(keep, 1024));

  // An upper bound of the score of every document of id range `range`, from the largest
  // term frequency and the smallest length the query's terms have there. The contribution
  // grows with the frequency and shrinks with the normaliser, which grows with the length
  // (every rounding step is monotone too), so the real-valued bound covers each document;
  // the margin covers the rounding of the 32-bit computation (a few units in the last
  // place per operation and per added term).
  const double margin = 1.0 + 1e-6 * static_cast<double>(terms.size() + 8);
  auto range_bound = [&](uint64_t range) {
    double bound = 0;
    for (int ci : position_cursor) {
      if (ci < 0) continue;
      Cursor& c = cursors[static_cast<size_t>(ci)];
      const std::vector<RangeBound>& ranges = *c.ranges;
      while (c.range_pos < ranges.size() && ranges[c.range_pos].range < range) ++c.range_pos;
      RangeBound r;
      if (c.range_pos < ranges.size() && ranges[c.range_pos].range == range) {
        r = ranges[c.range_pos];
      } else if (c.last_range->range == range) {
        r = *c.last_range;
      } else if (c.pos < c.list.size && (c.list.id(c.pos) >> kRangeShift) == range) {
        // The term's one posting in the range (two or more would have a bound): bounded
        // by itself.
        r = RangeBound{range, c.list.tf(c.pos), length_of_locked(c.list.id(c.pos))};
      } else {
        continue;
      }
      const double tf = r.max_tf;
      const double norm = r.min_length < kNormTable ? norms[r.min_length] : norm_of(r.min_length);
      bound += static_cast<double>(c.idf) * tf * (kK1 + 1.0) / (tf + norm);
    }
    return bound * margin;
  };
  const bool skip_ranges = ranges_bound_;
  uint64_t bounded_range = std::numeric_limits<uint64_t>::max();
  double range_limit = 0;

  // Documents in ascending id order: a merge of the sorted posting lists.
  while (true) {
    uint64_t doc = std::numeric_limits<uint64_t>::max();
    bool any = false;
    for (const Cursor& c : cursors) {
      if (c.pos < c.list.size) {
        doc = std::min(doc, c.list.id(c.pos));
        any = true;
      }
    }
    if (!any) break;

    // With the selection full, a range whose bound stays below its worst entry holds no
    // document that could enter: every cursor moves past the range.
    if (skip_ranges && heap.size() == limit) {
      const uint64_t range = doc >> kRangeShift;
      if (range != bounded_range) {
        bounded_range = range;
        range_limit = range_bound(range);
      }
      if (range_limit < static_cast<double>(heap.front().score)) {
        const uint64_t last = range == (std::numeric_limits<uint64_t>::max() >> kRangeShift)
                                  ? std::numeric_limits<uint64_t>::max()
                                  : ((range + 1) << kRangeShift) - 1;
        for (Cursor& c : cursors) c.pos = first_after(c.list, c.pos, last);
        continue;
      }
    }

    // Length 0: no document, or one without tokens (whose postings cannot exist).
    const uint32_t length = length_of_locked(doc);
    if (length != 0) {
      const float norm = length < kNormTable ? norms[length] : norm_of(length);
      float score = 0.0f;
      for (int ci : position_cursor) {
        if (ci < 0) continue;
        const Cursor& c = cursors[static_cast<size_t>(ci)];
        if (c.pos >= c.list.size || c.list.id(c.pos) != doc) continue;
        const uint32_t tf_count = c.list.tf(c.pos);
        if (tf_count == 0) continue;
        const auto tf = static_cast<float>(tf_count);
        score += (c.idf * tf * (kK1 + 1.0f)) / (tf + norm);
      }
      // NaN fails the first test too. With the selection full, a hit no better than its
      // worst entry would leave again at once: it is not pushed at all.
      const MemoryHit hit{doc, score};
      if (score > 0.0f && (heap.size() < limit || better(hit, heap.front()))) {
        heap.push_back(hit);
        std::push_heap(heap.begin(), heap.end(), better);
        if (heap.size() > limit) {
          std::pop_heap(heap.begin(), heap.end(), better);
          heap.pop_back();
        }
      }
    }
    for (Cursor& c : cursors) {
      if (c.pos < c.list.size && c.list.id(c.pos) == doc) ++c.pos;
    }
  }

  std::sort(heap.begin(), heap.end(), [](const MemoryHit& a, const MemoryHit& b) {
    return a.score > b.score || (a.score == b.score && a.episode_id < b.episode_id);
  });
  return heap;
}

size_t InvertedIndex::TermTable::probe(std::string_view term, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == nullptr || (s.hash == hash && s.entry->term == term)) return i;
  }
}

InvertedIndex::TermEntry* InvertedIndex::TermTable::find(std::string_view term) const {
  if (slots_.empty()) return nullptr;
  return slots_[probe(term, hash_of(term))].entry;
}

void InvertedIndex::TermTable::prefetch(size_t hash, bool entry) const {
  if (slots_.empty()) return;
  const Slot& s = slots_[hash & (slots_.size() - 1)];
  if (!entry) {
    __builtin_prefetch(&s);
  } else if (s.entry != nullptr && s.hash == hash) {
    __builtin_prefetch(s.entry);
    __builtin_prefetch(reinterpret_cast<const char*>(s.entry) + 64);
  }
}

InvertedIndex::TermEntry* InvertedIndex::TermTable::find_or_insert(std::string_view term, size_t hash) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  Slot& s = slots_[probe(term, hash)];
  if (s.entry == nullptr) {
    TermEntry& e = entries_.emplace_back(&arena_);
    e.term = std::string(term);
    s = Slot{hash, &e};
  }
  return s.entry;
}

void InvertedIndex::TermTable::grow() {
  // The new slots are allocated before the old ones are given up: should memory run out,
  // the table keeps every term.
  std::vector<Slot> grown(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
  const size_t mask = grown.size() - 1;
  for (const Slot& s : slots_) {
    if (s.entry == nullptr) continue;
    size_t i = s.hash & mask;
    while (grown[i].entry != nullptr) i = (i + 1) & mask;
    grown[i] = s;
  }
  slots_.swap(grown);
}

uint64_t InvertedIndex::doc_count() const {
  std::shared_lock<TableLock> lock(stats_mu_);
  return doc_count_;
}

}  // namespace brivak::vector
