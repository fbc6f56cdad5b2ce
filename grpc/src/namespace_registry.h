#pragma once
// NamespaceRegistry: the server's one map from namespace name (compared bytewise) to its
// record — description, creation time, optional quota and usage counters. Built once at
// start-up and shared by the namespace, key-value, collection, vector index and graph
// servers.
//
// A limit applies only when the record exists, has both `quota` and `usage`, and the limit
// is not 0. The charge_* operations test a limit and move the counter in one step under
// the record's shard lock, with saturating arithmetic, so concurrent writers cannot
// together pass a limit that each of them alone respects.
//
// Thread safety: every member function is safe to call concurrently; each holds at most
// one shard lock, briefly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/namespace.pb.h"

namespace brivak::grpc {

class NamespaceRegistry {
 public:
  NamespaceRegistry() = default;
  NamespaceRegistry(const NamespaceRegistry&) = delete;
  NamespaceRegistry& operator=(const NamespaceRegistry&) = delete;

  // Stores `record` under its name unless a record of that name exists; true when stored.
  bool create(v1::Namespace record);
  // A copy of the record, or nothing.
  std::optional<v1::Namespace> get(std::string_view name) const;
  // Copies of the records that `keep` admits, shard by shard (no snapshot). `keep` sees
  // each record before it is copied, under its shard's lock.
  std::vector<v1::Namespace> list(const std::function<bool(const v1::Namespace&)>& keep) const;
  // Removes the record; true when there was one.
  bool remove(std::string_view name);
  // Replaces the record's quota whole (null removes it); false when there is no record.
  bool set_quota(std::string_view name, const v1::NamespaceQuota* quota);

  // RESOURCE_EXHAUSTED "Namespace '{}' storage quota exceeded ({} + {} > {} bytes)" (name,
  // storage_bytes, `additional`, max_storage_bytes) when storage_bytes + additional would
  // exceed the storage limit; changes nothing.
  Status<RpcStatus> check_storage_quota(std::string_view name, uint64_t additional) const;
  // The same test, then storage_bytes += bytes (saturating), in one step. A namespace
  // without a record (or without usage) is neither limited nor counted.
  Status<RpcStatus> charge_storage(std::string_view name, uint64_t bytes);

  // RESOURCE_EXHAUSTED "Namespace '{}' vector quota exceeded ({} + {} > {})" (name,
  // vector_count, `count`, max_vectors) when vector_count + count would exceed the limit.
  Status<RpcStatus> check_vector_quota(std::string_view name, uint64_t count) const;
  // The same test, then vector_count += count (saturating), in one step: a reservation that
  // the caller gives back with remove_vectors for what it did not store.
  Status<RpcStatus> charge_vectors(std::string_view name, uint64_t count);
  // vector_count += count (saturating) / -= count (not below 0), when counted.
  void add_vectors(std::string_view name, uint64_t count);
  void remove_vectors(std::string_view name, uint64_t count);

  // RESOURCE_EXHAUSTED "Namespace '{}' collection quota exceeded ({}/{})" (name,
  // collection_count, max_collections) when the count has reached the limit; otherwise
  // collection_count += 1, in one step.
  Status<RpcStatus> charge_collection(std::string_view name);
  // collection_count -= 1, not below 0, when counted.
  void release_collection(std::string_view name);

 private:
  ShardedMap<std::string, v1::Namespace> records_;
};

}  // namespace brivak::grpc
