#pragma once
// InvertedIndex: the BM25 index of one memory namespace. Documents (episodes) are added
// once each and never removed; search scores the documents holding at least one query term
// with Okapi BM25 (k1 1.2, b 0.75, idf floor 0), in 32-bit floats in a fixed order of
// operations, so a score is the same to the last bit on every machine and every run.
//
// Three reader-writer locks guard the tables, always taken in this order: postings, then
// documents, then corpus statistics. `add_document` holds one at a time; `search` holds all
// three (shared) for the whole search.
// Thread safety: every member function is safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/mutex.h"

namespace brivak::vector {

// One hit: the document (episode) id and its score, above 0.
struct MemoryHit {
  uint64_t episode_id = 0;
  float score = 0;

  friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};

struct Posting {
  uint64_t doc_id = 0;
  uint32_t term_freq = 0;  // occurrences of the term in the document
};

struct DocumentInfo {
  // Term -> occurrences, sorted by term (a compact map: documents are many and small).
  std::vector<std::pair<std::string, uint32_t>> term_freqs;
  uint32_t length = 0;  // number of tokens
};

// Hash of the text-keyed tables; transparent, so lookups take a string_view.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class InvertedIndex {
 public:
  static constexpr float kK1 = 1.2f;
  static constexpr float kB = 0.75f;
  static constexpr float kIdfFloor = 0.0f;

  InvertedIndex() = default;
  InvertedIndex(const InvertedIndex&) = delete;
  InvertedIndex& operator=(const InvertedIndex&) = delete;

  // Indexes `text` (tokenize_minimal) under `doc_id`. Ids are not repeated by the callers;
  // a repeated id replaces its postings and document entry but is counted again in the
  // statistics.
  void add_document(uint64_t doc_id, std::string_view text);

  // At most `limit` documents with a score above 0 for `terms` (query tokens in query
  // order; a repeated term counts each time), best first, equal scores by ascending id.
  // When more documents tie at the cut, the larger ids are kept. Never fails: unknown
  // terms and a limit of 0 give the empty list.
  std::vector<MemoryHit> search(const std::vector<std::string>& terms, size_t limit) const;

  uint64_t doc_count() const;

 private:
  // One entry per term text: its posting list (postings lock) and, under the statistics
  // lock, the number of documents whose re-lower-cased tokens include that text. Keeping
  // both in one node saves a second lookup per term; entries are created under the
  // postings lock only (never removed, so node addresses are stable), and an entry that
  // exists only for its count has an empty posting list.
  struct TermEntry {
    std::string term;               // immutable once created
    std::vector<Posting> postings;  // guarded by postings_mu_
    uint64_t last_doc_id = 0;       // guarded by postings_mu_: postings.back().doc_id, kept
                                    // in the node so appending reads no posting memory
    uint64_t doc_freq = 0;          // guarded by stats_mu_
  };

  // Term text -> entry: open addressing with linear probing over (hash, entry) slots, so a
  // lookup touches one slot and the one entry it compares, not a bucket chain. Entries live
  // in a deque (stable addresses) and are never removed.
  class TermTable {
   public:
    TermEntry* find(std::string_view term) const;
    TermEntry* find_or_insert(std::string_view term);

   private:
    struct Slot {
      size_t hash = 0;
      TermEntry* entry = nullptr;
    };
    size_t probe(std::string_view term, size_t hash) const;  // the matching or empty slot
    void grow();

    std::vector<Slot> slots_;  // a power of two, at most half full
    std::deque<TermEntry> entries_;
  };

  mutable SharedMutex postings_mu_;
  TermTable terms_ BRIVAK_GUARDED_BY(postings_mu_);

  mutable SharedMutex documents_mu_;
  std::unordered_map<uint64_t, DocumentInfo> documents_ BRIVAK_GUARDED_BY(documents_mu_);

  mutable SharedMutex stats_mu_;
  uint64_t doc_count_ BRIVAK_GUARDED_BY(stats_mu_) = 0;
  uint64_t total_length_ BRIVAK_GUARDED_BY(stats_mu_) = 0;
};

}  // namespace brivak::vector
