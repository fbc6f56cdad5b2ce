/*
 * Checks the store's expiry arithmetic, lazy removal, whole replacement and separation of
 * namespace and key. Apart from the clock test, the cases pass fixed times to put and get, so
 * their results do not depend on when they run. peek shows what is stored without setting off the
 * removal that get performs.
 */
#include "grpc/src/ws/ws_kv_store.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brivak::grpc {
namespace {

constexpr uint64_t kT = 1'700'000'000;

TEST(WsKvStore, ExpiryIsInclusiveOfTheLastSecondAndRemovesLazily) {
  WsKvStore kv;
  kv.put("default", "k", "v", 1, kT);
  ASSERT_EQ(kv.peek("default", "k")->expires_at, kT + 1);
  EXPECT_EQ(kv.get("default", "k", kT + 1), "v");
  // Expired but not yet read: still stored, and a delete reports it.
  EXPECT_TRUE(kv.peek("default", "k").has_value());
  // One second past the expiry of kT + 1, so this get both answers nullopt and erases the entry.
  EXPECT_EQ(kv.get("default", "k", kT + 2), std::nullopt);
  EXPECT_FALSE(kv.peek("default", "k").has_value()) << "an expired get removes the entry";
  EXPECT_FALSE(kv.remove("default", "k"));

  kv.put("default", "k2", "v", 1, kT);
  EXPECT_TRUE(kv.remove("default", "k2")) << "delete ignores expiry";
}

TEST(WsKvStore, TtlEdges) {
  struct Case {
    const char* name;
    uint64_t ttl;
    std::optional<uint64_t> expires_at;
    bool live_far_ahead;
  };
  const Case cases[] = {
      {"zero never expires", 0, std::nullopt, true},
      {"max saturates and never expires", UINT64_MAX, UINT64_MAX, true},
      {"one", 1, kT + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsKvStore kv;
    // In the max case UINT64_MAX exceeds UINT64_MAX - kT, so the expiry saturates, and the later
    // read at UINT64_MAX - 1 is still below it.
    kv.put("n", "k", "v", c.ttl, kT);
    EXPECT_EQ(kv.peek("n", "k")->expires_at, c.expires_at);
    EXPECT_EQ(kv.get("n", "k", UINT64_MAX - 1).has_value(), c.live_far_ahead) << "read far in the future";
  }
}

TEST(WsKvStore, PutReplacesValueAndExpiryWhole) {
  WsKvStore kv;
  kv.put("n", "k", "old", 5, kT);
  // The first put would expire at kT + 5; ttl 0 must clear that, or the read at kT + 1000 would
  // find nothing.
  kv.put("n", "k", "new", 0, kT);
  EXPECT_EQ(kv.get("n", "k", kT + 1000), "new");
  EXPECT_EQ(kv.peek("n", "k")->expires_at, std::nullopt);
}

TEST(WsKvStore, NamespaceAndKeyStayApart) {
  WsKvStore kv;
  // Pairs whose joined "{ns}:{key}" texts coincide are different entries.
  kv.put("a:b", "c", "1", 0, kT);
  kv.put("a", "b:c", "2", 0, kT);
  kv.put("a:b:c", "", "3", 0, kT);
  kv.put("", "a:b:c", "4", 0, kT);
  EXPECT_EQ(kv.get("a:b", "c", kT), "1");
  EXPECT_EQ(kv.get("a", "b:c", kT), "2");
  EXPECT_EQ(kv.get("a:b:c", "", kT), "3");
  EXPECT_EQ(kv.get("", "a:b:c", kT), "4");
  EXPECT_EQ(kv.size(), 4u);
  EXPECT_TRUE(kv.remove("a", "b:c"));
  EXPECT_EQ(kv.get("a:b", "c", kT), "1") << "removing one pair leaves the other";

  kv.put("", "", "", 0, kT);
  EXPECT_EQ(kv.get("", "", kT), "");
  kv.put("n", "k", "grüße ✓ 日本", 0, kT);
  EXPECT_EQ(kv.get("n", "k", kT), "grüße ✓ 日本");
  EXPECT_EQ(kv.get("other", "k", kT), std::nullopt);
}

TEST(WsKvStore, NowMillisIsWallClock) {
  const uint64_t ms = now_millis();
  // A value in seconds, near 1.7 * 10^9, would fall far below this bound.
  EXPECT_GT(ms, uint64_t{1'600'000'000'000});
  EXPECT_LE(ms, now_millis());
}

}  // namespace
}  // namespace brivak::grpc
