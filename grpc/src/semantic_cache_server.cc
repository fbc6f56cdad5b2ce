#include "grpc/src/semantic_cache_server.h"

#include <limits>
#include <random>
#include <span>
#include <utility>

#include "grpc/src/collection_server_scoring.h"

namespace brivak::grpc {
namespace {

constexpr std::string_view kService = "SemanticCacheService";

using Clock = std::chrono::steady_clock;

KeyedHash<std::string> fresh_hash() {
  std::random_device rd;
  KeyedHash<std::string> hash;
  hash.seed = (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
  return hash;
}

// now + ttl seconds, or nothing (never expires) when ttl is 0 or the sum would overflow
// the clock's representation.
std::optional<Clock::time_point> expiry_after(Clock::time_point now, uint64_t ttl_seconds) {
  if (ttl_seconds == 0) return std::nullopt;
  using Rep = Clock::duration::rep;
  const Rep since = now.time_since_epoch().count();
  const Rep room = std::numeric_limits<Rep>::max() - since;
  const auto per_second = static_cast<uint64_t>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count());
  if (room < 0 || ttl_seconds > static_cast<uint64_t>(room) / per_second) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::seconds(static_cast<int64_t>(ttl_seconds)));
}

}  // namespace

CacheInstance::CacheInstance()
    : entries(ShardedMap<std::string, CacheEntry>::default_shard_count(), fresh_hash()) {}

template <typename F>
decltype(auto) SemanticCacheServer::with_cache(std::string_view name, F&& fn) {
  // The exclusive outer lock is taken only when the cache looks absent; try_emplace keeps
  // an instance another request inserted meanwhile.
  if (!caches_.contains(name)) {
    caches_.try_emplace(std::string(name), std::make_unique<CacheInstance>());
  }
  return caches_.with_read(name, [&](const std::unique_ptr<CacheInstance>* cache) {
    return fn(**cache);
  });
}

v1::SemanticCacheGetResponse SemanticCacheServer::get(const v1::SemanticCacheGetRequest& req) {
  // `> 0` is false for NaN, so NaN, 0 and negative thresholds all take the default.
  const float threshold =
      req.similarity_threshold() > 0.0f ? req.similarity_threshold() : kDefaultThreshold;
  const std::span<const float> query(req.query_embedding().data(),
                                     static_cast<size_t>(req.query_embedding_size()));
  return with_cache(req.cache_name(), [&](CacheInstance& cache) {
    const Clock::time_point now = Clock::now();
    v1::SemanticCacheGetResponse resp;
    bool found = false;
    float best = 0.0f;
    cache.entries.for_each([&](const std::string&, const CacheEntry& entry) {
      if (entry.expires_at && now > *entry.expires_at) return;
      const float s = cosine_similarity(query, entry.embedding);
      // A NaN similarity fails both comparisons; ties keep the entry met first.
      if (!(s >= threshold) || (found && !(s > best))) return;
      found = true;
      best = s;
      resp.set_value(entry.value);
      resp.set_matched_key(entry.key);
    });
    if (found) {
      cache.hits.fetch_add(1, std::memory_order_relaxed);
      resp.set_hit(true);
      resp.set_similarity(best);
    } else {
      cache.misses.fetch_add(1, std::memory_order_relaxed);
    }
    return resp;
  });
}

v1::SemanticCachePutResponse SemanticCacheServer::put(const v1::SemanticCachePutRequest& req) {
  return with_cache(req.cache_name(), [&](CacheInstance& cache) {
    CacheEntry entry{req.key(), req.value(),
                     std::vector<float>(req.key_embedding().begin(), req.key_embedding().end()),
                     expiry_after(Clock::now(), req.ttl_seconds())};
    cache.entries.insert_or_assign(req.key(), std::move(entry));
    v1::SemanticCachePutResponse resp;
    resp.set_success(true);
    return resp;
  });
}

v1::SemanticCacheInvalidateResponse SemanticCacheServer::invalidate(
    const v1::SemanticCacheInvalidateRequest& req) {
  v1::SemanticCacheInvalidateResponse resp;
  caches_.with_read(req.cache_name(), [&](const std::unique_ptr<CacheInstance>* cache) {
    if (cache == nullptr) return;
    ShardedMap<std::string, CacheEntry>& entries = (*cache)->entries;
    size_t removed = 0;
    if (req.pattern().empty()) {
      removed = entries.size();
      entries.clear();
    } else {
      const std::string& pattern = req.pattern();
      removed = entries.retain([&](const std::string& key, CacheEntry&) {
        return key.find(pattern) == std::string::npos;
      });
    }
    resp.set_invalidated_count(static_cast<uint32_t>(removed));  // wraps by design
  });
  return resp;
}

v1::SemanticCacheStatsResponse SemanticCacheServer::get_stats(
    const v1::SemanticCacheStatsRequest& req) {
  v1::SemanticCacheStatsResponse resp;
  caches_.with_read(req.cache_name(), [&](const std::unique_ptr<CacheInstance>* cache) {
    if (cache == nullptr) return;
    const uint64_t hits = (*cache)->hits.load(std::memory_order_relaxed);
    const uint64_t misses = (*cache)->misses.load(std::memory_order_relaxed);
    resp.set_hit_count(hits);
    resp.set_miss_count(misses);
    resp.set_entry_count((*cache)->entries.size());
    const float h = static_cast<float>(hits);
    const float m = static_cast<float>(misses);
    resp.set_hit_rate(hits == 0 && misses == 0 ? 0.0f : h / (h + m));
  });
  return resp;
}

Status<RouteError> register_semantic_cache_service(RouteTable& routes,
                                                   std::shared_ptr<SemanticCacheServer> server) {
  // Get scans every entry of a cache: all methods run on the worker pool.
  BRIVAK_TRY((routes.add_unary<v1::SemanticCacheGetRequest, v1::SemanticCacheGetResponse>(
      kService, "Get", [server](CallContext&, const v1::SemanticCacheGetRequest& req) {
        return RpcResult<v1::SemanticCacheGetResponse>(server->get(req));
      })));
  BRIVAK_TRY((routes.add_unary<v1::SemanticCachePutRequest, v1::SemanticCachePutResponse>(
      kService, "Put", [server](CallContext&, const v1::SemanticCachePutRequest& req) {
        return RpcResult<v1::SemanticCachePutResponse>(server->put(req));
      })));
  BRIVAK_TRY((routes.add_unary<v1::SemanticCacheInvalidateRequest,
                               v1::SemanticCacheInvalidateResponse>(
      kService, "Invalidate",
      [server](CallContext&, const v1::SemanticCacheInvalidateRequest& req) {
        return RpcResult<v1::SemanticCacheInvalidateResponse>(server->invalidate(req));
      })));
  BRIVAK_TRY((routes.add_unary<v1::SemanticCacheStatsRequest, v1::SemanticCacheStatsResponse>(
      kService, "GetStats", [server](CallContext&, const v1::SemanticCacheStatsRequest& req) {
        return RpcResult<v1::SemanticCacheStatsResponse>(server->get_stats(req));
      })));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
