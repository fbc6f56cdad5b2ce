/*
 * Turns words into rights and roles, and decides whether a caller may go on. A role expands into a
 * CapabilitySet, which a Principal carries. Both require_ functions ask Principal::has_capability,
 * where Admin stands in for any right, and return either an OK status or PERMISSION_DENIED with
 * the echoed names passed through echoed_name. The only shared data is a constant table, so calls
 * need no order.
 */
#include "grpc/src/principal.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <utility>

#include "core/src/text_format.h"
#include "core/src/unicode.h"

namespace brivak::grpc {
namespace {

struct NamedCapability {
  std::string_view word;
  std::string_view printed;
  Capability::Kind kind;
};

// Read in both directions: from_name looks up `word`, debug_name looks up `kind`. Words must be
// lower case, because they are compared with lower-cased input. A built-in right without a row
// would parse as a custom one and print as Custom("").
constexpr std::array<NamedCapability, 8> kBuiltIn = {{
    {"admin", "Admin", Capability::kAdmin},
    {"read", "Read", Capability::kRead},
    {"write", "Write", Capability::kWrite},
    {"manage_collections", "ManageCollections", Capability::kManageCollections},
    {"manage_indexes", "ManageIndexes", Capability::kManageIndexes},
    {"view_metrics", "ViewMetrics", Capability::kViewMetrics},
    {"manage_backups", "ManageBackups", Capability::kManageBackups},
    {"manage_users", "ManageUsers", Capability::kManageUsers},
}};

}  // namespace

Capability Capability::from_name(std::string_view word) {
  const std::string lower = to_lower(word);
  for (const auto& c : kBuiltIn) {
    if (lower == c.word) return Capability(c.kind);
  }
  // Keeps the spelling of `word`, not of `lower`: "Read " stays "Read " and equals no built-in
  // right.
  return custom(std::string(word));
}

std::string Capability::debug_name() const {
  for (const auto& c : kBuiltIn) {
    if (c.kind == kind_) return std::string(c.printed);
  }
  return "Custom(" + format_string_debug(name_) + ")";
}

// Built-in rights share an empty name, so the added kind tells them apart; equal rights hash
// alike, as the set requires.
size_t CapabilityHash::operator()(const Capability& c) const {
  return std::hash<std::string>()(c.name()) * 31 + static_cast<size_t>(c.kind());
}

std::optional<Role> Role::from_str(std::string_view text) {
  const std::string lower = to_lower(text);
  if (lower == "owner") return Role(kOwner);
  if (lower == "editor") return Role(kEditor);
  if (lower == "viewer") return Role(kViewer);
  return std::nullopt;
}

CapabilitySet Role::capabilities() const {
  switch (kind_) {
    case kOwner:
      return {Capability::kAdmin,          Capability::kRead,          Capability::kWrite,
              Capability::kManageCollections, Capability::kManageIndexes, Capability::kViewMetrics,
              Capability::kManageBackups,  Capability::kManageUsers};
    case kEditor:
      return {Capability::kRead, Capability::kWrite, Capability::kManageCollections,
              Capability::kManageIndexes};
    case kViewer:
      return {Capability::kRead, Capability::kViewMetrics};
  }
  // Reached only when kind_ is outside the enum; such a role grants nothing.
  return {};
}

Principal Principal::anonymous() {
  Principal p;
  p.id = "anonymous";
  p.tenant_id = "default";
  p.capabilities = {Capability::kRead, Capability::kWrite, Capability::kManageCollections};
  p.auth_method = AuthMethod::kAnonymous;
  return p;
}

bool Principal::has_capability(const Capability& c) const {
  return capabilities.contains(c) || capabilities.contains(Capability::kAdmin);
}

Status<RpcStatus> require_capability(const Principal& principal, const Capability& c) {
  if (principal.has_capability(c)) return ok_status<RpcStatus>();
  return make_err(RpcStatus::make(
      ::grpc::StatusCode::PERMISSION_DENIED,
      fmt::format("Insufficient permissions. Required: {}, principal: {}",
                  echoed_name(c.debug_name()), echoed_name(principal.id))));
}

Status<RpcStatus> require_namespace_access(const Principal& principal, std::string_view ns) {
  // "default" and the empty name need no capability at all, so a principal with an empty set
  // passes here; require_capability is the separate check on rights.
  if (principal.has_capability(Capability::kAdmin) || ns == principal.tenant_id ||
      ns == "default" || ns.empty()) {
    return ok_status<RpcStatus>();
  }
  return make_err(RpcStatus::make(
      ::grpc::StatusCode::PERMISSION_DENIED,
      fmt::format("Access denied to namespace '{}' for tenant '{}'", echoed_name(ns),
                  echoed_name(principal.tenant_id))));
}

}  // namespace brivak::grpc
