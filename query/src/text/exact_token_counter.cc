/*
 * Splits text into token ids by greedy longest match and caches how many ids a text gives. The
 * vocabulary is built once, then arranged into a lookup index on the first walk over a text. Both
 * tokenize() and the counting path run that same walk, one collecting the ids and the other only
 * counting them, so their results agree. Counts go into a mutex-guarded cache keyed by a hash of
 * the text, where a queue of writes decides what expires or is evicted first.
 */
#include "query/src/text/exact_token_counter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/src/siphash.h"
#include "core/src/unicode.h"

namespace brivak::query {
namespace {

struct Piece {
  const char* text;
  uint32_t id;
};

constexpr Piece kPieces[] = {
    {"the", 200},  {"ing", 201}, {"tion", 202}, {"ed", 203},   {"er", 204},   {"es", 205},
    {"en", 206},   {"al", 207},  {"re", 208},   {"on", 209},   {"an", 210},   {"or", 211},
    {"ar", 212},   {"is", 213},  {"it", 214},   {"at", 215},   {"as", 216},   {"le", 217},
    {"ve", 218},   {" the", 219}, {" a", 220},  {" to", 221},  {" of", 222},  {" and", 223},
    {" in", 224},  {" is", 225}, {" for", 226}, {"  ", 227},   {"\n", 228},   {"\t", 229},
    {"```", 230},  {"...", 231}, {"->", 232},   {"=>", 233},   {"==", 234},   {"!=", 235},
};

// These are kept out of the ordinary vocabulary and are longer than kMaxPieceLen, so the walk
// compares them in a step of their own.
constexpr Piece kSpecialTokens[] = {
    {"<|endoftext|>", 100257},
    {"<|fim_prefix|>", 100258},
    {"<|fim_middle|>", 100259},
    {"<|fim_suffix|>", 100260},
};

constexpr size_t kMaxPieceLen = 10;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The vocabulary arranged for the longest match. Keys of two bytes or more are ASCII and
// grouped by their first two bytes, longest first; one-byte keys sit in a table by byte.
// The longest match at a position is the first key of its pair group that fits and ends on
// a character boundary, else the one-byte key.
struct MatchIndex {
  struct Key {
    std::string text;
    uint32_t id;
  };
  static constexpr size_t kPairs = 128 * 128;

  std::array<int64_t, 256> single;  // id, or -1
  std::vector<Key> keys;            // sorted by pair, then longest first
  // The extra last slot lets `pair_start[pair + 1]` be read for the highest pair too. 16 bits are
  // enough because the values are positions in `keys`, which holds a few dozen entries.
  std::array<uint16_t, kPairs + 1> pair_start{};

  // Both bytes must be below 128, or different pairs would share a number. For 't' and 'h' it is
  // 116 * 128 + 104 = 14952.
  static size_t pair_of(unsigned char a, unsigned char b) { return static_cast<size_t>(a) * 128 + b; }

  explicit MatchIndex(const BpeVocab& vocab) {
    single.fill(-1);
    for (const auto& [text, id] : vocab.token_ids) {
      if (text.size() == 1) {
        single[static_cast<unsigned char>(text[0])] = id;
      } else if (text.size() <= kMaxPieceLen && static_cast<unsigned char>(text[0]) < 128 &&
                 static_cast<unsigned char>(text[1]) < 128) {
        keys.push_back(Key{text, id});
      }
    }
    auto pair_key = [](const Key& k) {
      return pair_of(static_cast<unsigned char>(k.text[0]), static_cast<unsigned char>(k.text[1]));
    };
    // Longest first lets the walk stop at the first hit: " and" is tried before " a", which has
    // the same pair. Keys of equal length in one pair may come in either order, since at most one
    // of them can match.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      return pair_key(a) != pair_key(b) ? pair_key(a) < pair_key(b) : a.text.size() > b.text.size();
    });
    size_t k = 0;
    // pair_start[p] becomes the position of the first key whose pair is at least p. A pair without
    // keys therefore gets equal start and end, and the walk's loop over it is empty.
    for (size_t p = 0; p <= kPairs; ++p) {
      while (k < keys.size() && pair_key(keys[k]) < p) ++k;
      pair_start[p] = static_cast<uint16_t>(k);
    }
  }
};

const MatchIndex& match_index() {
  // Built once, even when several threads arrive together, and never deleted, so the reference
  // stays valid until the process ends.
  static const MatchIndex* index = new MatchIndex(BpeVocab::shared());
  return *index;
}

// Walks `text` and hands each id to `emit`.
template <typename Emit>
void walk(std::string_view text, Emit&& emit) {
  const MatchIndex& index = match_index();
  const char* data = text.data();
  const size_t size = text.size();
  size_t pos = 0;
  // Each pass emits exactly one id and then moves on. The order of attempts is special token,
  // multi-byte key, one-byte key, fallback.
  while (pos < size) {
    const auto first = static_cast<unsigned char>(data[pos]);
    const size_t left = size - pos;
    // 13 bytes is the length of the shortest special token, "<|endoftext|>". The check also makes
    // reading the next byte valid. Without this step first, '<' would be emitted as an ordinary
    // character.
    if (first == '<' && left >= 13 && data[pos + 1] == '|') {
      bool matched = false;
      for (const Piece& s : kSpecialTokens) {
        const size_t len = std::strlen(s.text);
        if (len <= left && std::memcmp(data + pos, s.text, len) == 0) {
          emit(s.id);
          pos += len;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (left >= 2 && first < 128 && static_cast<unsigned char>(data[pos + 1]) < 128) {
      const size_t pair = MatchIndex::pair_of(first, static_cast<unsigned char>(data[pos + 1]));
      bool matched = false;
      for (size_t k = index.pair_start[pair]; k < index.pair_start[pair + 1]; ++k) {
        const MatchIndex::Key& key = index.keys[k];
        const size_t len = key.text.size();
        if (len > left) continue;
        // The key would end inside a character, so a shorter key or the one-byte step gets its
        // turn. Keys here are ASCII, so this happens only in malformed UTF-8.
        if (len < left && is_continuation(static_cast<unsigned char>(data[pos + len]))) continue;
        // The pair lookup has already matched the first two bytes. For a two-byte key the length
        // is 0 and memcmp reports equality.
        if (std::memcmp(data + pos + 2, key.text.data() + 2, len - 2) == 0) {
          emit(key.id);
          pos += len;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    // Testing `left == 1` first prevents a read past the end of the text.
    if (index.single[first] >= 0 && (left == 1 || !is_continuation(static_cast<unsigned char>(data[pos + 1])))) {
      emit(static_cast<uint32_t>(index.single[first]));
      ++pos;
      continue;
    }
    const Utf8Decoded d = decode_utf8(text, pos);
    // Characters above 255 all share id 255: U+20AC is 8364 and becomes 255, while U+00E9 stays
    // 233.
    emit(static_cast<uint32_t>(std::min<char32_t>(d.code_point, 255)));
    pos += d.length;
  }
}

// The steady clock never goes backwards, so changes to the system time neither expire entries
// early nor extend them.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const BpeVocab& BpeVocab::shared() {
  static const BpeVocab* vocab = [] {
    auto* v = new BpeVocab();
    // A printable character's id is its own ASCII code, 32 to 126, so these ids stay clear of the
    // pieces, which start at 200.
    for (uint32_t c = 32; c <= 126; ++c) v->token_ids.emplace(std::string(1, static_cast<char>(c)), c);
    for (const Piece& p : kPieces) v->token_ids.emplace(p.text, p.id);
    for (const Piece& p : kSpecialTokens) v->special_tokens.emplace(p.text, p.id);
    return v;
  }();
  return *vocab;
}

int64_t ExactTokenCounter::CountCache::ttl_ns(uint64_t secs) {
  // The limit is 4611686018 seconds, half of what 64-bit nanoseconds can hold. The other half
  // leaves room for put() to add the current time without overflow.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000) / 2;
  return static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1'000'000'000;
}

bool ExactTokenCounter::CountCache::get(uint64_t key, size_t& count) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  // An expired entry counts as absent but is not erased here; put() does that. With `<=`, a
  // lifetime of 0 never hits, even within the same nanosecond. A hit does not extend the lifetime.
  if (it == entries_.end() || it->second.expires_ns <= now_ns()) return false;
  count = it->second.count;
  return true;
}

// Needs a non-empty `order_`. The entry goes only if this record describes its latest write;
// otherwise the key was written again later and just the outdated record is dropped.
void ExactTokenCounter::CountCache::drop_front() {
  const Order o = order_.front();
  order_.pop_front();
  auto it = entries_.find(o.key);
  if (it != entries_.end() && it->second.seq == o.seq) entries_.erase(it);
}

void ExactTokenCounter::CountCache::put(uint64_t key, size_t count) {
  // Without this return the eviction loop would empty the cache and the new entry would still be
  // stored.
  if (capacity_ == 0) return;
  MutexLock lock(mu_);
  // Read while holding the mutex, so writes enter `order_` with expiry times that never decrease.
  // That is why the loop below may stop at the first live record.
  const int64_t now = now_ns();
  // Expired writes are the oldest ones; records of overwritten entries go with them.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front().key);
    const bool stale = it == entries_.end() || it->second.seq != order_.front().seq;
    if (!stale && it->second.expires_ns > now) break;
    drop_front();
  }
  // Overwriting a key does not enlarge the map, so only a new key has to make room.
  if (entries_.find(key) == entries_.end()) {
    while (entries_.size() >= capacity_ && !order_.empty()) drop_front();
  }
  // The new number makes earlier records of this key stale. If a key is written as 0 and again as
  // 1, its entry carries 1 and record 0 no longer erases it.
  const uint64_t seq = next_seq_++;
  entries_[key] = Entry{count, now + ttl_ns_, seq};
  order_.push_back(Order{key, seq});
}

ExactTokenCounter::ExactTokenCounter(const ExactTokenCounterConfig& config)
    : config_(config), vocab_(BpeVocab::shared()), cache_(config.cache_capacity, config.time_to_live_secs) {}

std::vector<uint32_t> ExactTokenCounter::tokenize(std::string_view text) const {
  std::vector<uint32_t> ids;
  walk(text, [&ids](uint32_t id) { ids.push_back(id); });
  return ids;
}

size_t ExactTokenCounter::count_cached(std::string_view text) const {
  auto count_ids = [text] {
    size_t n = 0;
    walk(text, [&n](uint32_t) { ++n; });
    return n;
  };
  // Long texts return before hashing. They count as misses but add nothing to `tokens_counted`.
  if (text.size() > config_.max_cached_len) {
    stats_.misses.fetch_add(1, std::memory_order_relaxed);
    return count_ids();
  }
  SipHasher h(1, 3);
  h.update(text);
  h.update_byte(0xFF);
  const uint64_t key = h.finish();
  size_t count = 0;
  // The lock is released between get() and put(), so two threads may both miss on one text and
  // count it twice. Both store the same number, so the result does not change.
  if (cache_.get(key, count)) {
    stats_.hits.fetch_add(1, std::memory_order_relaxed);
    return count;
  }
  stats_.misses.fetch_add(1, std::memory_order_relaxed);
  count = count_ids();
  cache_.put(key, count);
  stats_.tokens_counted.fetch_add(count, std::memory_order_relaxed);
  return count;
}

size_t count_tokens_exact(std::string_view text) {
  ExactTokenCounter counter;
  counter.stats().one_shot_counts.fetch_add(1, std::memory_order_relaxed);
  return counter.count_cached(text);
}

}  // namespace brivak::query
