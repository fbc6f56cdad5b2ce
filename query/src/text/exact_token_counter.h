#pragma once
// Token counting for agent memory: a small fixed vocabulary (the 95 printable ASCII
// characters, 36 common pieces, four special tokens), a greedy longest match of at most 10
// bytes, and one fallback id per other character (min(code point, 255)). Counts are cached
// per counter, keyed by a 64-bit SipHash of the text; the cache holds no text.
// Thread safety: `tokenize` and `count_cached` may run concurrently on one counter; the
// vocabulary is immutable, the cache has its own mutex and the statistics are atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"

namespace brivak::query {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual std::vector<uint32_t> tokenize(std::string_view text) const = 0;
};

struct ExactTokenCounterConfig {
  uint64_t cache_capacity = 10000;    // most entries the count cache holds
  uint64_t time_to_live_secs = 3600;  // seconds a cached count lives after its write
  uint64_t max_cached_len = 10000;    // longest text (bytes) whose count is cached
};

// The vocabulary: built once per process and shared by every counter.
struct BpeVocab {
  std::unordered_map<std::string, uint32_t> token_ids;       // 131 entries
  std::unordered_map<std::string, uint32_t> special_tokens;  // 4 entries

  static const BpeVocab& shared();
};

// Relaxed counters: nothing is ordered by them, and nothing reports them but tests.
struct TokenCounterStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> one_shot_counts{0};
  std::atomic<uint64_t> tokens_counted{0};
};

class ExactTokenCounter final : public TokenCounter {
 public:
  // Cheap: the vocabulary is shared and the cache allocates nothing before its first write.
  explicit ExactTokenCounter(const ExactTokenCounterConfig& config = {});
  ExactTokenCounter(const ExactTokenCounter&) = delete;
  ExactTokenCounter& operator=(const ExactTokenCounter&) = delete;

  std::vector<uint32_t> tokenize(std::string_view text) const override;

  // The number of ids `tokenize` gives, through the cache: texts longer than
  // max_cached_len bytes are counted every time and never cached.
  size_t count_cached(std::string_view text) const;

  const TokenCounterStats& stats() const { return stats_; }
  TokenCounterStats& stats() { return stats_; }

 private:
  // Bounded count cache with a time to live from the write. Entries are evicted oldest
  // write first, so expired entries are always the oldest.
  class CountCache {
   public:
    CountCache(uint64_t capacity, uint64_t ttl_secs) : capacity_(capacity), ttl_ns_(ttl_ns(ttl_secs)) {}
    bool get(uint64_t key, size_t& count);
    void put(uint64_t key, size_t count);

   private:
    struct Entry {
      size_t count;
      int64_t expires_ns;
      uint64_t seq;  // matches the order record of the entry's latest write
    };
    struct Order {
      uint64_t key;
      uint64_t seq;
    };
    static int64_t ttl_ns(uint64_t secs);
    void drop_front() BRIVAK_REQUIRES(mu_);

    const uint64_t capacity_;
    const int64_t ttl_ns_;
    Mutex mu_;
    std::unordered_map<uint64_t, Entry> entries_ BRIVAK_GUARDED_BY(mu_);
    std::deque<Order> order_ BRIVAK_GUARDED_BY(mu_);  // writes, oldest first
    uint64_t next_seq_ BRIVAK_GUARDED_BY(mu_) = 0;
  };

  const ExactTokenCounterConfig config_;
  const BpeVocab& vocab_;
  mutable CountCache cache_;
  mutable TokenCounterStats stats_;
};

// The count of `text` on a fresh counter with the default configuration (nothing carries
// over between calls).
size_t count_tokens_exact(std::string_view text);

}  // namespace brivak::query
