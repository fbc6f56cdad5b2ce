#pragma once
// ShardedMap<K, V>: the concurrent hash map of the servers. Keys are spread over a power of
// two of shards by a randomly keyed hash; each shard is a std::unordered_map behind its own
// reader-writer lock, so operations on keys in different shards never wait for each other
// and readers of one shard run together.
//
// Values are copied out (`get`) or reached through a callback that runs while the shard's
// lock is held (`with_read`, `with_write`, `upsert`, `for_each`, `retain`). Such a callback
// must not call back into the same map: the shard lock is not reentrant, and taking a
// reader lock twice on one thread is undefined. Keep callbacks short.
//
// Whole-map operations (`for_each`, `retain`, `size`, `clear`) visit the shards one by one;
// they see no single snapshot of the map while other threads write.
// Thread safety: every member function is safe to call concurrently.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/src/keyed_hash.h"
#include "core/src/mutex.h"

namespace brivak {

template <typename K, typename V, typename Hash = KeyedHash<K>,
          typename KeyEqual = std::equal_to<>>
class ShardedMap {
  // With a transparent hash, lookups take any key-like type (a string_view for string keys).
  static constexpr bool kTransparent = requires { typename Hash::is_transparent; };

 public:
  using key_type = K;
  using mapped_type = V;

  // Four shards per hardware thread, rounded up to a power of two.
  ShardedMap() : ShardedMap(default_shard_count()) {}

  // `shard_count` is rounded up to a power of two (at least 1).
  explicit ShardedMap(size_t shard_count, Hash hash = Hash())
      : shard_count_(std::bit_ceil(std::clamp<size_t>(shard_count, 1, kMaxShards))),
        hash_(std::move(hash)),
        shards_(std::make_unique<Shard[]>(shard_count_)) {
    for (size_t i = 0; i < shard_count_; ++i) {
      WriterLock lock(shards_[i].mu);
      shards_[i].map = std::unordered_map<K, V, Hash, KeyEqual>(0, hash_);
    }
  }

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  static size_t default_shard_count() {
    const size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::bit_ceil(threads * 4);
  }

  size_t shard_count() const { return shard_count_; }

  // The index of the shard that holds `key` (diagnostics and tests).
  template <typename Q = K>
  size_t shard_of(const Q& key) const {
    return shard_index(key);
  }

  // A copy of the value under `key`, or nullopt.
  template <typename Q = K>
  std::optional<V> get(const Q& key) const {
    const Shard& s = shard_for(key);
    ReaderLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <typename Q = K>
  bool contains(const Q& key) const {
    const Shard& s = shard_for(key);
    ReaderLock lock(s.mu);
    return s.map.find(lookup_key(key)) != s.map.end();
  }

  // Stores `value` under `key`; returns the value it replaced, if any.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    // try_emplace left `value` untouched when the key was present.
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  // Constructs a value from `args` under `key` unless the key is present. Returns true
  // when it inserted; otherwise the map and `args` are left unchanged.
  template <typename... Args>
  bool try_emplace(K key, Args&&... args) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    return s.map.try_emplace(std::move(key), std::forward<Args>(args)...).second;
  }

  // A copy of the value under `key`; when absent, first stores `make()` there. `make` runs
  // under the shard's write lock, at most once.
  template <typename F>
  V get_or_insert_with(K key, F&& make) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(std::move(key), std::forward<F>(make)()).first;
    return it->second;
  }

  // Removes `key`; returns the value it held, if any.
  template <typename Q = K>
  std::optional<V> erase(const Q& key) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> removed(std::move(it->second));
    s.map.erase(it);
    return removed;
  }

  // Removes `key` when `pred(const V&)` is true; returns whether it removed.
  template <typename Q = K, typename F>
  bool erase_if(const Q& key, F&& pred) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    if (it == s.map.end() || !pred(std::as_const(it->second))) return false;
    s.map.erase(it);
    return true;
  }

  // Calls fn(const V*) under the shard's read lock, with nullptr when `key` is absent;
  // returns what fn returns.
  template <typename Q = K, typename F>
  decltype(auto) with_read(const Q& key, F&& fn) const {
    const Shard& s = shard_for(key);
    ReaderLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    const V* v = it == s.map.end() ? nullptr : &it->second;
    return std::forward<F>(fn)(v);
  }

  // Calls fn(V*) under the shard's write lock, with nullptr when `key` is absent; returns
  // what fn returns.
  template <typename Q = K, typename F>
  decltype(auto) with_write(const Q& key, F&& fn) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    V* v = it == s.map.end() ? nullptr : &it->second;
    return std::forward<F>(fn)(v);
  }

  // Calls fn(V&) under the shard's write lock on the value under `key`, default-constructed
  // first when absent; returns what fn returns.
  template <typename F>
  decltype(auto) upsert(K key, F&& fn) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    V& v = s.map.try_emplace(std::move(key)).first->second;
    return std::forward<F>(fn)(v);
  }

  // Calls fn(const K& stored_key, V&, bool inserted) under the shard's write lock on the
  // value under `key` (any key-like type with a transparent hash), creating it from K(key)
  // and a default V first when absent; returns what fn returns. The map never moves an
  // entry it holds, so `stored_key` and the value keep their addresses until erased.
  template <typename Q, typename F>
  decltype(auto) upsert_with(const Q& key, F&& fn) {
    Shard& s = shard_for(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(lookup_key(key));
    const bool inserted = it == s.map.end();
    if (inserted) it = s.map.try_emplace(K(key)).first;
    return std::forward<F>(fn)(std::as_const(it->first), it->second, inserted);
  }

  // Runs fn() holding every shard's read lock (taken in shard order). Inside, a caller may
  // read values through addresses it kept from earlier calls (entries never move while
  // held). fn must not call back into the map.
  template <typename F>
  decltype(auto) with_all_read(F&& fn) const BRIVAK_NO_THREAD_SAFETY_ANALYSIS {
    struct Release {
      const Shard* shards;
      size_t held = 0;
      ~Release() {
        while (held > 0) shards[--held].mu.unlock_shared();
      }
    } release{shards_.get()};
    for (; release.held < shard_count_; ++release.held) shards_[release.held].mu.lock_shared();
    return std::forward<F>(fn)();
  }

  // Makes room for about `entries` entries spread over the shards, so that loading them
  // does not rehash.
  void reserve(size_t entries) {
    const size_t per_shard = entries / shard_count_ + 1;
    for (size_t i = 0; i < shard_count_; ++i) {
      WriterLock lock(shards_[i].mu);
      shards_[i].map.reserve(per_shard);
    }
  }

  // Calls fn(const K&, const V&) for every entry, shard by shard under each read lock.
  template <typename F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < shard_count_; ++i) {
      const Shard& s = shards_[i];
      ReaderLock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Calls keep(const K&, V&) for every entry, shard by shard under each write lock, and
  // removes the entries for which it returns false. Returns how many it removed.
  template <typename F>
  size_t retain(F&& keep) {
    size_t removed = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      WriterLock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(std::as_const(it->first), it->second)) {
          ++it;
        } else {
          it = s.map.erase(it);
          ++removed;
        }
      }
    }
    return removed;
  }

  // The sum of the shards' sizes, each read under its lock.
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      ReaderLock lock(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (size_t i = 0; i < shard_count_; ++i) {
      WriterLock lock(shards_[i].mu);
      shards_[i].map.clear();
    }
  }

 private:
  static constexpr size_t kMaxShards = size_t{1} << 16;

  // Padded to a cache line so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable SharedMutex mu;
    std::unordered_map<K, V, Hash, KeyEqual> map BRIVAK_GUARDED_BY(mu);
  };

  // The map's key type when lookups are not transparent, so a key-like argument is
  // converted once instead of failing to find a heterogeneous overload.
  template <typename Q>
  static decltype(auto) lookup_key(const Q& key) {
    if constexpr (kTransparent || std::is_same_v<Q, K>) {
      return (key);
    } else {
      return K(key);
    }
  }

  template <typename Q>
  size_t shard_index(const Q& key) const {
    // The buckets inside a shard use the hash modulo their count; the shard comes from the
    // high bits of the re-mixed hash, so the two choices stay independent and even a weak
    // user-supplied hash spreads over the shards.
    const uint64_t h = internal::mix64(static_cast<uint64_t>(hash_(lookup_key(key))));
    return static_cast<size_t>(h >> 40) & (shard_count_ - 1);
  }

  template <typename Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_index(key)];
  }
  template <typename Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_index(key)];
  }

  // Immutable after construction.
  const size_t shard_count_;
  const Hash hash_;
  const std::unique_ptr<Shard[]> shards_;
};

}  // namespace brivak
