#pragma once
// In-memory key spaces of the key-value service: one map per namespace name, byte-string
// keys and values, optional expiry on the monotonic clock, expired entries removed lazily.
// This layer knows nothing of principals, policies or quotas; KvServer applies those.
// Thread safety: KvStore and NamespaceKv are safe for concurrent use; every operation
// holds at most one shard lock at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/sharded_map.h"

namespace brivak::grpc {

// An instant of the monotonic clock: whole seconds as a signed 64-bit count plus
// nanoseconds 0..999,999,999. Seconds are kept apart so that any expiry up to
// 2^63-1 seconds is representable, far beyond a nanosecond count's ~292 years.
struct MonoInstant {
  int64_t secs = 0;
  int32_t nanos = 0;

  friend auto operator<=>(const MonoInstant&, const MonoInstant&) = default;
};

// The current instant of the monotonic clock.
MonoInstant mono_now();

// `now` plus `ttl_seconds` whole seconds. Returns nullopt ("never expires") when
// `ttl_seconds` is 0 and also when the sum is beyond 2^63-1 seconds: an expiry that
// cannot be represented lies past any instant the process will see.
std::optional<MonoInstant> expiry_after(MonoInstant now, uint64_t ttl_seconds);

struct KvEntryData {
  std::string value;
  std::optional<MonoInstant> expires_at;  // absent: never expires

  // Live while `now` is at or before the expiry; expired once strictly after it.
  bool live_at(MonoInstant now) const { return !expires_at || now <= *expires_at; }
};

// One (key, value) pair of a scan result.
using KvPair = std::pair<std::string, std::string>;

// The key space of one namespace.
class NamespaceKv {
 public:
  // The value of a live entry. An entry expired at `now` is removed (after the read lock
  // is released, and only if the entry under the key is still expired then) and reported
  // absent.
  std::optional<std::string> get_removing_expired(const std::string& key, MonoInstant now);

  // The value of a live entry; an expired entry is reported absent and left in place.
  std::optional<std::string> peek(const std::string& key, MonoInstant now) const;

  // Stores the entry, replacing any previous entry (live or expired) with its expiry.
  void put(std::string key, std::string value, std::optional<MonoInstant> expires_at);

  // Removes the entry under `key`; true when one (expired or not) was stored.
  bool erase(const std::string& key);

  // Copies of the live entries whose keys begin with `prefix`, sorted by key in unsigned
  // bytewise order. With `limit` > 0 only the `limit` smallest such keys are kept, so a
  // client paging with a limit gets a stable prefix of the full ordering; memory stays
  // bounded by `limit` pairs during the walk. `limit` 0 keeps all.
  std::vector<KvPair> scan(std::string_view prefix, uint32_t limit, MonoInstant now) const;

 private:
  ShardedMap<std::string, KvEntryData> data_;
};

// Namespace name -> key space. A key space is created on first use and never removed.
class KvStore {
 public:
  // The key space of `name`, created empty when missing. Concurrent first uses of one
  // name create exactly one key space. Never fails.
  std::shared_ptr<NamespaceKv> get_or_create_namespace(const std::string& name);

  // True once `name` has been created.
  bool contains(const std::string& name) const { return namespaces_.contains(name); }

 private:
  ShardedMap<std::string, std::shared_ptr<NamespaceKv>> namespaces_;
};

}  // namespace brivak::grpc
