#pragma once
// Who a gRPC caller is and what it may do: Capability, Role, AuthMethod, Principal, and the
// two checks every data service applies first (require_capability,
// require_namespace_access).
// Thread safety: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/src/result.h"
#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

// One right. Two capabilities are equal when they are the same kind and, for kCustom,
// their names are byte-for-byte equal (case-sensitive).
class Capability {
 public:
  // Never renumber: the order is the declared order of the rights.
  enum Kind : uint8_t {
    kAdmin,
    kRead,
    kWrite,
    kManageCollections,
    kManageIndexes,
    kViewMetrics,
    kManageBackups,
    kManageUsers,
    kCustom,
  };

  Capability(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static Capability custom(std::string name) { return Capability(kCustom, std::move(name)); }

  // One word of a JWT "capabilities" claim: lower-cased (Unicode, no trimming) and matched
  // against "admin", "read", "write", "manage_collections", "manage_indexes",
  // "view_metrics", "manage_backups", "manage_users"; any other word is kCustom holding
  // the word exactly as written.
  static Capability from_name(std::string_view word);

  Kind kind() const { return kind_; }
  // The custom name; empty for the built-in rights.
  const std::string& name() const { return name_; }

  // The printed form used in messages: the variant name ("Admin", "ManageCollections");
  // a custom right prints as Custom("<name>").
  std::string debug_name() const;

  friend bool operator==(const Capability&, const Capability&) = default;

 private:
  Capability(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

struct CapabilityHash {
  size_t operator()(const Capability& c) const;
};

using CapabilitySet = std::unordered_set<Capability, CapabilityHash>;

// A named bundle of capabilities.
class Role {
 public:
  enum Kind : uint8_t { kOwner, kEditor, kViewer };  // never renumber

  Role(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // "owner", "editor" or "viewer" after Unicode lower-casing of the whole text (no
  // trimming); anything else gives nothing.
  static std::optional<Role> from_str(std::string_view text);

  // Owner: the eight built-in rights; Editor: Read, Write, ManageCollections,
  // ManageIndexes; Viewer: Read, ViewMetrics.
  CapabilitySet capabilities() const;

  Kind kind() const { return kind_; }
  friend bool operator==(const Role&, const Role&) = default;

 private:
  Kind kind_;
};

enum class AuthMethod : uint8_t { kJwt, kApiKey, kAnonymous };  // never renumber

// The authenticated caller; a plain value, copied freely.
struct Principal {
  std::string id;
  std::string tenant_id;
  CapabilitySet capabilities;
  AuthMethod auth_method = AuthMethod::kAnonymous;
  std::optional<uint64_t> expires_at;  // the JWT's "exp" claim; absent otherwise

  // "anonymous" in tenant "default" with Read, Write and ManageCollections.
  static Principal anonymous();

  // True when the set holds `c` or Admin; a check for Admin passes only with Admin.
  bool has_capability(const Capability& c) const;
};

// PERMISSION_DENIED "Insufficient permissions. Required: {:?}, principal: {}" (the
// capability's printed form, the principal's id; each cut by echoed_name) unless the
// principal has `c`.
Status<RpcStatus> require_capability(const Principal& principal, const Capability& c);

// Allowed with Admin, or when `ns` is byte-for-byte the principal's tenant id, "default"
// or empty; else PERMISSION_DENIED "Access denied to namespace '{}' for tenant '{}'" (the
// names cut by echoed_name).
Status<RpcStatus> require_namespace_access(const Principal& principal, std::string_view ns);

}  // namespace brivak::grpc
