/*
 * Drives MvccManager through whole transaction lifetimes and checks the timestamps, conflict
 * verdicts and commit records that result. A transaction begins, records its reads and writes, and
 * asks prepare_commit for a decision. The timestamp from that decision then goes to finish_commit,
 * which lets the watermark advance. New snapshots start at the watermark plus one, so the expected
 * numbers depend on the exact order of commits. Every test builds its own manager, so its
 * timestamps start again at 1.
 */
#include "storage/src/mvcc_manager.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

// Begins, writes `key`, commits and stamps; returns the commit timestamp.
uint64_t commit_write(MvccManager& m, uint64_t id, const std::string& key) {
  m.begin(id, TxnMode::kSerializable);
  m.record_write(id, key);
  // The timestamp has to be stamped below before a later begin can count this commit: until then
  // the watermark stays under it.
  CommitDecision d = m.prepare_commit(id);
  EXPECT_TRUE(d.committed());
  m.finish_commit(d.commit_ts);
  return d.commit_ts;
}

TEST(MvccManager, NewManagerHandsOutOneTwoThree) {
  MvccManager m;
  EXPECT_EQ(m.next_commit_ts(), 1u);
  EXPECT_EQ(m.min_active_ts(), 0u);
  // Begun before any commit, so its snapshot must still be 1 after the three commits below have
  // moved the watermark to 3.
  MvccTransaction early = m.begin_with_mode(100, TxnMode::kSerializable);
  EXPECT_EQ(early.start_ts, 1u);
  EXPECT_EQ(commit_write(m, 1, "a"), 1u);
  EXPECT_EQ(commit_write(m, 2, "b"), 2u);
  EXPECT_EQ(commit_write(m, 3, "c"), 3u);
  EXPECT_EQ(m.snapshot_of(100), 1u);
  EXPECT_EQ(m.begin(4, TxnMode::kReadOnly), 4u);
}

TEST(MvccManager, BeginReturnsADeepCopyWithTheModeCapacities) {
  MvccManager m;
  MvccTransaction t = m.begin_with_mode(7, TxnMode::kSerializable);
  EXPECT_EQ(t.txn_id, 7u);
  EXPECT_EQ(t.mode, TxnMode::kSerializable);
  // Lower bounds, because a hash container may round a requested bucket count up.
  EXPECT_GE(t.write_set.bucket_count(), 32u);
  EXPECT_GE(t.read_set.bucket_count(), 64u);
  m.record_write(7, "k");
  EXPECT_TRUE(t.write_set.empty());  // the copy is not the registered transaction
  EXPECT_EQ(m.get(7)->write_set.size(), 1u);
  EXPECT_TRUE(m.get(7)->write_filter.may_contain("k"));
}

TEST(MvccManager, RecordWriteOfAnInactiveIdChangesNothing) {
  MvccManager m;
  m.record_write(42, "k");
  m.record_read(42, "k");
  EXPECT_FALSE(m.get(42).has_value());
  EXPECT_EQ(m.active_count(), 0u);
}

TEST(MvccManager, ReadsAreRecordedOnlyForSerializable) {
  MvccManager m;
  m.begin(1, TxnMode::kReadOnly);
  m.begin(2, TxnMode::kSnapshot);
  m.begin(3, TxnMode::kSerializable);
  for (uint64_t id : {1, 2, 3}) m.record_read(id, "k");
  EXPECT_TRUE(m.get(1)->read_set.empty());
  EXPECT_TRUE(m.get(2)->read_set.empty());
  EXPECT_EQ(m.get(3)->read_set.size(), 1u);
}

TEST(MvccManager, ReadSetStopsAtTenThousandKeys) {
  MvccManager m;
  m.begin(1, TxnMode::kSerializable);
  // Offers k0 to k10004. The first 10,000 fill the set, so k10001 is among the five dropped.
  for (int i = 0; i < 10'005; ++i) m.record_read(1, "k" + std::to_string(i));
  auto t = m.get(1);
  EXPECT_EQ(t->read_set.size(), kMaxRecordedReads);
  EXPECT_FALSE(t->read_set.count(std::string_view("k10001")));
  m.record_read(1, "k5");  // already there: still recorded once
  EXPECT_EQ(m.get(1)->read_set.size(), kMaxRecordedReads);
}

TEST(MvccManager, UnrecordedReadsCannotCauseARefusal) {
  MvccManager m;
  m.begin(1, TxnMode::kSerializable);
  m.begin(2, TxnMode::kSerializable);
  // Fills the read set exactly to its limit, so the next new key is dropped.
  for (int i = 0; i < 10'000; ++i) m.record_read(1, "r" + std::to_string(i));
  m.record_read(1, "late");  // not recorded
  m.record_write(2, "late");
  m.record_read(2, "w");
  ASSERT_TRUE(m.prepare_commit(2).committed());
  // The 1 is a commit timestamp, not a transaction id: transaction 2 is the first to commit here.
  m.finish_commit(1);
  // Transaction 2 read "w", so this makes one conflict between the pair. The opposite one, through
  // "late", goes unseen because that read was dropped, and one direction alone does not refuse the
  // commit.
  m.record_write(1, "w");
  EXPECT_TRUE(m.prepare_commit(1).committed());
}

TEST(MvccManager, OnlySerializableTransactionsThatReadOrWroteLeaveARecord) {
  MvccManager m;
  m.begin(1, TxnMode::kSerializable);  // nothing read or written
  m.begin(2, TxnMode::kSnapshot);
  m.record_write(2, "a");
  m.begin(3, TxnMode::kSerializable);
  m.record_write(3, "b");
  m.begin(4, TxnMode::kSerializable);
  m.record_read(4, "c");
  for (uint64_t id : {1, 2, 3, 4}) {
    CommitDecision d = m.prepare_commit(id);
    ASSERT_TRUE(d.committed());
    m.finish_commit(d.commit_ts);
  }
  // Transaction 1 is serializable but touched nothing; transaction 2 wrote, but in snapshot mode.
  // Either condition alone leaves no record.
  EXPECT_FALSE(m.has_committed_record(1));
  EXPECT_FALSE(m.has_committed_record(2));
  EXPECT_TRUE(m.has_committed_record(3));
  EXPECT_TRUE(m.has_committed_record(4));
}

TEST(MvccManager, CommittingTwiceIsNotFound) {
  MvccManager m;
  m.begin(1, TxnMode::kSerializable);
  CommitDecision d = m.prepare_commit(1);
  ASSERT_TRUE(d.committed());
  m.finish_commit(d.commit_ts);
  EXPECT_EQ(m.prepare_commit(1).kind, CommitDecision::Kind::kNotFound);
  // One message serves both outcomes, a failed validation and an unknown id.
  EXPECT_EQ(MvccManager::refusal_error().to_string(),
            "Validation error: transaction aborted: SSI validation failed (serialization "
            "conflict) or transaction not found");
  EXPECT_EQ(MvccManager::refusal_error().kind(), BrivakError::Kind::kValidation);
}

TEST(MvccManager, OlderCommitsTakeNoPartInValidation) {
  MvccManager m;
  // C reads x and writes y, and commits before T begins.
  m.begin(1, TxnMode::kSerializable);
  m.record_read(1, "x");
  m.record_write(1, "y");
  m.finish_commit(m.prepare_commit(1).commit_ts);
  m.begin(2, TxnMode::kSerializable);
  m.record_read(2, "y");
  m.record_write(2, "x");
  m.record_write(2, "y");
  // By keys alone the two conflict both ways: 2 read y, which 1 wrote, and wrote x, which 1 read.
  // But 1 committed at timestamp 1, below 2's snapshot of 2, so it is passed over.
  EXPECT_TRUE(m.validate_ssi(*m.get(2)));
}

TEST(MvccManager, TheTwoThousandFirstRecordPrunesOnlyThoseBelowTheOldestSnapshot) {
  MvccManager m;
  uint64_t id = 1;
  for (int i = 0; i < 10; ++i, ++id) commit_write(m, id, "k" + std::to_string(id));
  // The id is far above the counter's range, so the commits below never reuse it. Timestamps 1 to
  // 10 are taken, hence snapshot 11.
  const uint64_t oldest = m.begin(1'000'000, TxnMode::kSerializable);
  EXPECT_EQ(oldest, 11u);
  for (int i = 0; i < 1990; ++i, ++id) commit_write(m, id, "k" + std::to_string(id));
  EXPECT_EQ(m.committed_count(), 2000u);  // not above 2,000: nothing pruned
  commit_write(m, id, "k" + std::to_string(id));
  ++id;
  EXPECT_EQ(m.committed_count(), 1991u);  // the ten below snapshot 11 are gone
  // Ids and commit timestamps coincide here, as ids commit in order from 1. Record 11 stays
  // because only timestamps strictly below the snapshot go: 2,001 - 10 = 1,991.
  EXPECT_FALSE(m.has_committed_record(10));
  EXPECT_TRUE(m.has_committed_record(11));
}

// Large transactions are pruned long before 2,000 records, by the keys they hold, and still
// only below the oldest snapshot: a snapshot taken in the middle keeps every record from it
// on, and a conflicting write after it is still refused.
TEST(MvccManager, RecordsOfManyKeysArePrunedBelowTheOldestSnapshotOnly) {
  MvccManager m;
  const size_t keys_per_txn = 1000;
  // Enough transactions to write three times kRetainedKeys keys in all, so pruning by key count
  // must set in.
  const size_t txns = 3 * kRetainedKeys / keys_per_txn;
  auto commit_many = [&](uint64_t id) {
    m.begin(id, TxnMode::kSerializable);
    for (size_t k = 0; k < keys_per_txn; ++k) {
      // The id in the key keeps the write sets disjoint, so none of these commits conflicts with
      // another.
      m.record_write(id, "t" + std::to_string(id) + "/" + std::to_string(k));
    }
    CommitDecision d = m.prepare_commit(id);
    // A failed ASSERT returns from this lambda only; the test itself goes on.
    ASSERT_TRUE(d.committed());
    m.finish_commit(d.commit_ts);
  };
  uint64_t id = 1;
  for (size_t i = 0; i < txns; ++i) commit_many(id++);
  // With no snapshot held, a prune keeps at most the keys below its threshold.
  EXPECT_LE(m.committed_count(), kRetainedKeys / keys_per_txn + 1);
  EXPECT_FALSE(m.has_committed_record(1));

  const uint64_t held = 1'000'000;
  m.begin(held, TxnMode::kSerializable);
  const uint64_t first_after = id;
  for (size_t i = 0; i < txns; ++i) commit_many(id++);
  for (uint64_t c = first_after; c < id; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(m.has_committed_record(c));
  }
  // The held transaction has read nothing, so the refusal rests on this one key, also written by a
  // commit after its snapshot. It can be found only if that record survived pruning.
  m.record_write(held, "t" + std::to_string(first_after) + "/0");
  EXPECT_EQ(m.prepare_commit(held).kind, CommitDecision::Kind::kRefused);
}

TEST(MvccManager, MinActiveIsTheOldestSnapshotOrTheWatermarkPlusOne) {
  MvccManager m;
  commit_write(m, 1, "a");
  commit_write(m, 2, "b");
  m.update_min_active_ts();
  EXPECT_EQ(m.min_active_ts(), 3u);
  m.begin(3, TxnMode::kSerializable);
  // Takes timestamp 3 and moves the watermark, yet the minimum stays at 3, held there by the
  // snapshot of transaction 3.
  commit_write(m, 4, "c");
  EXPECT_EQ(m.min_active_ts(), 3u);
  // Removing the last active transaction brings the minimum to watermark plus one, 3 + 1, with no
  // explicit update call.
  m.remove(3);
  EXPECT_EQ(m.min_active_ts(), 4u);
}

TEST(MvccManager, WatermarkWaitsForEarlierTimestamps) {
  MvccManager m;
  const uint64_t t1 = m.take_commit_ts();
  const uint64_t t2 = m.take_commit_ts();
  // Runs on its own thread so that, if it waits for t1, this thread is still free to abandon t1.
  std::thread second([&] { m.finish_commit(t2); });
  // Gives the other thread time to stamp t2; the expectations below hold even if it has not run
  // yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m.watermark(), 0u);  // t1 is neither stamped nor abandoned
  EXPECT_EQ(m.begin(9, TxnMode::kReadOnly), 1u);
  // Must come before the join, since the stamping of t2 may be waiting on it. An abandoned
  // timestamp counts as settled, so the watermark passes 1 and reaches 2.
  m.abandon_commit(t1);
  second.join();
  EXPECT_EQ(m.watermark(), 2u);
  EXPECT_EQ(m.begin(10, TxnMode::kReadOnly), 3u);
}

}  // namespace
}  // namespace brivak::storage
