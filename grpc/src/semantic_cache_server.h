#pragma once
// SemanticCacheServer: the SemanticCacheService — named caches mapping a key text and its
// embedding to a stored value, answering a lookup by embedding with the value of the most
// similar live entry when it is similar enough.
//
// Caches come into being on the first Get or Put naming them and are never removed; there
// is no size bound and no eviction. Entries may expire: an expired entry is hidden from Get
// but stays stored (and counted) until Invalidate removes it. No method fails: every request
// gets an answer. The service checks no capability or namespace (authentication alone
// guards it); caches are shared by every caller that names them.
//
// Thread safety: all methods may run concurrently. The outer map's shard is held shared for
// a method's whole work on one instance; no outer lock is taken while an entry lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/semantic_cache.pb.h"

namespace brivak::grpc {

struct CacheEntry {
  std::string key;
  std::string value;
  std::vector<float> embedding;  // as the client sent it: any length, not normalised
  // Absent: never expires. Live while now <= expires_at.
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

// One cache: its entries by exact key text, and the lookup counters (which only grow).
struct CacheInstance {
  // The entry map's hash is seeded afresh for every instance.
  CacheInstance();
  CacheInstance(const CacheInstance&) = delete;
  CacheInstance& operator=(const CacheInstance&) = delete;

  ShardedMap<std::string, CacheEntry> entries;
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

class SemanticCacheServer {
 public:
  // Similarity a lookup needs when the request gives no positive threshold.
  static constexpr float kDefaultThreshold = 0.85f;

  SemanticCacheServer() = default;

  // Creates the cache when absent. The best live entry is the first met in the walk among
  // those of the highest cosine similarity >= the threshold; counts a hit or a miss.
  v1::SemanticCacheGetResponse get(const v1::SemanticCacheGetRequest& req);
  // Creates the cache when absent; stores or wholly replaces the entry under the key text.
  // A ttl_seconds of 0, or one too large for the clock, stores an entry that never expires.
  v1::SemanticCachePutResponse put(const v1::SemanticCachePutRequest& req);
  // Removes the entries whose key contains `pattern` (all with an empty pattern), expired
  // or not; answers how many (wrapping at 2^32). An absent cache answers 0, not created.
  v1::SemanticCacheInvalidateResponse invalidate(const v1::SemanticCacheInvalidateRequest& req);
  // Counters and the stored entry count (expired included); zeros for an absent cache,
  // which is not created.
  v1::SemanticCacheStatsResponse get_stats(const v1::SemanticCacheStatsRequest& req);

 private:
  // Runs fn(CacheInstance&) with the cache's outer shard held shared, creating the cache
  // first when absent (two racing creations share one instance).
  template <typename F>
  decltype(auto) with_cache(std::string_view name, F&& fn);

  ShardedMap<std::string, std::unique_ptr<CacheInstance>> caches_;
};

// Registers the four SemanticCacheService methods.
Status<RouteError> register_semantic_cache_service(RouteTable& routes,
                                                   std::shared_ptr<SemanticCacheServer> server);

}  // namespace brivak::grpc
