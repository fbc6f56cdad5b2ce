#pragma once
// InvertedIndex: the BM25 index of one memory namespace. Documents (episodes) are added
// once each and never removed; search scores the documents holding at least one query term
// with Okapi BM25 (k1 1.2, b 0.75, idf floor 0), in 32-bit floats in a fixed order of
// operations, so a score is the same to the last bit on every machine and every run.
//
// Three reader-writer locks guard the tables, always taken in this order: postings, then
// documents, then corpus statistics. They prefer writers, so a stream of searches cannot
// starve indexing. Indexing tokenises before it takes any (`prepare`), then holds all
// three for a batch's table updates (a few per term); `search` holds all three (shared)
// for the whole search, so it sees a batch whole or not at all.
// Thread safety: every member function is safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/table_lock.h"
#include "vector/src/posting_arena.h"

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

// A posting of a document id below 2^32, as most lists store them: 8 bytes instead of 16,
// so appending writes a fresh cache line (and a fresh page) half as often.
struct NarrowPosting {
  uint32_t doc_id = 0;
  uint32_t term_freq = 0;
};

// One document tokenised and counted, ready to be indexed: its distinct terms, sorted,
// with their occurrences, and its number of tokens. Built without any index lock held.
struct PreparedDocument {
  struct Term {
    uint32_t offset = 0;  // into `bytes`
    uint32_t size = 0;
    uint32_t freq = 0;
  };
  std::string bytes;        // the distinct terms back to back
  std::vector<Term> terms;  // ascending by term text
  uint64_t length = 0;      // number of tokens, duplicates included

  std::string_view term(const Term& t) const { return std::string_view(bytes).substr(t.offset, t.size); }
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

  // The tokenising half of add_document: fills `out` (reusing its memory) from `text`.
  // Pure; needs no index.
  static void prepare(std::string_view text, PreparedDocument& out);
  // The indexing half: add_document(doc_id, text) for the `doc` prepared from `text`.
  void add_prepared(uint64_t doc_id, const PreparedDocument& doc);
  // add_prepared for each entry in order, the same as one call after another, each table
  // locked once for the whole batch.
  struct PreparedEntry {
    uint64_t doc_id = 0;
    const PreparedDocument* doc = nullptr;
  };
  void add_prepared(std::span<const PreparedEntry> batch);

  // add_document for each (id, text) in order, the same as one call after another, built in
  // bulk: the texts are tokenised in parallel before any lock, then each table is locked
  // once for the whole batch.
  struct BatchEntry {
    uint64_t doc_id = 0;
    std::string_view text;
  };
  void add_documents(const std::vector<BatchEntry>& batch);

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
  //
  // Beside its postings an entry keeps, per range of 64 consecutive document ids holding
  // two of them or more, a bound: the largest term frequency and the smallest document
  // length among them (or less). A search bounds the score of every document of a range
  // from these, a range holding one posting of the term from that posting itself, and
  // skips the ranges that cannot reach its current selection. Ranges of one posting, the
  // usual ones of rare terms, so cost indexing no write beyond the posting's.
  static constexpr unsigned kRangeShift = 6;  // 64 ids per range
  struct RangeBound {
    uint64_t range = 0;  // doc_id >> kRangeShift
    uint32_t max_tf = 0;
    uint32_t min_length = 0;
  };
  // The fields indexing touches for every posting come first, where a lookup fetches them
  // ahead (two lines from the entry's start).
  struct TermEntry {
    explicit TermEntry(PostingArena* arena) : narrow(ArenaAllocator<NarrowPosting>(arena)) {}

    std::string term;  // immutable once created
    // The postings, ascending by id, guarded by postings_mu_: in `narrow` (memory from the
    // term table's arena) while every id is below 2^32, all of them in `wide` from the
    // first larger id on (`narrow` then empty).
    std::vector<NarrowPosting, ArenaAllocator<NarrowPosting>> narrow;
    uint64_t last_doc_id = 0;  // guarded by postings_mu_: the last posting's id, kept in the
                               // node so appending reads no posting memory
    // Guarded by postings_mu_: the bound of the last range holding postings (set while
    // there are any), whether that range holds two postings or more, and the bounds of
    // the earlier ranges holding two or more, ascending.
    RangeBound last_range;
    bool last_range_many = false;
    std::vector<Posting> wide;
    std::vector<RangeBound> ranges;
    uint64_t doc_freq = 0;  // guarded by stats_mu_
  };

  // Term text -> entry: open addressing with linear probing over (hash, entry) slots, so a
  // lookup touches one slot and the one entry it compares, not a bucket chain. Entries live
  // in a deque (stable addresses) and are never removed.
  class TermTable {
   public:
    static size_t hash_of(std::string_view term) { return TermHash()(term); }
    TermEntry* find(std::string_view term) const;
    // `hash` is hash_of(term).
    TermEntry* find_or_insert(std::string_view term, size_t hash);
    TermEntry* find_or_insert(std::string_view term) { return find_or_insert(term, hash_of(term)); }
    // Asks for the memory a lookup of `hash` reads first: its home slot; with
    // `entry`, that slot's entry too (when the slot is in the cache by then).
    void prefetch(size_t hash, bool entry) const;

   private:
    struct Slot {
      size_t hash = 0;
      TermEntry* entry = nullptr;
    };
    size_t probe(std::string_view term, size_t hash) const;  // the matching or empty slot
    void grow();

    std::vector<Slot> slots_;  // a power of two, at most half full
    PostingArena arena_;       // the entries' narrow lists; outlives them
    std::deque<TermEntry> entries_;
  };

  mutable TableLock postings_mu_;
  TermTable terms_ BRIVAK_GUARDED_BY(postings_mu_);

  // The postings half of indexing one document: appends its postings and returns the
  // distinct entries whose document frequency it raises (valid until the thread's next
  // call).
  const std::vector<TermEntry*>& post_locked(uint64_t doc_id, const PreparedDocument& doc)
      BRIVAK_REQUIRES(postings_mu_);
  // Adds (doc_id, freq) to the entry's postings in id order; a present id takes the new
  // frequency.
  static void add_posting(TermEntry& entry, uint64_t doc_id, uint32_t freq);
  // Keeps the range bounds true once (doc_id, freq) of a document of `length` tokens is
  // among the entry's postings; `first` when it is the only one.
  static void note_range(TermEntry& entry, bool first, uint64_t doc_id, uint32_t freq, uint64_t length);
  void set_length_locked(uint64_t doc_id, uint64_t length) BRIVAK_REQUIRES(documents_mu_);
  uint32_t length_of_locked(uint64_t doc_id) const BRIVAK_REQUIRES_SHARED(documents_mu_);

  // Document lengths in tokens by id; 0 for an unknown document and one without tokens,
  // which scoring skips alike. Ids are dense from 1 in use (episode ids), so lengths sit in
  // an array indexed by id and a search reads them in ascending, prefetchable order; an id
  // far past the array's end goes to the sparse map instead of growing it.
  mutable TableLock documents_mu_;
  std::vector<uint32_t> dense_lengths_ BRIVAK_GUARDED_BY(documents_mu_);
  std::unordered_map<uint64_t, uint32_t> sparse_lengths_ BRIVAK_GUARDED_BY(documents_mu_);
  // False once a document id was indexed again with tokens: its new length may undercut the
  // range bounds of its old postings, so searches stop skipping ranges.
  bool ranges_bound_ BRIVAK_GUARDED_BY(documents_mu_) = true;

  mutable TableLock stats_mu_;
  uint64_t doc_count_ BRIVAK_GUARDED_BY(stats_mu_) = 0;
  uint64_t total_length_ BRIVAK_GUARDED_BY(stats_mu_) = 0;
};

}  // namespace brivak::vector
