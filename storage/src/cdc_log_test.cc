/*
 * Exercises the change log through its public calls: read bounds, eviction, table filtering,
 * waiting and debug text. Reads that need no waiting pass a zero timeout, so they finish at once
 * whether or not events are there. Two tests spend real time: one lets a timeout run out on an
 * empty log, the other has a second thread append while the reader waits.
 */
#include "storage/src/cdc_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace brivak::storage {
namespace {

using std::chrono::milliseconds;

// Reduces events to their sequence numbers, so one comparison checks which events came back and in
// what order.
std::vector<uint64_t> sequences(const std::vector<CdcEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

TEST(CdcLog, EmptyLogReadsNothingAndTimesOut) {
  auto log = std::make_shared<CdcLog>();
  EXPECT_EQ(log->current_sequence(), 0u);
  EXPECT_TRUE(log->read_from(0, 10)->empty());
  EXPECT_TRUE(log->read_from(1, 10)->empty());

  CdcSubscriber sub(log, std::nullopt, 0);
  const auto start = std::chrono::steady_clock::now();
  auto r = sub.next_batch(64, milliseconds(100));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, CdcReadErrorKind::kTimedOut);
  // The lower bound shows that the reader waited out its timeout instead of giving up after the
  // first empty read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
}

TEST(CdcLog, ReadFromBounds) {
  auto log = std::make_shared<CdcLog>(3);
  for (int i = 0; i < 5; ++i) log->append(10, 1, "t", "k", CdcInsert{"v"});
  // Retains sequences 3, 4, 5.
  EXPECT_EQ(log->current_sequence(), 5u);
  EXPECT_EQ(log->oldest_sequence(), 3u);
  struct Case {
    uint64_t start;
    size_t max;
    std::vector<uint64_t> want;
  };
  // The rows cover the oldest retained start, a cut by max, a max of 0, the first sequence past
  // the newest, and one far beyond it. The last two are empty successes, not errors.
  for (const Case& c : std::vector<Case>{{3, 10, {3, 4, 5}}, {4, 1, {4}}, {5, 0, {}},
                                         {6, 10, {}}, {100, 10, {}}}) {
    SCOPED_TRACE(c.start);
    auto r = log->read_from(c.start, c.max);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(sequences(*r), c.want);
  }
  auto evicted = log->read_from(2, 10);
  ASSERT_TRUE(evicted.is_err());
  EXPECT_EQ(evicted.error().kind, CdcReadErrorKind::kEvicted);
  EXPECT_EQ(evicted.error().requested, 2u);

  // Cursor 0 asks for sequence 1, which is older than 3, so the read is refused. skip_evicted then
  // sets the cursor to 2 and reading resumes at 3.
  CdcSubscriber behind(log, std::nullopt, 0);
  EXPECT_EQ(behind.next_batch(10, milliseconds(0)).error().kind, CdcReadErrorKind::kEvicted);
  behind.skip_evicted();
  EXPECT_EQ(sequences(*behind.next_batch(10, milliseconds(0))), (std::vector<uint64_t>{3, 4, 5}));
}

TEST(CdcLog, TableFilterStillAdvancesTheCursor) {
  auto log = std::make_shared<CdcLog>();
  log->append(1, 1, "b", "k1", CdcInsert{"x"});
  log->append(1, 1, "b", "k2", CdcDelete{std::nullopt});

  CdcSubscriber only_a(log, std::vector<std::string>{"a"}, 0);
  auto first = only_a.next_batch(10, milliseconds(0));
  ASSERT_TRUE(first.is_ok());
  EXPECT_TRUE(first->empty());
  // Both events belong to table b, yet the cursor has passed them; the next read therefore starts
  // at 3.
  EXPECT_EQ(only_a.cursor(), 2u);
  log->append(1, 1, "a", "k3", CdcSchemaChange{"DROP"});
  EXPECT_EQ(sequences(*only_a.next_batch(10, milliseconds(0))), (std::vector<uint64_t>{3}));

  // An empty list is a filter that matches no table, unlike nullopt, which lets every table
  // through. The cursor still reaches 3.
  CdcSubscriber none(log, std::vector<std::string>{}, 0);
  EXPECT_TRUE(none.next_batch(10, milliseconds(0))->empty());
  EXPECT_EQ(none.cursor(), 3u);
}

TEST(CdcLog, WaitingReaderWakesOnAppend) {
  auto log = std::make_shared<CdcLog>();
  // Starting at the current sequence, 0 here, means that only later appends are delivered.
  CdcSubscriber sub(log, std::nullopt, log->current_sequence());
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    log->append(5, 9, "t", "k", CdcUpdate{std::nullopt, "new"});
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = sub.next_batch(10, milliseconds(5000));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->size(), 1u);
  // This is the check that catches a lost wake-up. A reader that slept through the signal would
  // read once more at its deadline and still return the event, only about five seconds late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));
  EXPECT_EQ((*r)[0].txn_id, 9u);
  EXPECT_EQ((*r)[0].operation, CdcOperation(CdcUpdate{std::nullopt, "new"}));
}

TEST(CdcLog, OperationDebugText) {
  struct Case {
    CdcOperation op;
    std::string text;
    int32_t code;
  };
  // Byte 0xff must print as 255, an empty value as [] and an absent one as None. The codes pin the
  // order of the variant's alternatives.
  const std::vector<Case> cases = {
      {CdcInsert{std::string("\x01\x02", 2)}, "Insert { after: [1, 2] }", 1},
      {CdcUpdate{std::string("\xff", 1), ""}, "Update { before: Some([255]), after: [] }", 2},
      {CdcDelete{std::nullopt}, "Delete { before: None }", 3},
      {CdcSchemaChange{"ALTER \"t\""}, "SchemaChange { ddl: \"ALTER \\\"t\\\"\" }", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_text(c.op), c.text);
    EXPECT_EQ(operation_code(c.op), c.code);
  }
}

}  // namespace
}  // namespace brivak::storage
