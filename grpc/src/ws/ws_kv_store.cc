/*
 * Keeps texts with an optional expiry in whole wall-clock seconds and drops expired ones only when
 * they are touched. The overloads without a time read the clock once and pass it on, so one call
 * judges expiry against a single moment. A get copies the value under a read lock and, if it met
 * an expired entry, follows with a conditional erase.
 */
#include "grpc/src/ws/ws_kv_store.h"

#include <chrono>

namespace brivak::grpc {
namespace {

uint64_t now_seconds() { return now_millis() / 1000; }

// The comparison is strict: with expires_at 101 the entry still lives at 101 and is expired from
// 102 on.
bool expired(const WsKvStore::Entry& e, uint64_t now) { return e.expires_at && now > *e.expires_at; }

}  // namespace

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void WsKvStore::put(std::string_view ns, std::string_view key, std::string value, uint64_t ttl_seconds) {
  put(ns, key, std::move(value), ttl_seconds, now_seconds());
}

void WsKvStore::put(std::string_view ns, std::string_view key, std::string value, uint64_t ttl_seconds,
                    uint64_t now) {
  Entry e{std::move(value), std::nullopt};
  if (ttl_seconds != 0) {
    // Tests the room left before adding, because now + ttl_seconds could wrap past 2^64 to a small
    // number and expire the entry at once.
    e.expires_at = ttl_seconds > UINT64_MAX - now ? UINT64_MAX : now + ttl_seconds;
  }
  map_.insert_or_assign(WsKvKey{std::string(ns), std::string(key)}, std::move(e));
}

std::optional<std::string> WsKvStore::get(std::string_view ns, std::string_view key) {
  return get(ns, key, now_seconds());
}

std::optional<std::string> WsKvStore::get(std::string_view ns, std::string_view key, uint64_t now) {
  const WsKvKeyView k{ns, key};
  bool found_expired = false;
  std::optional<std::string> value = map_.with_read(k, [&](const Entry* e) -> std::optional<std::string> {
    if (e == nullptr) return std::nullopt;
    if (expired(*e, now)) {
      found_expired = true;
      return std::nullopt;
    }
    return e->value;
  });
  // The read lock is released here; the removal re-checks under the write lock so that a
  // value stored meanwhile by another connection stays.
  if (found_expired) map_.erase_if(k, [now](const Entry& e) { return expired(e, now); });
  return value;
}

bool WsKvStore::remove(std::string_view ns, std::string_view key) {
  return map_.erase_if(WsKvKeyView{ns, key}, [](const Entry&) { return true; });
}

std::optional<WsKvStore::Entry> WsKvStore::peek(std::string_view ns, std::string_view key) const {
  return map_.get(WsKvKeyView{ns, key});
}

}  // namespace brivak::grpc
