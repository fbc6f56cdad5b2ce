/*
 * Applies quotas and usage counts to namespace records held in a sharded map. The charging and
 * counter calls run a lambda inside with_write, so the test, the change and the result all come
 * from one visit to the record. The storage and vector checks share their test functions with the
 * matching charge calls, so a check and a charge follow the same rule. A check reserves nothing,
 * so a write that passed one must still charge. Counters move only on a record that already
 * carries usage.
 */
#include "grpc/src/namespace_registry.h"

#include <fmt/format.h>

#include <limits>

#include "core/src/text_format.h"

namespace brivak::grpc {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares b with the room left, because a + b could wrap before it was tested. With a two below
// kMax and b = 5, the room is 2, so the result is kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
uint64_t saturating_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// The limit that applies to a record, or 0 when none does.
template <typename Limit>
uint64_t limit_of(const v1::Namespace* record, Limit limit) {
  // The null test comes first so that a missing record is never dereferenced. The 0 returned here
  // looks the same as a configured limit of 0, and callers treat both as unlimited.
  if (record == nullptr || !record->has_quota() || !record->has_usage()) return 0;
  return limit(record->quota());
}

// The limit is inclusive: with max 100 and 90 used, adding 10 passes and adding 11 is refused.
// Once usage stands above the limit, even an addition of 0 is refused.
Status<RpcStatus> storage_test(const v1::Namespace* record, std::string_view name,
                               uint64_t additional) {
  const uint64_t max = limit_of(record, [](const auto& q) { return q.max_storage_bytes(); });
  if (max == 0) return ok_status<RpcStatus>();
  const uint64_t used = record->usage().storage_bytes();
  // An addition that overflows 64 bits exceeds every limit.
  if (additional <= kMax - used && used + additional <= max) return ok_status<RpcStatus>();
  return make_err(RpcStatus::make(
      ::grpc::StatusCode::RESOURCE_EXHAUSTED,
      fmt::format("Namespace '{}' storage quota exceeded ({} + {} > {} bytes)", echoed_name(name), used,
                  additional, max)));
}

Status<RpcStatus> vector_test(const v1::Namespace* record, std::string_view name, uint64_t count) {
  const uint64_t max = limit_of(record, [](const auto& q) { return q.max_vectors(); });
  if (max == 0) return ok_status<RpcStatus>();
  const uint64_t used = record->usage().vector_count();
  // The room is tested before the sum, so a huge count cannot wrap to a small total: 10 used plus
  // a count of kMax would wrap to 9 and pass a limit of 100.
  if (count <= kMax - used && used + count <= max) return ok_status<RpcStatus>();
  return make_err(RpcStatus::make(
      ::grpc::StatusCode::RESOURCE_EXHAUSTED,
      fmt::format("Namespace '{}' vector quota exceeded ({} + {} > {})", echoed_name(name), used, count, max)));
}

}  // namespace

bool NamespaceRegistry::create(v1::Namespace record) {
  // The key is copied out first because the next line moves the record away; a reference into the
  // record would not survive that move.
  std::string name = record.name();
  return records_.try_emplace(std::move(name), std::move(record));
}

std::optional<v1::Namespace> NamespaceRegistry::get(std::string_view name) const {
  // The copy is made inside the callback, under the shard lock, so the caller's record stays valid
  // when the stored one is later changed or removed.
  return records_.with_read(name, [](const v1::Namespace* r) {
    return r == nullptr ? std::optional<v1::Namespace>() : std::optional<v1::Namespace>(*r);
  });
}

std::vector<v1::Namespace> NamespaceRegistry::list(
    const std::function<bool(const v1::Namespace&)>& keep) const {
  std::vector<v1::Namespace> out;
  records_.for_each([&](const std::string&, const v1::Namespace& record) {
    if (keep(record)) out.push_back(record);
  });
  return out;
}

bool NamespaceRegistry::remove(std::string_view name) {
  return records_.erase(name).has_value();
}

bool NamespaceRegistry::set_quota(std::string_view name, const v1::NamespaceQuota* quota) {
  // The assignment replaces the whole quota, so a limit absent from the new one falls back to 0,
  // meaning none. Usage is left as it is: a limit set below it refuses further charges and trims
  // nothing.
  return records_.with_write(name, [&](v1::Namespace* r) {
    if (r == nullptr) return false;
    if (quota == nullptr) {
      r->clear_quota();
    } else {
      *r->mutable_quota() = *quota;
    }
    return true;
  });
}

Status<RpcStatus> NamespaceRegistry::check_storage_quota(std::string_view name,
                                                         uint64_t additional) const {
  return records_.with_read(name, [&](const v1::Namespace* r) {
    return storage_test(r, name, additional);
  });
}

Status<RpcStatus> NamespaceRegistry::charge_storage(std::string_view name, uint64_t bytes) {
  return records_.with_write(name, [&](v1::Namespace* r) -> Status<RpcStatus> {
    BRIVAK_TRY(storage_test(r, name, bytes));
    // Passing the test does not prove that there is a record with usage, since it also passes
    // without one. has_usage must be asked before mutable_usage, which would create the message
    // and so make an uncounted namespace counted.
    if (r != nullptr && r->has_usage()) {
      auto* usage = r->mutable_usage();
      // Saturation matters only when no limit applied; under a limit the test has already bounded
      // this sum by max.
      usage->set_storage_bytes(saturating_add(usage->storage_bytes(), bytes));
    }
    return ok_status<RpcStatus>();
  });
}

Status<RpcStatus> NamespaceRegistry::check_vector_quota(std::string_view name,
                                                        uint64_t count) const {
  return records_.with_read(name,
                            [&](const v1::Namespace* r) { return vector_test(r, name, count); });
}

Status<RpcStatus> NamespaceRegistry::charge_vectors(std::string_view name, uint64_t count) {
  return records_.with_write(name, [&](v1::Namespace* r) -> Status<RpcStatus> {
    BRIVAK_TRY(vector_test(r, name, count));
    if (r != nullptr && r->has_usage()) {
      auto* usage = r->mutable_usage();
      usage->set_vector_count(saturating_add(usage->vector_count(), count));
    }
    return ok_status<RpcStatus>();
  });
}

// Counts without testing the limit, so the counter may end above max_vectors; charge_vectors then
// refuses until enough is removed.
void NamespaceRegistry::add_vectors(std::string_view name, uint64_t count) {
  records_.with_write(name, [&](v1::Namespace* r) {
    if (r == nullptr || !r->has_usage()) return;
    auto* usage = r->mutable_usage();
    usage->set_vector_count(saturating_add(usage->vector_count(), count));
  });
}

void NamespaceRegistry::remove_vectors(std::string_view name, uint64_t count) {
  records_.with_write(name, [&](v1::Namespace* r) {
    if (r == nullptr || !r->has_usage()) return;
    auto* usage = r->mutable_usage();
    // Removing 5 from a count of 3 gives 0. Plain subtraction would wrap to a huge count, and a
    // limited namespace would then refuse new vectors.
    usage->set_vector_count(saturating_sub(usage->vector_count(), count));
  });
}

Status<RpcStatus> NamespaceRegistry::charge_collection(std::string_view name) {
  return records_.with_write(name, [&](v1::Namespace* r) -> Status<RpcStatus> {
    if (r == nullptr || !r->has_usage()) return ok_status<RpcStatus>();
    const uint64_t max = limit_of(r, [](const auto& q) { return q.max_collections(); });
    auto* usage = r->mutable_usage();
    // The count is tested before it grows, hence >=: with max 3, a count of 2 passes and becomes
    // 3, and the next call is refused. Without the test for 0, an unlimited namespace would refuse
    // every collection.
    if (max != 0 && usage->collection_count() >= max) {
      return make_err(RpcStatus::make(
          ::grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("Namespace '{}' collection quota exceeded ({}/{})", echoed_name(name),
                      usage->collection_count(), max)));
    }
    usage->set_collection_count(saturating_add(usage->collection_count(), 1));
    return ok_status<RpcStatus>();
  });
}

void NamespaceRegistry::release_collection(std::string_view name) {
  records_.with_write(name, [&](v1::Namespace* r) {
    if (r == nullptr || !r->has_usage()) return;
    auto* usage = r->mutable_usage();
    usage->set_collection_count(saturating_sub(usage->collection_count(), 1));
  });
}

}  // namespace brivak::grpc
