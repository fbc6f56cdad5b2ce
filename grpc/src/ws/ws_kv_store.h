#pragma once
// WsKvStore: the WebSocket gateway's own key-value map. Texts are stored under the pair
// (namespace, key), compared as two separate texts, so namespace "a:b" + key "c" and
// namespace "a" + key "b:c" are different entries; each entry has an optional expiry in
// whole wall-clock seconds since the Unix epoch. Expiry is lazy: an expired entry stays until a get of its key
// removes it, a remove removes it or a put replaces it. Nothing is persisted, and the map
// is separate from the gRPC key-value service.
// Thread safety: every member function may be called concurrently; each holds one shard
// lock at a time and never across a wait.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/keyed_hash.h"
#include "core/src/sharded_map.h"

namespace brivak::grpc {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
uint64_t now_millis();

// A map key: the namespace and the key, kept apart.
struct WsKvKey {
  std::string ns;
  std::string key;
  friend bool operator==(const WsKvKey&, const WsKvKey&) = default;
};

// A borrowed map key, for lookups that build no strings.
struct WsKvKeyView {
  std::string_view ns;
  std::string_view key;
  friend bool operator==(const WsKvKeyView& a, const WsKvKey& b) { return a.ns == b.ns && a.key == b.key; }
};

// Hashes both texts with the process's random seed; transparent over WsKvKeyView. The
// namespace's hash seeds the key's, so the boundary between the two texts counts.
struct WsKvKeyHash {
  using is_transparent = void;
  uint64_t seed = process_hash_seed();
  size_t operator()(const WsKvKeyView& k) const {
    const uint64_t ns = XXH3_64bits_withSeed(k.ns.data(), k.ns.size(), seed);
    return static_cast<size_t>(XXH3_64bits_withSeed(k.key.data(), k.key.size(), internal::mix64(ns)));
  }
  size_t operator()(const WsKvKey& k) const { return (*this)(WsKvKeyView{k.ns, k.key}); }
};

class WsKvStore {
 public:
  struct Entry {
    std::string value;                 // valid UTF-8: only put stores values
    std::optional<uint64_t> expires_at;  // whole seconds since the epoch; none: never expires
  };

  // Stores or replaces the entry whole (value and expiry). ttl_seconds 0 means no expiry;
  // otherwise the entry expires after now_seconds + ttl_seconds (saturating at 2^64-1).
  void put(std::string_view ns, std::string_view key, std::string value, uint64_t ttl_seconds);
  void put(std::string_view ns, std::string_view key, std::string value, uint64_t ttl_seconds,
           uint64_t now_seconds);

  // The value of a live entry (live while now_seconds <= expires_at), else nullopt; an
  // expired entry is removed unless another writer replaced it meanwhile.
  std::optional<std::string> get(std::string_view ns, std::string_view key);
  std::optional<std::string> get(std::string_view ns, std::string_view key, uint64_t now_seconds);

  // Removes the entry, expired or not; true when there was one.
  bool remove(std::string_view ns, std::string_view key);

  // The stored entry without looking at expiry (tests and diagnostics).
  std::optional<Entry> peek(std::string_view ns, std::string_view key) const;

  // The number of stored entries, expired ones included.
  size_t size() const { return map_.size(); }

 private:
  ShardedMap<WsKvKey, Entry, WsKvKeyHash> map_;
};

}  // namespace brivak::grpc
