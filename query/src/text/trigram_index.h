#pragma once
// Character trigrams of texts (`trigrams_of`, which the memory store's trigram postings
// are keyed by) and TrigramIndex: for each trigram (three lower-cased code points) the
// ascending ids of the texts that hold it. The memory store keeps its own postings
// (memory::TrigramPostings); TrigramIndex is kept only as the plain reference those
// postings are checked against in their tests, and serves no request.
// Thread safety: `trigrams_of` is pure. TrigramIndex has no lock of its own: its owner
// serialises `insert` against readers.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivak::query {

struct Trigram {
  std::array<char32_t, 3> chars{};

  friend auto operator<=>(const Trigram&, const Trigram&) = default;
  friend bool operator==(const Trigram&, const Trigram&) = default;
};

struct TrigramHash {
  size_t operator()(const Trigram& t) const {
    uint64_t h = (static_cast<uint64_t>(t.chars[0]) << 42) ^ (static_cast<uint64_t>(t.chars[1]) << 21) ^
                 static_cast<uint64_t>(t.chars[2]);
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// The distinct trigrams of `text`, ascending: the text lower-cased character by character
// (no context; one character may become several, İ becomes i and U+0307), then every window
// of three characters. Fewer than three characters give none. Invalid UTF-8 reads as U+FFFD.
std::vector<Trigram> trigrams_of(std::string_view text);

class TrigramIndex {
 public:
  using PostingList = std::vector<uint64_t>;

  // Adds `id` to the list of every trigram of `text`, keeping each list sorted and free of
  // duplicates.
  void insert(uint64_t id, std::string_view text);
  // insert with the text's trigrams computed beforehand (`trigrams_of`), so that a caller
  // can compute them before it takes the lock that serialises the index.
  void insert_sorted(uint64_t id, const std::vector<Trigram>& trigrams);

  // The ascending ids of the episodes holding `t`, or nullptr when none does.
  const PostingList* find(const Trigram& t) const;

  bool empty() const { return trigram_postings_.empty(); }
  size_t trigram_count() const { return trigram_postings_.size(); }

 private:
  std::unordered_map<Trigram, PostingList, TrigramHash> trigram_postings_;
};

}  // namespace brivak::query
