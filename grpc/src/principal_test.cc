/*
 * Tests name parsing, role expansion and the two access checks. Tables pair an input with its
 * expected result, and SCOPED_TRACE names the row that failed. The helper with() builds a caller,
 * and outcome() flattens a status into one string, so a single comparison covers code and message.
 * Refusal texts are compared whole, so rewording a message in principal.cc breaks these tests.
 */
#include "grpc/src/principal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

// A refusal becomes the numeric gRPC code, a space and the message; PERMISSION_DENIED is 7, hence
// the "7 " in the expected texts.
std::string outcome(const Status<RpcStatus>& s) {
  if (s.is_ok()) return "ok";
  return std::to_string(static_cast<int>(s.error().code)) + " " + s.error().message;
}

// Neither access check reads auth_method or expires_at, so the fixed kApiKey and the absent expiry
// don't affect results.
Principal with(std::string id, std::string tenant, CapabilitySet caps) {
  Principal p;
  p.id = std::move(id);
  p.tenant_id = std::move(tenant);
  p.capabilities = std::move(caps);
  p.auth_method = AuthMethod::kApiKey;
  return p;
}

TEST(Principal, AnonymousHoldsReadWriteAndManageCollectionsOnly) {
  const Principal anon = Principal::anonymous();
  EXPECT_EQ(anon.id, "anonymous");
  EXPECT_EQ(anon.tenant_id, "default");
  EXPECT_EQ(anon.auth_method, AuthMethod::kAnonymous);
  EXPECT_FALSE(anon.expires_at.has_value());
  struct Case {
    Capability cap;
    std::string expected;
  };
  // Has a row for each of the eight built-in rights, so granting anonymous callers one more, or
  // one fewer, fails here.
  const std::vector<Case> cases = {
      {Capability::kRead, "ok"},
      {Capability::kWrite, "ok"},
      {Capability::kManageCollections, "ok"},
      {Capability::kManageIndexes,
       "7 Insufficient permissions. Required: ManageIndexes, principal: anonymous"},
      {Capability::kViewMetrics, "7 Insufficient permissions. Required: ViewMetrics, principal: anonymous"},
      {Capability::kManageBackups,
       "7 Insufficient permissions. Required: ManageBackups, principal: anonymous"},
      {Capability::kManageUsers, "7 Insufficient permissions. Required: ManageUsers, principal: anonymous"},
      {Capability::kAdmin, "7 Insufficient permissions. Required: Admin, principal: anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap.debug_name());
    EXPECT_EQ(outcome(require_capability(anon, c.cap)), c.expected);
  }
}

TEST(Principal, AdminPassesEveryCheckAndOnlyAdminPassesAdmin) {
  const Principal owner = with("o", "t", Role(Role::kOwner).capabilities());
  const Principal editor = with("e", "t", Role(Role::kEditor).capabilities());
  const Principal viewer = with("v", "t", Role(Role::kViewer).capabilities());
  // Holds nothing but Admin, so its passes below can come only from the Admin fallback in
  // has_capability; owner lists the same rights explicitly.
  const Principal admin_only = with("a", "t", {Capability::kAdmin});
  for (auto cap : {Capability::kRead, Capability::kManageUsers, Capability::kAdmin}) {
    EXPECT_TRUE(admin_only.has_capability(cap));
    EXPECT_TRUE(owner.has_capability(cap));
  }
  // Admin covers even a custom right that no role grants.
  EXPECT_TRUE(admin_only.has_capability(Capability::custom("anything")));
  EXPECT_EQ(outcome(require_capability(editor, Capability::kAdmin)),
            "7 Insufficient permissions. Required: Admin, principal: e");
  EXPECT_FALSE(viewer.has_capability(Capability::kAdmin));
  EXPECT_EQ(outcome(require_namespace_access(admin_only, "someone-else")), "ok");
  // A custom right spelled like a built-in one is not that right.
  const Principal custom_read = with("c", "t", {Capability::custom("read")});
  EXPECT_FALSE(custom_read.has_capability(Capability::kRead));
  // Custom names are compared with their case: holding "read" doesn't satisfy "Read".
  EXPECT_EQ(outcome(require_capability(custom_read, Capability::custom("Read"))),
            "7 Insufficient permissions. Required: Custom(\"Read\"), principal: c");
}

TEST(Principal, NamespaceAccessIsExact) {
  const Principal anon = Principal::anonymous();
  const Principal tenant = with("u", "acme", {Capability::kRead});
  struct Case {
    const Principal* who;
    std::string ns;
    std::string expected;
  };
  // A name that merely starts with the tenant id is refused too: "acme2" is not "acme".
  const std::vector<Case> cases = {
      {&anon, "default", "ok"},
      {&anon, "", "ok"},
      {&anon, "Default", "7 Access denied to namespace 'Default' for tenant 'default'"},
      {&anon, " default", "7 Access denied to namespace ' default' for tenant 'default'"},
      {&anon, "default ", "7 Access denied to namespace 'default ' for tenant 'default'"},
      {&tenant, "acme", "ok"},
      {&tenant, "default", "ok"},
      {&tenant, "", "ok"},
      {&tenant, "acme2", "7 Access denied to namespace 'acme2' for tenant 'acme'"},
      {&tenant, "ACME", "7 Access denied to namespace 'ACME' for tenant 'acme'"},
      // An echoed name is cut to 1 KiB, so a huge one cannot make a huge status text.
      {&anon, std::string(300 * 1024, 'n'),
       "7 Access denied to namespace '" + std::string(1024, 'n') + "...' for tenant 'default'"},
  };
  for (const auto& c : cases) {
    // Cuts the name to 40 characters, because the last row's namespace is 300 KiB long.
    SCOPED_TRACE(c.who->id + " -> '" + c.ns.substr(0, 40) + "'");
    EXPECT_EQ(outcome(require_namespace_access(*c.who, c.ns)), c.expected);
  }
}

TEST(Principal, NamesMatchIgnoringCaseOnly) {
  struct RoleCase {
    std::string text;
    std::optional<Role> expected;
  };
  // "admin" is a word for a capability, not for a role, so it gives nothing.
  const std::vector<RoleCase> roles = {
      {"owner", Role(Role::kOwner)}, {"OWNER", Role(Role::kOwner)}, {"Owner", Role(Role::kOwner)},
      {"editor", Role(Role::kEditor)}, {"vIeWeR", Role(Role::kViewer)}, {" owner", std::nullopt},
      {"admin", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Role::from_str(c.text), c.expected);
  }
  struct CapCase {
    std::string word;
    Capability expected;
  };
  // "manage-users" has a hyphen where the built-in word has an underscore, so it stays custom.
  // "Custom" gets no special treatment: it matches no row of kBuiltIn and becomes a custom right
  // of that name.
  const std::vector<CapCase> caps = {
      {"ADMIN", Capability::kAdmin},
      {"View_Metrics", Capability::kViewMetrics},
      {"manage_collections", Capability::kManageCollections},
      {"manage-users", Capability::custom("manage-users")},
      {"Read ", Capability::custom("Read ")},
      {"Custom", Capability::custom("Custom")},
  };
  for (const auto& c : caps) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Capability::from_name(c.word), c.expected);
  }
  // A set drops duplicates, so a size of 8 means eight different rights. The Editor and Viewer
  // checks compare whole sets, where order doesn't matter.
  EXPECT_EQ(Role(Role::kOwner).capabilities().size(), 8u);
  EXPECT_EQ(Role(Role::kEditor).capabilities(),
            (CapabilitySet{Capability::kRead, Capability::kWrite, Capability::kManageCollections,
                           Capability::kManageIndexes}));
  EXPECT_EQ(Role(Role::kViewer).capabilities(),
            (CapabilitySet{Capability::kRead, Capability::kViewMetrics}));
}

}  // namespace
}  // namespace brivak::grpc
