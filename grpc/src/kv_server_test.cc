/*
 * Checks the key-value service by calling KvServer's methods directly, without going through the
 * route table. The fixture gives the server a live registry and policy server and keeps handles to
 * both, so a test first creates namespace records and policies, then sends requests as a chosen
 * caller, and finally reads the returned status, the answer or the charged bytes. The tests pin
 * the order of the checks, what a refused request leaves behind, how storage is charged, also
 * under concurrent writers, the order of results, and the size limit of a batch answer.
 */
#include "grpc/src/kv_server.h"

#include "grpc/src/router/answer_budget.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brivak::grpc {
namespace {

using ::grpc::StatusCode;

// The authentication method is the same for all callers built here, so test cases differ by id,
// tenant and rights alone. The id and tenant appear in the expected refusal texts.
Principal principal(std::string id, std::string tenant, CapabilitySet caps) {
  Principal p;
  p.id = std::move(id);
  p.tenant_id = std::move(tenant);
  p.capabilities = std::move(caps);
  p.auth_method = AuthMethod::kApiKey;
  return p;
}

// Passing nullopt leaves the context without a principal, and the service then acts for
// Principal::anonymous(), whose tenant shows up as 'default' in the refusal texts.
CallContext as(std::optional<Principal> p) {
  return CallContext(std::move(p), nullptr, std::make_shared<std::atomic<bool>>(false));
}

// A server with a registry and a policy server, as start-up builds it.
class KvServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<NamespaceRegistry> registry_ = std::make_shared<NamespaceRegistry>();
  std::shared_ptr<PolicyServer> policies_ = std::make_shared<PolicyServer>();
  // Declared after the two handles because members are initialized in declaration order and this
  // one copies both. The server shares the objects rather than copying them, so policies and
  // records added later in a test take effect on it.
  KvServer server_{registry_, policies_};

  // Must run before the requests it should affect. A failed ASSERT returns from this helper but
  // not from the calling test, which goes on without the policy.
  void add_policy(std::string pattern, int32_t trigger, int32_t action, std::string name) {
    v1::RegisterPolicyRequest req;
    req.mutable_policy()->set_name(std::move(name));
    req.mutable_policy()->set_pattern(std::move(pattern));
    req.mutable_policy()->set_trigger(trigger);
    req.mutable_policy()->set_default_action(action);
    ASSERT_TRUE(policies_->register_policy(req).success());
  }

  void create_namespace(const std::string& name, uint64_t max_storage_bytes) {
    v1::Namespace record;
    record.set_name(name);
    record.mutable_quota()->set_max_storage_bytes(max_storage_bytes);
    // Touching the mutable accessor makes the usage submessage present, with its counters at zero,
    // so charging starts from 0.
    record.mutable_usage();
    ASSERT_TRUE(registry_->create(record));
  }

  // A namespace without a record also reads as 0, so a result of 0 says something about charging
  // only after create_namespace has run for that name.
  uint64_t storage_bytes(const std::string& name) {
    auto record = registry_->get(name);
    return record ? record->usage().storage_bytes() : 0;
  }

  // Runs one method of the service with a namespace and a key; the status it ends with.
  RpcStatus call(const std::string& method, const CallContext& ctx, const std::string& ns,
                 const std::string& key, const std::string& value = "v") {
    // The methods return results of different types; this reduces each to a status, with a default
    // RpcStatus standing for success. The answer itself is dropped, so tests that need its
    // contents call the server directly.
    auto status_of = [](const auto& r) { return r.is_ok() ? RpcStatus{} : r.error(); };
    if (method == "get") {
      v1::KvGetRequest req;
      req.set_namespace_(ns);
      req.set_key(key);
      return status_of(server_.get(ctx, req));
    }
    if (method == "put") {
      v1::KvPutRequest req;
      req.set_namespace_(ns);
      req.set_key(key);
      req.set_value(value);
      return status_of(server_.put(ctx, req));
    }
    if (method == "delete") {
      v1::KvDeleteRequest req;
      req.set_namespace_(ns);
      req.set_key(key);
      return status_of(server_.remove(ctx, req));
    }
    // The key is not used here: the prefix and limit stay unset, which asks for all live entries
    // of the namespace.
    if (method == "scan") {
      v1::KvScanRequest req;
      req.set_namespace_(ns);
      return status_of(server_.scan(ctx, req));
    }
    if (method == "batch_get") {
      v1::KvBatchGetRequest req;
      req.set_namespace_(ns);
      req.add_keys(key);
      return status_of(server_.batch_get(ctx, req));
    }
    if (method == "batch_put") {
      v1::KvBatchPutRequest req;
      req.set_namespace_(ns);
      auto* e = req.add_entries();
      e->set_key(key);
      e->set_value(value);
      return status_of(server_.batch_put(ctx, req));
    }
    // ADD_FAILURE does not stop the test, and the status returned below reads as success, so a
    // misspelled method name is reported by this failure and not by the status.
    ADD_FAILURE() << "unknown method " << method;
    return RpcStatus{};
  }
};

TEST_F(KvServerTest, GuardChecksRightThenNamespaceThenPolicyThenQuota) {
  create_namespace("full", 1);
  create_namespace("default", 1);
  // All three policies share one pattern and differ in trigger and name, so the name in a refusal
  // tells which trigger the operation matched.
  add_policy("deny*", 0, kPolicyDeny, "no-read");
  add_policy("deny*", 2, kPolicyDeny, "no-write");
  add_policy("deny*", 4, kPolicyDeny, "no-delete");
  const Principal reader = principal("reader", "default", {Capability::kRead});
  const Principal writer = principal("writer", "t1", {Capability::kWrite});
  const Principal admin = principal("root", "t9", {Capability::kAdmin});

  struct Case {
    const char* label;
    std::optional<Principal> who;
    const char* method;
    const char* ns;
    const char* key;
    StatusCode code;
    const char* message;
  };
  // Several cases break more than one rule at once, and the expected message shows which check
  // comes first. For example, "policy before quota" writes 2 bytes under a denied key into a
  // namespace limited to 1 byte, and the policy's reason must win over the quota text.
  const Case cases[] = {
      {"reader may not put", reader, "put", "other", "deny1", StatusCode::PERMISSION_DENIED,
       "Insufficient permissions. Required: Write, principal: reader"},
      {"reader may not delete", reader, "delete", "default", "k",
       StatusCode::PERMISSION_DENIED, "Insufficient permissions. Required: Write, principal: reader"},
      {"reader may not batch_put", reader, "batch_put", "default", "k",
       StatusCode::PERMISSION_DENIED, "Insufficient permissions. Required: Write, principal: reader"},
      {"writer may not get", writer, "get", "t1", "k", StatusCode::PERMISSION_DENIED,
       "Insufficient permissions. Required: Read, principal: writer"},
      {"writer may not scan", writer, "scan", "t1", "k", StatusCode::PERMISSION_DENIED,
       "Insufficient permissions. Required: Read, principal: writer"},
      {"namespace before policy", std::nullopt, "put", "other", "deny1",
       StatusCode::PERMISSION_DENIED, "Access denied to namespace 'other' for tenant 'default'"},
      {"foreign tenant", writer, "put", "t2", "k", StatusCode::PERMISSION_DENIED,
       "Access denied to namespace 't2' for tenant 't1'"},
      {"own tenant", writer, "put", "t1", "k", StatusCode::OK, ""},
      {"policy before quota", admin, "put", "full", "deny1", StatusCode::PERMISSION_DENIED,
       "Denied by policy: no-write"},
      {"quota", admin, "put", "full", "k", StatusCode::RESOURCE_EXHAUSTED,
       "Namespace 'full' storage quota exceeded (0 + 2 > 1 bytes)"},
      {"admin passes every namespace", admin, "get", "anything", "k", StatusCode::OK, ""},
      {"read policy", std::nullopt, "get", "", "deny1", StatusCode::PERMISSION_DENIED,
       "Denied by policy: no-read"},
      {"delete policy", std::nullopt, "delete", "", "deny1", StatusCode::PERMISSION_DENIED,
       "Denied by policy: no-delete"},
      {"batches skip policies", std::nullopt, "batch_get", "", "deny1", StatusCode::OK, ""},
      {"batch_put skips policies", std::nullopt, "batch_put", "", "deny1", StatusCode::OK, ""},
      {"scan skips policies", std::nullopt, "scan", "", "deny1", StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RpcStatus s = call(c.method, as(c.who), c.ns, c.key, "vv");
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST_F(KvServerTest, RefusedRequestsCreateNoKeySpace) {
  create_namespace("default", 1);
  add_policy("deny*", 2, kPolicyDeny, "no-write");
  const Principal reader = principal("reader", "default", {Capability::kRead});
  // The default value is 1 byte and would fit the quota of 1, so the policy alone refuses this
  // put. The next two calls use an allowed key with 8 bytes and fail on the quota; the last one
  // fails on the missing right.
  EXPECT_FALSE(call("put", as(std::nullopt), "default", "deny1").ok());
  EXPECT_FALSE(call("put", as(std::nullopt), "default", "k", "too long").ok());
  EXPECT_FALSE(call("batch_put", as(std::nullopt), "default", "k", "too long").ok());
  EXPECT_FALSE(call("put", as(reader), "default", "k").ok());
  // Holds because the methods look up the key space after their last check; moving
  // get_or_create_namespace ahead of a check would break this.
  EXPECT_FALSE(server_.has_namespace("default"));
  EXPECT_EQ(storage_bytes("default"), 0u);

  EXPECT_TRUE(call("get", as(std::nullopt), "default", "k").ok());  // reads create it too
  EXPECT_TRUE(server_.has_namespace("default"));
}

TEST_F(KvServerTest, StorageUsageOnlyGrowsAndBoundsEveryWrite) {
  create_namespace("default", 10);
  const CallContext anon = as(std::nullopt);
  EXPECT_TRUE(call("put", anon, "default", "a", "12345678").ok());
  EXPECT_EQ(call("put", anon, "default", "b", "123").message,
            "Namespace 'default' storage quota exceeded (8 + 3 > 10 bytes)");
  // Usage goes from 8 to 8 + 2 = 10, although the stored value shrinks from 8 bytes to 2. The
  // refused put before it charged nothing.
  EXPECT_TRUE(call("put", anon, "default", "a", "12").ok());  // overwrite charges again
  EXPECT_EQ(storage_bytes("default"), 10u);
  EXPECT_TRUE(call("delete", anon, "default", "a").ok());  // gives nothing back
  EXPECT_EQ(call("put", anon, "default", "c", "1").code, StatusCode::RESOURCE_EXHAUSTED);
  // An empty value charges 0, and 10 + 0 does not exceed 10, so a full namespace still accepts it.
  EXPECT_TRUE(call("put", anon, "default", "c", "").ok());  // reaching the limit is allowed

  // A batch is tested once for its total and stores nothing when refused.
  create_namespace("", 5);
  v1::KvBatchPutRequest batch;
  for (const char* k : {"x", "y", "z"}) {
    auto* e = batch.add_entries();
    e->set_key(k);
    e->set_value("12");
  }
  auto refused = server_.batch_put(anon, batch);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().message, "Namespace '' storage quota exceeded (0 + 6 > 5 bytes)");
  // Proves that reading succeeds, so the direct call below may dereference its result. That second
  // call is needed because the helper discards the found flag. Its request leaves the namespace
  // unset, which is the same empty name the batch used.
  EXPECT_EQ(call("get", anon, "", "x").code, StatusCode::OK);
  v1::KvGetRequest get;
  get.set_key("x");
  EXPECT_FALSE(server_.get(anon, get)->found());
}

TEST_F(KvServerTest, ConcurrentWritersNeverPassTheQuotaTogether) {
  create_namespace("default", 1000);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const CallContext anon = as(std::nullopt);
      for (int i = 0; i < 100; ++i) {
        // The 800 attempts ask for 5600 bytes against a quota of 1000, so the limit is reached
        // however the threads interleave.
        if (call("put", anon, "default", std::to_string(t * 1000 + i), "1234567").ok()) ++stored;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 142 writes of 7 bytes make 994, and one more would make 1001. A test and charge done as
  // separate steps could let more through; a refused write that still charged would break the
  // usage check below.
  EXPECT_EQ(stored.load(), 1000 / 7);
  EXPECT_EQ(storage_bytes("default"), 7u * (1000 / 7));
}

TEST_F(KvServerTest, ScanAndBatchGetReadTheStoreInKeyOrder) {
  const CallContext anon = as(std::nullopt);
  // Inserted out of order, with the empty key and a byte above the ASCII range among them, so the
  // ordered match below cannot come from insertion order.
  for (const char* k : {"b", "a", "ab", "\x80", ""}) ASSERT_TRUE(call("put", anon, "", k).ok());
  v1::KvScanRequest scan;
  scan.set_prefix("a");
  auto items = server_.scan(anon, scan);
  ASSERT_TRUE(items.is_ok());
  EXPECT_THAT(*items, ::testing::ElementsAre(::testing::Pair("a", "v"), ::testing::Pair("ab", "v")));

  v1::KvBatchGetRequest batch;
  // A repeated key gets an entry each time, and an absent one keeps its place with found unset, so
  // callers can match answers to requests by position.
  for (const char* k : {"a", "a", "missing", ""}) batch.add_keys(k);
  auto resp = server_.batch_get(anon, batch);
  ASSERT_TRUE(resp.is_ok());
  ASSERT_EQ(resp->entries_size(), 4);
  EXPECT_TRUE(resp->entries(0).found());
  EXPECT_TRUE(resp->entries(1).found());
  EXPECT_FALSE(resp->entries(2).found());
  EXPECT_EQ(resp->entries(2).key(), "missing");
  EXPECT_TRUE(resp->entries(3).found());
}

// The answer is counted as it is built, byte for byte as it encodes: an answer of exactly
// the limit is sent, one byte more is refused before it is built.
TEST_F(KvServerTest, BatchGetAnswerIsBoundedByItsEncodedSize) {
  const CallContext anon = as(std::nullopt);
  // 64 entries of key "k" with a value of V bytes encode to 64 * (1 + 3 + 3 + (1 + 3 + V) + 2)
  // bytes, which is exactly kMaxAnswerBytes for V = 1048563.
  constexpr size_t kExact = 1048563;
  // One extra value byte counts 64 times, giving 67108864 + 64 = 67108928, the size in the
  // expected message. The first 63 entries still fit, so the refusal comes at the last one.
  for (size_t value_size : {kExact, kExact + 1}) {
    SCOPED_TRACE(value_size);
    v1::KvPutRequest put;
    put.set_key("k");
    put.set_value(std::string(value_size, 'v'));
    // The second round overwrites the first value. No record exists for the empty namespace, so
    // these large writes meet no quota.
    ASSERT_TRUE(server_.put(anon, put).is_ok());
    v1::KvBatchGetRequest batch;
    for (int i = 0; i < 64; ++i) batch.add_keys("k");
    auto resp = server_.batch_get(anon, batch);
    if (value_size == kExact) {
      ASSERT_TRUE(resp.is_ok());
      // Compares the budget's running count with protobuf's own size, so a change to KvEntry's
      // fields that the count does not follow shows up here.
      EXPECT_EQ(resp->ByteSizeLong(), kMaxAnswerBytes);
      continue;
    }
    ASSERT_TRUE(resp.is_err());
    EXPECT_EQ(resp.error().code, StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(resp.error().message,
              "Error, encoded message length too large: found 67108928 bytes, the limit is: "
              "67108864 bytes");
  }
}

TEST_F(KvServerTest, WithoutRegistryOrPolicyServerNothingIsLimited) {
  KvServer bare(nullptr, nullptr);
  v1::KvPutRequest put;
  put.set_key("deny1");
  put.set_value(std::string(1 << 20, 'x'));
  // An expiry this far off cannot be represented, so the value is stored without one; if the sum
  // wrapped around instead, the get below could find the entry already expired.
  put.set_ttl_seconds(UINT64_MAX);
  ASSERT_TRUE(bare.put(as(std::nullopt), put).is_ok());
  v1::KvGetRequest get;
  get.set_key("deny1");
  EXPECT_EQ(bare.get(as(std::nullopt), get)->value().size(), size_t{1} << 20);
}

}  // namespace
}  // namespace brivak::grpc
