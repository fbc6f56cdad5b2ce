#include "vector/src/inverted_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vector/src/tokenize_minimal.h"

namespace brivak::vector {
namespace {

// The heap order of the bounded selection: the front is the entry to drop first, the
// lowest score and, among equal scores, the smallest id. Scores are finite and above 0.
bool better(const MemoryHit& a, const MemoryHit& b) {
  return a.score > b.score || (a.score == b.score && a.episode_id > b.episode_id);
}

}  // namespace

void InvertedIndex::add_document(uint64_t doc_id, std::string_view text) {
  std::vector<std::string> tokens = tokenize_minimal(text);
  const uint64_t length = tokens.size();
  DocumentInfo info;
  info.length = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  std::sort(tokens.begin(), tokens.end());
  for (std::string& t : tokens) {
    if (!info.term_freqs.empty() && info.term_freqs.back().first == t) {
      ++info.term_freqs.back().second;
    } else {
      info.term_freqs.emplace_back(std::move(t), 1);
    }
  }

  // The statistics count terms by their lower-cased form once more: the same text for
  // ASCII tokens, which tokenize_minimal lower-cased already.
  std::vector<TermEntry*> counted;
  counted.reserve(info.term_freqs.size());
  {
    WriterLock lock(postings_mu_);
    for (const auto& [term, freq] : info.term_freqs) {
      TermEntry* entry = terms_.find_or_insert(term);
      std::vector<Posting>& list = entry->postings;
      // Ids grow, so the place is normally the end.
      if (list.empty() || entry->last_doc_id < doc_id) {
        list.push_back(Posting{doc_id, freq});
        entry->last_doc_id = doc_id;
      } else {
        auto pos = std::lower_bound(list.begin(), list.end(), doc_id,
                                    [](const Posting& p, uint64_t id) { return p.doc_id < id; });
        if (pos != list.end() && pos->doc_id == doc_id) {
          pos->term_freq = freq;
        } else {
          list.insert(pos, Posting{doc_id, freq});
        }
      }
      const bool ascii =
          std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) {
        const std::string lower = lower_term(term);
        if (lower.empty()) continue;
        if (lower != term) entry = terms_.find_or_insert(lower);
      }
      counted.push_back(entry);
    }
  }
  std::sort(counted.begin(), counted.end());
  counted.erase(std::unique(counted.begin(), counted.end()), counted.end());

  {
    WriterLock lock(documents_mu_);
    documents_[doc_id] = std::move(info);
  }
  {
    WriterLock lock(stats_mu_);
    doc_count_ += 1;
    total_length_ += length;
    for (TermEntry* entry : counted) entry->doc_freq += 1;
  }
}

std::vector<MemoryHit> InvertedIndex::search(const std::vector<std::string>& terms, size_t limit) const {
  ReaderLock postings_lock(postings_mu_);
  ReaderLock documents_lock(documents_mu_);
  ReaderLock stats_lock(stats_mu_);
  if (limit == 0 || terms.empty()) return {};

  // One cursor per distinct term; query positions refer to them, so a repeated term adds
  // its contribution once per occurrence, in query order.
  struct Cursor {
    const std::vector<Posting>* list = nullptr;
    size_t pos = 0;
    float idf = 0;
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
    if (entry == nullptr || entry->postings.empty()) continue;
    const std::string lower = lower_term(terms[i]);
    const TermEntry* counted_as = lower == terms[i] ? entry : terms_.find(lower);
    const auto df = static_cast<float>(counted_as == nullptr ? 0 : counted_as->doc_freq);
    float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    if (idf < kIdfFloor) idf = 0.0f;
    position_cursor[i] = static_cast<int>(cursors.size());
    cursors.push_back(Cursor{&entry->postings, 0, idf});
  }
  if (cursors.empty()) return {};

  const float avgdl =
      doc_count_ == 0 ? 0.0f : static_cast<float>(total_length_) / static_cast<float>(doc_count_);
  const size_t keep = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::vector<MemoryHit> heap;
  heap.reserve(std::min<size_t>(keep, 1024));

  // Documents in ascending id order: a merge of the sorted posting lists.
  while (true) {
    uint64_t doc = std::numeric_limits<uint64_t>::max();
    bool any = false;
    for (const Cursor& c : cursors) {
      if (c.pos < c.list->size()) {
        doc = std::min(doc, (*c.list)[c.pos].doc_id);
        any = true;
      }
    }
    if (!any) break;

    auto info = documents_.find(doc);
    if (info != documents_.end() && !info->second.term_freqs.empty()) {
      const auto dl = static_cast<float>(info->second.length);
      const float norm = kK1 * ((dl * kB) / avgdl + (1.0f - kB));
      float score = 0.0f;
      for (int ci : position_cursor) {
        if (ci < 0) continue;
        const Cursor& c = cursors[static_cast<size_t>(ci)];
        if (c.pos >= c.list->size() || (*c.list)[c.pos].doc_id != doc) continue;
        const uint32_t tf_count = (*c.list)[c.pos].term_freq;
        if (tf_count == 0) continue;
        const auto tf = static_cast<float>(tf_count);
        score += (c.idf * tf * (kK1 + 1.0f)) / (tf + norm);
      }
      if (score > 0.0f) {  // NaN fails this test too
        heap.push_back(MemoryHit{doc, score});
        std::push_heap(heap.begin(), heap.end(), better);
        if (heap.size() > limit) {
          std::pop_heap(heap.begin(), heap.end(), better);
          heap.pop_back();
        }
      }
    }
    for (Cursor& c : cursors) {
      if (c.pos < c.list->size() && (*c.list)[c.pos].doc_id == doc) ++c.pos;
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
  return slots_[probe(term, TermHash()(term))].entry;
}

InvertedIndex::TermEntry* InvertedIndex::TermTable::find_or_insert(std::string_view term) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t hash = TermHash()(term);
  Slot& s = slots_[probe(term, hash)];
  if (s.entry == nullptr) {
    TermEntry& e = entries_.emplace_back();
    e.term = std::string(term);
    s = Slot{hash, &e};
  }
  return s.entry;
}

void InvertedIndex::TermTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == nullptr) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint64_t InvertedIndex::doc_count() const {
  ReaderLock lock(stats_mu_);
  return doc_count_;
}

}  // namespace brivak::vector
