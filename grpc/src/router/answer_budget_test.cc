/*
 * Pins down how answer bytes are counted and held: the size arithmetic against protobuf's own
 * encoding, then the limits on answers waiting for their readers. A charge takes bytes from a
 * process-wide counter and from a per-connection one, and gives both back when it is released or
 * destroyed. The counters are therefore declared before the charges in each test, since locals are
 * destroyed in reverse order. Refusal texts are compared whole, so a change of wording fails here.
 */
#include "grpc/src/router/answer_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "proto/kv.pb.h"

namespace brivak::grpc {
namespace {

// The counted size equals the encoded size across the varint boundaries of lengths and
// field numbers, for empty, present and missing parts.
TEST(AnswerBudget, CountsExactlyWhatTheMessageEncodesTo) {
  struct Case {
    size_t key;
    size_t value;
    bool found;
    int entries;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 1},   {1, 0, false, 1},     {0, 0, true, 1},        {127, 0, true, 2},
      {128, 1, true, 3},  {16383, 16384, true, 1}, {5, 2097152, true, 2}, {300, 0, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "/" << c.value << "/" << c.found << " x" << c.entries);
    v1::KvBatchGetResponse resp;
    AnswerBudget budget;
    for (int i = 0; i < c.entries; ++i) {
      v1::KvEntry* e = resp.add_entries();
      e->set_key(std::string(c.key, 'k'));
      e->set_value(std::string(c.value, 'v'));
      e->set_found(c.found);
      // A true bool costs two bytes, key and value; false is not encoded. For the {128, 1, true}
      // case the payload is 131 + 3 + 2 = 136 bytes, and each entry adds a key byte and a two-byte
      // length, 139 in all.
      const uint64_t payload = AnswerBudget::bytes_field_size(1, c.key) +
                               AnswerBudget::bytes_field_size(2, c.value) + (c.found ? 2 : 0);
      ASSERT_TRUE(budget.add_field(1, payload));
    }
    EXPECT_EQ(budget.used(), resp.ByteSizeLong());
  }
  EXPECT_EQ(AnswerBudget::field_size(16, 0), 3u);  // a two-byte key from field 16 on
  // Nine bytes carry 63 bits, so the 64th needs a tenth.
  EXPECT_EQ(AnswerBudget::varint_size(std::numeric_limits<uint64_t>::max()), 10u);
}

TEST(AnswerBudget, RefusesPastTheLimitAndSaturates) {
  AnswerBudget budget(100);
  EXPECT_TRUE(budget.fits(100));
  EXPECT_FALSE(budget.fits(101));
  EXPECT_TRUE(budget.add(100));  // exactly the limit is within it
  EXPECT_FALSE(budget.fits(1));
  EXPECT_FALSE(budget.add(1));
  EXPECT_TRUE(budget.exceeded());
  // 101 bytes are counted by now, because refused additions count too. A wrapping sum would come
  // back to 100 and look within the limit, hence the saturation.
  EXPECT_FALSE(budget.add(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(budget.used(), std::numeric_limits<uint64_t>::max());
  const RpcStatus status = AnswerBudget(10).too_large();
  EXPECT_EQ(status.code, ::grpc::StatusCode::OUT_OF_RANGE);
  AnswerBudget over(10);
  EXPECT_FALSE(over.add(11));
  EXPECT_EQ(over.too_large().message,
            "Error, encoded message length too large: found 11 bytes, the limit is: 10 bytes");
}

TEST(AnswersInFlight, ReservesUpToTheLimitAcrossThreads) {
  AnswersInFlight held(1000);
  EXPECT_FALSE(held.try_reserve(1001));
  EXPECT_TRUE(held.try_reserve(600));
  // 600 + 401 is one byte over. The refusal must leave the 600 as they were, which the message
  // then shows.
  EXPECT_FALSE(held.try_reserve(401));
  EXPECT_EQ(held.refusal().message,
            "Too many answers waiting for their readers: 600 bytes held, the limit is: 1000 bytes");
  held.release(600);
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  // The threads ask for 80000 bytes in total against 1000, so exactly 100 requests of 10 may
  // succeed. Checking and adding in two separate steps could grant more.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (held.try_reserve(10)) granted.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), 100);
  EXPECT_EQ(held.held(), 1000u);
}

TEST(AnswersPerConnection, OneConnectionCannotHoldMoreThanItsShare) {
  AnswersInFlight process(1000);
  AnswersPerConnection connections(100);
  {
    // A single answer larger than a connection's share still goes out, alone.
    AnswerCharge large(process, connections);
    // 500 exceeds the share of 100 but passes because the connection holds nothing yet; the next
    // single byte is refused.
    EXPECT_EQ(large.take("fd:7", 500), std::nullopt);
    AnswerCharge more(process, connections);
    auto refused = more.take("fd:7", 1);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused->message,
              "Too many answers waiting for this connection's reader: 500 bytes held, the limit is: 100 bytes");
    // Other connections are not held back by it.
    AnswerCharge other(process, connections);
    EXPECT_EQ(other.take("fd:8", 60), std::nullopt);
    AnswerCharge over(process, connections);
    EXPECT_TRUE(over.take("fd:8", 41).has_value());
    // 500 + 60: neither refused charge left anything on the process counter.
    EXPECT_EQ(process.held(), 560u);
  }
  // Charges end with their calls.
  EXPECT_EQ(process.held(), 0u);
  EXPECT_EQ(connections.held("fd:7"), 0u);
  EXPECT_EQ(connections.held("fd:8"), 0u);
}

// Zero-byte answers from 50 different connections must not grow the per-connection table.
TEST(AnswersPerConnection, EmptyAnswersLeaveNoEntryBehind) {
  AnswersInFlight process(1000);
  AnswersPerConnection connections(100);
  for (int i = 0; i < 50; ++i) {
    AnswerCharge empty(process, connections);
    EXPECT_EQ(empty.take("fd:" + std::to_string(i), 0), std::nullopt);
  }
  EXPECT_EQ(connections.connections_holding(), 0u);
  {
    AnswerCharge some(process, connections);
    EXPECT_EQ(some.take("fd:1", 10), std::nullopt);
    EXPECT_EQ(connections.connections_holding(), 1u);
  }
  EXPECT_EQ(connections.connections_holding(), 0u);
}

TEST(AnswersPerConnection, AProcessRefusalChargesTheConnectionNothing) {
  AnswersInFlight process(100);
  AnswersPerConnection connections(1000);
  AnswerCharge first(process, connections);
  ASSERT_EQ(first.take("a", 90), std::nullopt);
  AnswerCharge second(process, connections);
  // 90 + 20 passes the process limit of 100 while the connection limit is far away, so the refusal
  // can only be the process's.
  auto refused = second.take("b", 20);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "Too many answers waiting for their readers: 90 bytes held, the limit is: 100 bytes");
  EXPECT_EQ(connections.held("b"), 0u);
  first.release();
  first.release();  // once only
  EXPECT_EQ(process.held(), 0u);
  // A refused charge can be used again once there is room.
  EXPECT_EQ(second.take("b", 20), std::nullopt);
}

}  // namespace
}  // namespace brivak::grpc
