#include "grpc/src/kv_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace brivak::grpc {

MonoInstant mono_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return MonoInstant{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)};
}

std::optional<MonoInstant> expiry_after(MonoInstant now, uint64_t ttl_seconds) {
  if (ttl_seconds == 0) return std::nullopt;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max();
  // now.secs >= 0 on the monotonic clock; compare in unsigned so no sum can overflow.
  if (now.secs < 0 || ttl_seconds > static_cast<uint64_t>(kMaxSecs - now.secs)) {
    return std::nullopt;
  }
  return MonoInstant{now.secs + static_cast<int64_t>(ttl_seconds), now.nanos};
}

std::optional<std::string> NamespaceKv::get_removing_expired(const std::string& key,
                                                             MonoInstant now) {
  bool expired = false;
  std::optional<std::string> value = data_.with_read(key, [&](const KvEntryData* e) {
    std::optional<std::string> out;
    if (e == nullptr) return out;
    if (e->live_at(now)) {
      out = e->value;
    } else {
      expired = true;
    }
    return out;
  });
  if (expired) {
    // The read lock is gone; a write that landed meanwhile made the entry live again and
    // must survive.
    data_.erase_if(key, [&](const KvEntryData& e) { return !e.live_at(now); });
  }
  return value;
}

std::optional<std::string> NamespaceKv::peek(const std::string& key, MonoInstant now) const {
  return data_.with_read(key, [&](const KvEntryData* e) {
    std::optional<std::string> out;
    if (e != nullptr && e->live_at(now)) out = e->value;
    return out;
  });
}

void NamespaceKv::put(std::string key, std::string value,
                      std::optional<MonoInstant> expires_at) {
  // The replaced entry comes back and is freed here, outside the shard lock.
  [[maybe_unused]] std::optional<KvEntryData> replaced =
      data_.insert_or_assign(std::move(key), KvEntryData{std::move(value), expires_at});
}

bool NamespaceKv::erase(const std::string& key) { return data_.erase(key).has_value(); }

std::vector<KvPair> NamespaceKv::scan(std::string_view prefix, uint32_t limit,
                                      MonoInstant now) const {
  std::vector<KvPair> out;
  // With a limit, `out` is a max-heap on the key holding the `limit` smallest keys seen.
  const auto key_less = [](const KvPair& a, const KvPair& b) { return a.first < b.first; };
  data_.for_each([&](const std::string& key, const KvEntryData& e) {
    if (!key.starts_with(prefix) || !e.live_at(now)) return;
    if (limit == 0) {
      out.emplace_back(key, e.value);
    } else if (out.size() < limit) {
      out.emplace_back(key, e.value);
      std::push_heap(out.begin(), out.end(), key_less);
    } else if (key < out.front().first) {
      std::pop_heap(out.begin(), out.end(), key_less);
      out.back() = KvPair(key, e.value);
      std::push_heap(out.begin(), out.end(), key_less);
    }
  });
  // std::string orders by char_traits<char>::compare, which compares bytes as unsigned.
  if (limit == 0) {
    std::sort(out.begin(), out.end(), key_less);
  } else {
    std::sort_heap(out.begin(), out.end(), key_less);
  }
  return out;
}

std::shared_ptr<NamespaceKv> KvStore::get_or_create_namespace(const std::string& name) {
  if (auto existing = namespaces_.get(name)) return *std::move(existing);
  return namespaces_.get_or_insert_with(name, [] { return std::make_shared<NamespaceKv>(); });
}

}  // namespace brivak::grpc
