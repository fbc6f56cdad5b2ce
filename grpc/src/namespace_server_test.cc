/*
 * Tests the namespace registry and the request handlers built on it, through exact comparison of
 * outcomes rendered as text. The registry tests fill a NamespaceRegistry directly and probe its
 * quota checks and usage counters, including from several threads at once. The server tests share
 * one registry between the test body and a NamespaceServer, so a test can charge usage or plant
 * records behind the handlers and then see the effect in their answers. Callers are simulated by
 * contexts that carry an admin, a tenant's editor or no principal.
 */
#include "grpc/src/namespace_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

// Joins the numeric code and the message with a space, so one string comparison pins both, as in
// "8 Namespace 'q' storage quota exceeded (90 + 11 > 100 bytes)".
std::string outcome(const Status<RpcStatus>& s) {
  if (s.is_ok()) return "ok";
  return std::to_string(static_cast<int>(s.error().code)) + " " + s.error().message;
}

// Same rendering as outcome for a call that returns a value. The value is dropped, so "ok" says
// nothing about a success flag inside the response.
template <typename T>
std::string status_of(const RpcResult<T>& r) {
  if (r.is_ok()) return "ok";
  return std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
}

// Passing std::nullopt gives a caller that permission errors report as "anonymous". Each context
// gets its own flag, so two contexts in a test share no state.
CallContext as(std::optional<Principal> p) {
  return CallContext(std::move(p), nullptr, std::make_shared<std::atomic<bool>>(false));
}

// The tenant "ops" matches no namespace made in these tests, so whatever this principal may reach
// comes from its owner capabilities and not from its tenant.
Principal admin() {
  Principal p;
  p.id = "root";
  p.tenant_id = "ops";
  p.capabilities = Role(Role::kOwner).capabilities();
  return p;
}

// The tenant is a parameter because namespace access is decided against it: an editor of "acme"
// can read "acme" but not "other".
Principal editor(std::string tenant) {
  Principal p;
  p.id = "ed";
  p.tenant_id = std::move(tenant);
  p.capabilities = Role(Role::kEditor).capabilities();
  return p;
}

// Touching both mutable accessors makes quota and usage present even when the numbers are 0. A
// test that needs one of them absent must clear it afterwards. A max_storage of 0 stands for no
// limit.
v1::Namespace record(std::string name, uint64_t max_storage, uint64_t used) {
  v1::Namespace r;
  r.set_name(std::move(name));
  r.mutable_quota()->set_max_storage_bytes(max_storage);
  r.mutable_usage()->set_storage_bytes(used);
  return r;
}

TEST(NamespaceRegistry, StorageQuotaAppliesOnlyWithQuotaUsageAndALimit) {
  NamespaceRegistry reg;
  ASSERT_TRUE(reg.create(record("q", 100, 90)));
  ASSERT_TRUE(reg.create(record("unlimited", 0, 90)));
  v1::Namespace no_usage = record("no-usage", 100, 0);
  no_usage.clear_usage();
  ASSERT_TRUE(reg.create(no_usage));
  v1::Namespace no_quota = record("no-quota", 100, 90);
  no_quota.clear_quota();
  ASSERT_TRUE(reg.create(no_quota));
  struct Case {
    std::string ns;
    uint64_t bytes;
    std::string expected;
  };
  // The limit is inclusive: 90 + 10 = 100 passes and 90 + 11 does not. With UINT64_MAX a plain
  // 64-bit sum would wrap to 89 and slip under 100, so that row guards the overflow case. The
  // second row still reports 90 after the first was admitted, which shows that checking records
  // nothing.
  const std::vector<Case> cases = {
      {"q", 10, "ok"},
      {"q", 11, "8 Namespace 'q' storage quota exceeded (90 + 11 > 100 bytes)"},
      {"q", UINT64_MAX, "8 Namespace 'q' storage quota exceeded (90 + 18446744073709551615 > 100 bytes)"},
      {"unlimited", UINT64_MAX, "ok"},
      {"no-usage", 1000, "ok"},
      {"no-quota", 1000, "ok"},
      {"never-created", 1000, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " +" + std::to_string(c.bytes));
    EXPECT_EQ(outcome(NamespaceServer::check_storage_quota(reg, c.ns, c.bytes)), c.expected);
  }
  // Charging tests the same way and counts what passes, saturating at the top.
  EXPECT_EQ(outcome(reg.charge_storage("q", 10)), "ok");
  EXPECT_EQ(reg.get("q")->usage().storage_bytes(), 100u);
  EXPECT_EQ(outcome(reg.charge_storage("q", 1)),
            "8 Namespace 'q' storage quota exceeded (100 + 1 > 100 bytes)");
  // A refused charge must leave the counter where it was.
  EXPECT_EQ(reg.get("q")->usage().storage_bytes(), 100u);
  EXPECT_EQ(outcome(reg.charge_storage("unlimited", UINT64_MAX)), "ok");
  // 90 + UINT64_MAX stops at the maximum; wrapping would leave 89 and make a full namespace look
  // almost empty.
  EXPECT_EQ(reg.get("unlimited")->usage().storage_bytes(), UINT64_MAX);
  // The check that admitted 1000 bytes above must not have created a usage message as a side
  // effect.
  EXPECT_FALSE(reg.get("no-usage")->has_usage());
}

// The writers ask for 8 * 500 * 7 = 28000 bytes against 1000, so most charges must fail. Testing
// and adding have to be one atomic step: two writers that both saw 987 would each pass and leave
// 1001.
TEST(NamespaceRegistry, ConcurrentWritersNeverOvershootTheStorageLimit) {
  NamespaceRegistry reg;
  ASSERT_TRUE(reg.create(record("q", 1000, 0)));
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (reg.charge_storage("q", 7).is_ok()) admitted += 7;
      }
    });
  }
  // The threads hold references to the locals of this test, and both totals are final only after
  // every writer has ended.
  for (auto& w : writers) w.join();
  EXPECT_EQ(admitted.load(), 994u);  // the largest multiple of 7 within 1000
  EXPECT_EQ(reg.get("q")->usage().storage_bytes(), 994u);
}

TEST(NamespaceRegistry, VectorAndCollectionCounters) {
  NamespaceRegistry reg;
  v1::Namespace r;
  r.set_name("c");
  r.mutable_quota()->set_max_vectors(5);
  r.mutable_quota()->set_max_collections(1);
  // The bare accessor call is enough to make usage present, with all counters at 0.
  r.mutable_usage();
  ASSERT_TRUE(reg.create(r));
  EXPECT_EQ(outcome(reg.check_vector_quota("c", 5)), "ok");
  EXPECT_EQ(outcome(reg.check_vector_quota("c", 6)), "8 Namespace 'c' vector quota exceeded (0 + 6 > 5)");
  reg.add_vectors("c", 3);
  // Removing 10 from 3 stops at 0. An unsigned wrap would leave a huge count and block later
  // inserts.
  reg.remove_vectors("c", 10);
  EXPECT_EQ(reg.get("c")->usage().vector_count(), 0u);
  EXPECT_EQ(outcome(reg.charge_collection("c")), "ok");
  EXPECT_EQ(outcome(reg.charge_collection("c")), "8 Namespace 'c' collection quota exceeded (1/1)");
  reg.release_collection("c");
  // The second release has nothing left to give back, and the count must stay at 0.
  reg.release_collection("c");
  EXPECT_EQ(reg.get("c")->usage().collection_count(), 0u);
}

// Duplicate and unknown names are not RPC errors: the result is ok and the response carries the
// error text. Hence is_ok is tested before the fields of the response.
TEST(NamespaceServer, LifecycleAndDomainFailuresInTheResponse) {
  auto reg = std::make_shared<NamespaceRegistry>();
  NamespaceServer server(reg);
  auto anon = as(std::nullopt);
  auto root = as(admin());

  v1::CreateNamespaceRequest create;
  create.set_name("default");
  create.set_description("d");
  (*create.mutable_metadata())["k"] = "v";
  auto first = server.create_namespace(anon, create);
  ASSERT_TRUE(first.is_ok());
  EXPECT_TRUE(first->success());
  EXPECT_TRUE(first->namespace_().has_usage());
  EXPECT_FALSE(first->namespace_().has_quota());
  EXPECT_GT(first->namespace_().created_at(), 1600000000u);
  EXPECT_EQ(first->namespace_().metadata().at("k"), "v");
  auto second = server.create_namespace(anon, create);
  ASSERT_TRUE(second.is_ok());
  EXPECT_FALSE(second->success());
  EXPECT_FALSE(second->has_namespace_());
  EXPECT_EQ(second->error(), "Namespace 'default' already exists");

  v1::GetNamespaceRequest get;
  // The empty name is looked up like another name and simply isn't found, since no namespace ""
  // has been created here.
  get.set_name("");
  auto missing = server.get_namespace(anon, get);
  ASSERT_TRUE(missing.is_ok());
  EXPECT_FALSE(missing->has_namespace_());
  EXPECT_EQ(missing->error(), "Namespace '' not found");

  v1::SetQuotaRequest quota;
  quota.set_namespace_("default");
  quota.mutable_quota()->set_max_storage_bytes(10);
  ASSERT_TRUE(server.set_quota(root, quota)->success());
  // Puts a nonzero amount in usage, so the later check can tell a kept counter from a reset one.
  ASSERT_TRUE(reg->charge_storage("default", 4).is_ok());
  // A request without a quota removes the stored one instead of being refused or ignored.
  quota.clear_quota();
  ASSERT_TRUE(server.set_quota(root, quota)->success());
  get.set_name("default");
  auto after = server.get_namespace(anon, get);
  EXPECT_FALSE(after->namespace_().has_quota());
  EXPECT_EQ(after->namespace_().usage().storage_bytes(), 4u);  // SetQuota leaves usage alone
  quota.set_namespace_("nowhere");
  auto not_there = server.set_quota(root, quota);
  EXPECT_FALSE(not_there->success());
  EXPECT_EQ(not_there->error(), "Namespace 'nowhere' not found");

  v1::DeleteNamespaceRequest del;
  del.set_name("default");
  ASSERT_TRUE(server.delete_namespace(root, del)->success());
  auto again = server.delete_namespace(root, del);
  EXPECT_FALSE(again->success());
  EXPECT_EQ(again->error(), "Namespace 'default' not found");
  // A new namespace of the same name starts from zero usage.
  ASSERT_TRUE(server.create_namespace(anon, create)->success());
  EXPECT_EQ(reg->get("default")->usage().storage_bytes(), 0u);
}

TEST(NamespaceServer, RightsAndAccess) {
  auto reg = std::make_shared<NamespaceRegistry>();
  NamespaceServer server(reg);
  auto anon = as(std::nullopt);
  auto acme = as(editor("acme"));
  auto root = as(admin());
  // An editor may create namespaces outside its own tenant, "other" included; the tenant limit
  // shows up on reading and listing.
  for (const char* name : {"default", "", "acme", "other"}) {
    v1::CreateNamespaceRequest create;
    create.set_name(name);
    ASSERT_TRUE(server.create_namespace(acme, create)->success()) << name;
  }
  v1::DeleteNamespaceRequest del;
  del.set_name("default");
  v1::SetQuotaRequest quota;
  quota.set_namespace_("default");
  v1::GetNamespaceRequest get_other;
  get_other.set_name("other");
  struct Case {
    const char* name;
    std::string result;
    std::string expected;
  };
  // The calls run while this table is built, before the lists below. The refused delete must
  // therefore have left "default" in place for them. Unlike unknown names, missing rights fail the
  // RPC itself.
  const std::vector<Case> cases = {
      {"anonymous delete", status_of(server.delete_namespace(anon, del)),
       "7 Insufficient permissions. Required: Admin, principal: anonymous"},
      {"editor set quota", status_of(server.set_quota(acme, quota)),
       "7 Insufficient permissions. Required: Admin, principal: ed"},
      {"editor reads a foreign namespace", status_of(server.get_namespace(acme, get_other)),
       "7 Access denied to namespace 'other' for tenant 'acme'"},
      {"admin reads anything", status_of(server.get_namespace(root, get_other)), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected);
  }
  // A multiset makes the comparison independent of listing order, yet a namespace listed twice
  // would still fail it.
  auto names = [&](const CallContext& ctx) {
    std::multiset<std::string> out;
    auto listed = server.list_namespaces(ctx, {});
    for (const auto& r : listed->namespaces()) out.insert(r.name());
    return out;
  };
  EXPECT_EQ(names(anon), (std::multiset<std::string>{"", "default"}));
  // Foreign namespaces are left out silently here, whereas reading one by name is an error.
  EXPECT_EQ(names(acme), (std::multiset<std::string>{"", "acme", "default"}));
  EXPECT_EQ(names(root), (std::multiset<std::string>{"", "acme", "default", "other"}));
}

// Records are counted as they are copied: a list whose answer would pass the encoding
// limit is refused, while a principal whose list fits gets it in full.
TEST(NamespaceServer, ListIsRefusedOnceItsAnswerPassesTheLimit) {
  auto reg = std::make_shared<NamespaceRegistry>();
  NamespaceServer server(reg);
  ASSERT_TRUE(reg->create(record("acme", 0, 0)));
  // 17 descriptions of 4194304 bytes make 71303168, above the limit of 67108864 bytes before names
  // and framing are added.
  for (int i = 0; i < 17; ++i) {
    v1::Namespace big = record("big" + std::to_string(i), 0, 0);
    big.set_description(std::string(4 << 20, 'd'));
    ASSERT_TRUE(reg->create(std::move(big)));
  }
  EXPECT_THAT(status_of(server.list_namespaces(as(admin()), {})),
              ::testing::MatchesRegex("11 Error, encoded message length too large: found [0-9]+ "
                                      "bytes, the limit is: 67108864 bytes"));
  // The same registry still holds the big records, but this editor cannot see them, so they must
  // not count towards its answer.
  auto fits = server.list_namespaces(as(editor("acme")), {});
  ASSERT_TRUE(fits.is_ok());
  ASSERT_EQ(fits->namespaces_size(), 1);
  EXPECT_EQ(fits->namespaces(0).name(), "acme");
}

// Names of 307200 bytes must appear in messages as their first 1024 bytes followed by "...",
// whether the registry or a handler writes the text.
TEST(NamespaceServer, HugeNamesAreCutInEveryEchoedText) {
  const std::string huge(300 * 1024, 'n');
  const std::string cut = std::string(1024, 'n') + "...";
  auto reg = std::make_shared<NamespaceRegistry>();
  NamespaceServer server(reg);
  auto root = as(admin());
  v1::Namespace full;
  full.set_name(huge);
  full.mutable_quota()->set_max_storage_bytes(1);
  full.mutable_quota()->set_max_vectors(1);
  full.mutable_quota()->set_max_collections(1);
  // Starts the collection count at its limit, so the first charge is refused with 1/1. Storage and
  // vectors start at 0 and are refused by asking for 2 against 1.
  full.mutable_usage()->set_collection_count(1);
  ASSERT_TRUE(reg->create(full));
  v1::CreateNamespaceRequest create;
  create.set_name(huge);
  v1::GetNamespaceRequest get;
  // The added "x" lies far beyond the cut, so the echoed text is the same as for the existing name
  // while the lookup must still miss. Cutting is for messages; names are compared whole.
  get.set_name(huge + "x");
  v1::DeleteNamespaceRequest del;
  del.set_name(huge + "x");
  v1::SetQuotaRequest quota;
  quota.set_namespace_(huge + "x");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"storage quota", outcome(reg->charge_storage(huge, 2)),
       "8 Namespace '" + cut + "' storage quota exceeded (0 + 2 > 1 bytes)"},
      {"vector quota", outcome(reg->charge_vectors(huge, 2)),
       "8 Namespace '" + cut + "' vector quota exceeded (0 + 2 > 1)"},
      {"collection quota", outcome(reg->charge_collection(huge)),
       "8 Namespace '" + cut + "' collection quota exceeded (1/1)"},
      {"create", server.create_namespace(root, create)->error(),
       "Namespace '" + cut + "' already exists"},
      {"get", server.get_namespace(root, get)->error(), "Namespace '" + cut + "' not found"},
      {"delete", server.delete_namespace(root, del)->error(), "Namespace '" + cut + "' not found"},
      {"set quota", server.set_quota(root, quota)->error(), "Namespace '" + cut + "' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
