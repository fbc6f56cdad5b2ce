// The durable store through Database: open and replay, commit and its durability, fsync
// failures (FaultInjectingFileSystem), the inline sync policies and the shutdown marker.

#include "storage/src/database.h"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/src/fault_injecting_file_system.h"
#include "storage/src/internal/log_capture.h"
#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

using Op = FaultInjectingFileSystem::Op;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every byte of the key gets the same value, so two calls with one fill give equal keys and a
// reopened store can be handed the key it was created with.
SecretKey key_of(uint8_t fill) {
  SecretKey k;
  for (uint8_t& b : k.mutable_bytes()) b = fill;
  return k;
}

// Reads one key in a read-only transaction of its own, so it sees what is committed at that
// moment. Failures and absent keys come back as text, which lets one comparison cover value,
// deletion and error.
std::string get(Database& db, std::string_view k) {
  const uint64_t t = db.begin_read_only_fast().first;
  auto v = db.get(t, k);
  // Ended before the result is looked at, so the early return for an error leaves no snapshot
  // open.
  db.end_read_only(t);
  if (v.is_err()) return "error: " + v.error().to_string();
  return v->has_value() ? **v : "(none)";
}

// Gives each test its own directory. Calling open again after the earlier store has been closed
// stands for a restart, because the new store has only the files in dir_ to rebuild from.
class DatabaseTest : public ::testing::Test {
 protected:
  // The caller keeps ownership of fs. Tests that inject faults declare it before the database, so
  // it is destroyed after the store that still writes through it.
  std::shared_ptr<Database> open(DatabaseConfig config = {},
                                 StorageEncryption enc = StorageEncryption::disabled(),
                                 FileSystem& fs = FileSystem::posix()) {
    auto db = Database::open_with_config_and_encryption(dir_.path(), config, std::move(enc), fs);
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // recorded here and the caller gets null.
    EXPECT_TRUE(db.is_ok()) << (db.is_ok() ? "" : db.error().to_string());
    return db.is_ok() ? *db : nullptr;
  }

  static void put_commit(Database& db, std::string_view k, std::string_view v) {
    auto t = db.begin_write();
    ASSERT_TRUE(t.is_ok());
    ASSERT_TRUE(db.put(*t, k, v).is_ok());
    ASSERT_TRUE(db.commit(*t).is_ok());
  }

  TempDir dir_;
};

TEST_F(DatabaseTest, NewDirectoryGetsAnEmptyLogAndNoKeyring) {
  // Neither a nor b exists yet, so opening has to create both levels. The keyring is absent
  // because encryption is disabled; the encrypted test below finds one.
  const std::string sub = dir_.path() + "/a/b";
  auto db = Database::open_with_config_and_encryption(sub, {}, StorageEncryption::disabled());
  ASSERT_TRUE(db.is_ok());
  EXPECT_TRUE(std::ifstream(sub + "/wal.log").good());
  EXPECT_FALSE(std::ifstream(sub + "/keyring.json").good());
  EXPECT_EQ((*db)->recovery_stats().replayed_txns, 0u);
  EXPECT_EQ((*db)->recovery_stats().replayed_writes, 0u);
  EXPECT_EQ((*db)->recovery_stats().commit_ts, 1u);  // replay still takes a timestamp
}

TEST_F(DatabaseTest, CommittedPutsAndDeletesSurviveARestart) {
  {
    auto db = open();
    put_commit(*db, "k2", "old");
    auto t = db->begin_write();
    ASSERT_TRUE(db->put(*t, "k1", "v1").is_ok());
    ASSERT_TRUE(db->del(*t, "k2").is_ok());
    EXPECT_EQ(*db->get(*t, "k2"), std::nullopt);
    ASSERT_TRUE(db->commit(*t).is_ok());
    // Begun, written, never committed: a crash before commit.
    auto u = db->begin_write();
    ASSERT_TRUE(db->put(*u, "k3", "lost").is_ok());
  }
  auto db = open();
  EXPECT_EQ(get(*db, "k1"), "v1");
  EXPECT_EQ(get(*db, "k2"), "(none)");
  EXPECT_EQ(get(*db, "k3"), "(none)");
  // Two transactions count: the one that wrote the old k2 and the one that put k1 and deleted k2.
  // The third left no commit to replay.
  EXPECT_EQ(db->recovery_stats().replayed_txns, 2u);
}

TEST_F(DatabaseTest, TheLaterCommitRecordWins) {
  {
    auto db = open();
    put_commit(*db, "k", "first");
    put_commit(*db, "k", "second");
  }
  EXPECT_EQ(get(*open(), "k"), "second");
}

// Replay of a log written record by record: transactions interleaved, an id begun again
// (its earlier writes dropped), one aborted, one never committed, deletions, a key
// rewritten by many transactions, and keys and values larger than the read buffer.
TEST_F(DatabaseTest, ReplayOfInterleavedTransactionsKeepsTheLastCommittedWrites) {
  std::map<std::string, std::string> want;
  uint64_t committed = 0, writes = 0;
  {
    // The records are appended straight to the log, so their order and the reuse of an id are
    // under the test's control.
    auto wal = TxnWal::open(dir_.path() + "/wal.log", nullptr, DbUuid{}, 0);
    ASSERT_TRUE(wal.is_ok());
    ASSERT_TRUE((*wal)->recover_state().is_ok());
    auto rec = [&](TxnWalEntryType type, uint64_t id, std::string_view k = "",
                   std::string_view v = "") {
      ASSERT_TRUE((*wal)
                      ->append(TxnWalEntry::make(type, id, 1, Bytes(k.begin(), k.end()),
                                                 Bytes(v.begin(), v.end())))
                      .is_ok());
    };
    using T = TxnWalEntryType;
    const std::string long_key(10'000, 'k'), long_value(50'000, 'v');
    // Transaction 1 begins first but commits last. Replay goes by the place of the Commit record,
    // not of the Begin or Write, so a ends as a1 even though a2 was written after it.
    rec(T::kBegin, 1);
    rec(T::kBegin, 2);
    rec(T::kWrite, 1, "a", "a1");
    rec(T::kWrite, 2, "b", "b2");
    rec(T::kWrite, 1, long_key, long_value);
    rec(T::kWrite, 2, "a", "a2");
    rec(T::kCommit, 2);  // a=a2, b=b2
    rec(T::kBegin, 3);
    rec(T::kWrite, 3, "c", "aborted");
    rec(T::kAbort, 3);
    rec(T::kWrite, 1, "b", "");  // deletes b
    rec(T::kCommit, 1);          // a=a1 (later Commit wins), long key, b gone
    rec(T::kBegin, 4);
    rec(T::kWrite, 4, "d", "dropped by the second Begin");
    rec(T::kBegin, 4);
    rec(T::kWrite, 4, "e", "e4");
    rec(T::kCommit, 4);
    committed = 3;
    // Two writes from transaction 2 (b, a), three from transaction 1 (a, the long key, the
    // deletion of b) and one from the second life of 4 (e). A deletion counts as a write; the
    // dropped write of d does not.
    writes = 2 + 3 + 1;
    // Ids 10 to 309 each rewrite one key, so only the last value, 299, may survive. The totals
    // become 303 transactions and 306 writes.
    for (int i = 0; i < 300; ++i) {
      rec(T::kBegin, 10 + i);
      rec(T::kWrite, 10 + i, "counter", std::to_string(i));
      rec(T::kCommit, 10 + i);
    }
    committed += 300;
    writes += 300;
    rec(T::kBegin, 999);
    rec(T::kWrite, 999, "f", "never committed");
    ASSERT_TRUE((*wal)->sync().is_ok());
    want = {{"a", "a1"}, {long_key, long_value}, {"e", "e4"}, {"counter", "299"}};
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->recovery_stats().replayed_txns, committed);
  EXPECT_EQ(db->recovery_stats().replayed_writes, writes);
  const uint64_t t = db->begin_read_only_fast().first;
  // An empty prefix matches every key, so a key that should have vanished would show up as an
  // extra entry.
  auto all = db->scan_unchecked(t, "");
  db->end_read_only(t);
  ASSERT_TRUE(all.is_ok());
  std::map<std::string, std::string> got;
  for (const KeyValue& kv : *all) got.emplace(kv.key, kv.value);
  EXPECT_EQ(got, want);
}

TEST_F(DatabaseTest, RefusedWriteLeavesNothingInTheLog) {
  auto db = open();
  auto t1 = db->begin_write(), t2 = db->begin_write();
  ASSERT_TRUE(db->put(*t1, "k", "t1").is_ok());
  auto refused = db->put(*t2, "k", "t2");
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().to_string(), "Internal error: Write-write conflict detected");
  ASSERT_TRUE(db->put(*t2, "j", "t2").is_ok());
  // Taking the buffer shows what t2 would send to the log. The refused put has to fail before it
  // adds a record, or the count would be 2.
  std::unique_ptr<TxnWalBuffer> buf = db->storage().take_buffer(*t2);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->record_count(), 1u);  // only j
}

TEST_F(DatabaseTest, EmptyValueIsADeletionAtOnceAndAfterReplay) {
  {
    auto db = open();
    put_commit(*db, "k", "v");
    auto t = db->begin_write();
    ASSERT_TRUE(db->put(*t, "k", "").is_ok());
    EXPECT_EQ(*db->get(*t, "k"), std::nullopt);
    ASSERT_TRUE(db->commit(*t).is_ok());
    EXPECT_EQ(get(*db, "k"), "(none)");
  }
  EXPECT_EQ(get(*open(), "k"), "(none)");
}

TEST_F(DatabaseTest, CleanShutdownMarkerIsWrittenAtCloseAndConsumedAtOpen) {
  const std::string marker = dir_.path() + "/.clean_shutdown";
  {
    auto db = open();
    // The marker exists only between a close and the next open, so a store that dies while open
    // leaves none behind.
    EXPECT_FALSE(std::ifstream(marker).good());
  }
  EXPECT_EQ(slurp(marker), "clean");
  auto db = open();
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_F(DatabaseTest, AbortDiscardsAndWritesAnAbortRecordOnlyAfterWrites) {
  auto db = open();
  // Begun as a writer but used only to read, so its abort has nothing to cancel and the log keeps
  // its record count.
  auto reader = db->begin_write();
  EXPECT_EQ(*db->get(*reader, "x"), std::nullopt);
  const uint64_t before = db->storage().wal().record_count();
  ASSERT_TRUE(db->abort(*reader).is_ok());
  EXPECT_EQ(db->storage().wal().record_count(), before);
  auto t = db->begin_write();
  ASSERT_TRUE(db->put(*t, "k", "v").is_ok());
  ASSERT_TRUE(db->abort(*t).is_ok());
  // The abort of t has to free k, or the put below would be refused as a write-write conflict.
  auto u = db->begin_write();
  EXPECT_TRUE(db->put(*u, "k", "u").is_ok());
  EXPECT_EQ(*db->get(*u, "k"), "u");
}

TEST_F(DatabaseTest, TransactionNotFoundAndDoubleCommit) {
  auto db = open();
  auto r = db->get(12345, "k");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().to_string(), "Internal error: Transaction not found");
  auto t = db->begin_write();
  ASSERT_TRUE(db->commit(*t).is_ok());  // nothing written: still a timestamp
  // Counted after the first commit, so any record added by the refused second one would show.
  const uint64_t records = db->storage().wal().record_count();
  auto again = db->commit(*t);
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error().to_string(),
            fmt::format("Invalid argument: Transaction {} is not active: it was never begun or "
                        "has already ended",
                        *t));
  EXPECT_EQ(db->storage().wal().record_count(), records);
}

// Writes and commits of a transaction that is not active, or that began read-only, are
// refused and change nothing: no version (which would hold the key against every later
// writer), no log record, no commit timestamp.
TEST_F(DatabaseTest, WritesAndCommitsOutsideAnActiveWriteTransactionAreRefused) {
  auto db = open();
  auto ended = db->begin_write();
  ASSERT_TRUE(db->commit(*ended).is_ok());
  auto aborted = db->begin_write();
  ASSERT_TRUE(db->abort(*aborted).is_ok());
  // Left open through all four cases, so the last one meets an active transaction that is refused
  // for its mode and not for having ended.
  const uint64_t read_only = db->begin_read_only_fast().first;
  const auto inactive = [](uint64_t id) {
    return fmt::format("Invalid argument: Transaction {} is not active: it was never begun or "
                       "has already ended",
                       id);
  };
  const std::string ro_text = fmt::format(
      "Invalid argument: Transaction {} is read-only: it cannot write or commit", read_only);
  struct Case {
    const char* name;
    uint64_t txn;
    std::string error;
  };
  const Case cases[] = {
      {"never begun", 987654321, inactive(987654321)},
      {"committed", *ended, inactive(*ended)},
      {"aborted", *aborted, inactive(*aborted)},
      {"read-only", read_only, ro_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer at the end of each round adds records and takes a timestamp, so both baselines
    // are read afresh.
    const uint64_t records = db->storage().wal().record_count();
    const uint64_t next_ts = db->storage().mvcc().next_commit_ts();
    for (const BrivakStatus& refused : {db->put(c.txn, "k", "v"), db->del(c.txn, "k")}) {
      ASSERT_TRUE(refused.is_err());
      EXPECT_EQ(refused.error().to_string(), c.error);
    }
    auto committed = db->commit(c.txn);
    ASSERT_TRUE(committed.is_err());
    EXPECT_EQ(committed.error().to_string(), c.error);
    EXPECT_EQ(db->storage().wal().record_count(), records);
    EXPECT_EQ(db->storage().mvcc().next_commit_ts(), next_ts);
    // The key was left free: a writer takes it and commits.
    auto w = db->begin_write();
    ASSERT_TRUE(db->put(*w, "k", c.name).is_ok());
    ASSERT_TRUE(db->commit(*w).is_ok());
  }
  // The read-only transaction is still active, and still reads its snapshot.
  EXPECT_EQ(*db->get(read_only, "k"), std::nullopt);
  db->end_read_only(read_only);
}

// A write the memtable refuses (another transaction holds the key) does not enter the
// write set: the refused transaction commits without touching the key, and the holder
// still commits its value.
TEST_F(DatabaseTest, ARefusedWriteDoesNotPoisonTheKeysHolder) {
  auto db = open();
  auto t1 = db->begin_write();
  auto t2 = db->begin_write();
  ASSERT_TRUE(db->put(*t1, "k", "one").is_ok());
  auto refused = db->put(*t2, "k", "two");
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().to_string(), "Internal error: Write-write conflict detected");
  // t2 commits while t1 still holds k, so an entry for k in its write set would have touched t1's
  // pending version. With none, the commit has nothing to apply.
  EXPECT_TRUE(db->commit(*t2).is_ok());
  ASSERT_TRUE(db->commit(*t1).is_ok());
  auto t3 = db->begin_write();
  EXPECT_EQ(*db->get(*t3, "k"), "one");
}

TEST_F(DatabaseTest, EncryptedStoreReplaysWithItsKey) {
  {
    auto db = open({}, StorageEncryption::with_key("test", key_of(7)));
    put_commit(*db, "secret", "value");
  }
  EXPECT_TRUE(std::ifstream(dir_.path() + "/keyring.json").good());
  // The key was written before the store closed, so its absence from the raw bytes shows that it
  // did not go to the log in plain text.
  EXPECT_EQ(slurp(dir_.path() + "/wal.log").find("secret"), std::string::npos);
  auto db = open({}, StorageEncryption::with_key("test", key_of(7)));
  EXPECT_EQ(get(*db, "secret"), "value");
}

TEST_F(DatabaseTest, MemtableModes) {
  struct Case {
    uint8_t mode;
    bool arena;
  };
  // Modes 0 and 3 give an arena memtable, 1 and 2 do not. A group_commit of 0 leaves no group
  // committer, hence the null pointer.
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(int(c.mode));
    DatabaseConfig config;
    config.memtable_mode = c.mode;
    config.group_commit = 0;
    auto db = open(config);
    EXPECT_EQ(db->storage().memtable().is_arena(), c.arena);
    EXPECT_EQ(db->storage().group_commit(), nullptr);
  }
}

// The log's fsync fails at the second commit: that commit and every later one fail, and
// after reopening the failed transaction is absent and every earlier one present.
void fsync_failure_case(bool group, const std::string& want_prefix, const std::string& dir) {
  SCOPED_TRACE(group ? "group" : "inline");
  {
    FaultInjectingFileSystem fs;
    DatabaseConfig config;
    config.group_commit = group ? 1 : 0;
    // With group commit off, mode 2 syncs at each commit, as the inline policy test counts, so
    // each commit meets the fault rule in turn.
    config.sync_mode = 2;
    auto db = Database::open_with_config_and_encryption(dir, config, StorageEncryption::disabled(), fs);
    ASSERT_TRUE(db.is_ok());
    // Added after the open, so syncs made while opening do not count. The first log fsync passes
    // for t1, the second fails for t2, and the fault is then used up: t3 can only fail because the
    // store remembers the failure.
    fs.add_fault({.op = Op::kFsync, .path_part = "wal.log", .pass_first = 1, .times = 1});
    auto t1 = (*db)->begin_write();
    ASSERT_TRUE((*db)->put(*t1, "a", "1").is_ok());
    ASSERT_TRUE((*db)->commit(*t1).is_ok());
    auto t2 = (*db)->begin_write();
    ASSERT_TRUE((*db)->put(*t2, "b", "2").is_ok());
    auto failed = (*db)->commit(*t2);
    ASSERT_TRUE(failed.is_err());
    EXPECT_EQ(failed.error().to_string().rfind(want_prefix, 0), 0u) << failed.error().to_string();
    // Its versions are gone and nobody sees it.
    EXPECT_EQ(get(**db, "b"), "(none)");
    auto t3 = (*db)->begin_write();
    // The refusal may come at begin or at commit; either is accepted, but a successful commit is
    // not.
    if (t3.is_ok()) {
      (void)(*db)->put(*t3, "c", "3");
      EXPECT_TRUE((*db)->commit(*t3).is_err());
    }
  }
  // Reopened on the real file system with default settings, so the result rests on what is in the
  // files alone.
  auto db = Database::open_with_config_and_encryption(dir, {}, StorageEncryption::disabled());
  ASSERT_TRUE(db.is_ok()) << db.error().to_string();
  EXPECT_EQ(get(**db, "a"), "1");
  EXPECT_EQ(get(**db, "b"), "(none)");
  EXPECT_EQ(get(**db, "c"), "(none)");
}

TEST_F(DatabaseTest, FailedFsyncFailsGroupCommitsAndIsNotReplayed) {
  // Group commit hands the same failure back wrapped as an internal error, while the inline path
  // returns it bare.
  fsync_failure_case(true, "Internal error: IO error: ", dir_.path());
}

TEST_F(DatabaseTest, FailedFsyncFailsInlineCommitsAndIsNotReplayed) {
  fsync_failure_case(false, "IO error: ", dir_.path());
}

// A log that cannot take writes (a full disk) or has lost its file (the data directory
// removed under the store) fails the commit that meets it, logs one ERROR line, and
// refuses every later begin, write and commit with that error; nothing unacknowledged
// comes back.
TEST_F(DatabaseTest, AFailedOrRemovedLogRefusesEveryLaterWriteAndSaysSoOnce) {
  for (bool group : {true, false}) {
    for (bool removed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (group ? "group" : "inline") << (removed ? " removed" : " full disk"));
      TempDir dir;
      const std::string wal = dir.file(kWalFile);
      FaultInjectingFileSystem fs;
      DatabaseConfig config;
      config.group_commit = group ? 1 : 0;
      config.sync_mode = 2;
      auto db = Database::open_with_config_and_encryption(dir.path(), config,
                                                          StorageEncryption::disabled(), fs);
      ASSERT_TRUE(db.is_ok());
      auto t1 = (*db)->begin_write();
      ASSERT_TRUE((*db)->put(*t1, "a", "1").is_ok());
      ASSERT_TRUE((*db)->commit(*t1).is_ok());
      // Capture starts after the good commit, so the lines it holds come from the failure alone.
      LogCapture log(kWalLogTarget);
      const std::string cause =
          removed ? fmt::format("IO error: {} was removed from the data directory; nothing written "
                                "to it can be found again",
                                wal)
                  : "IO error: No space left on device (os error 28)";
      if (removed) {
        // The store still has the file open, and an unlinked file goes on taking writes and syncs
        // without error. The loss therefore has to be detected in its own right, not through a
        // failing write.
        ASSERT_EQ(::unlink(wal.c_str()), 0);
      } else {
        fs.add_fault({.op = Op::kWrite, .error = ENOSPC, .path_part = "wal.log", .times = -1});
      }
      auto t2 = (*db)->begin_write();
      ASSERT_TRUE(t2.is_ok());
      ASSERT_TRUE((*db)->put(*t2, "b", "2").is_ok());
      auto failed = (*db)->commit(*t2);
      ASSERT_TRUE(failed.is_err());
      EXPECT_EQ(failed.error().to_string(), group ? "Internal error: " + cause : cause);
      EXPECT_EQ(get(**db, "b"), "(none)");
      auto t3 = (*db)->begin_write();
      ASSERT_TRUE(t3.is_err());
      // From now on the error is the bare cause in both modes, because begin returns the stored
      // failure without the group wrapper.
      EXPECT_EQ(t3.error().to_string(), cause);
      // Read-only transactions still begin on a failed log. This id plus 1000 serves for a
      // transaction registered directly with the MVCC layer, since begin_write would refuse, and
      // so the put gets as far as the check for a failed log.
      const uint64_t ro = (*db)->begin_read_only_fast().first;
      (*db)->storage().mvcc().begin(ro + 1000, TxnMode::kSerializable);
      auto refused = (*db)->put(ro + 1000, "c", "3");
      ASSERT_TRUE(refused.is_err());
      EXPECT_EQ(refused.error().to_string(), cause);
      (*db)->end_read_only(ro);
      // One line for a commit, a begin and a put that all failed: the failure is logged when it
      // happens, not at each refusal.
      EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                 "[error] Write-ahead log {} failed: {}; every later write is "
                                 "refused until the store is reopened",
                                 wal, cause)});
    }
  }
}

TEST_F(DatabaseTest, AbortAfterAFailedLogStillDiscards) {
  FaultInjectingFileSystem fs;
  DatabaseConfig config;
  config.group_commit = 0;
  config.sync_mode = 2;
  auto db = open(config, StorageEncryption::disabled(), fs);
  auto t = db->begin_write();
  ASSERT_TRUE(db->put(*t, "k", "v").is_ok());
  fs.add_fault({.op = Op::kFsync, .path_part = "wal.log", .times = -1});
  // Nothing is written in this transaction, yet its commit still syncs and so meets the fault.
  auto other = db->begin_write();
  ASSERT_TRUE(db->commit(*other).is_err());  // the log is failed from here on
  // With the fault gone, the errors that follow can come only from the failure the store has kept.
  fs.clear_faults();
  auto aborted = db->abort(*t);
  EXPECT_TRUE(aborted.is_err());
  EXPECT_FALSE(db->storage().mvcc().get(*t).has_value());
  // The key is free again: only the failed log still refuses the write.
  db->storage().mvcc().begin(999, TxnMode::kSerializable);
  auto again = db->storage().write_refs(999, "k", "x");
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), aborted.error());
  // Writing to the memtable directly goes round the check for a failed log. It would be a conflict
  // if the aborted version of k were still in place.
  EXPECT_TRUE(db->storage().memtable().write("k", std::string("x"), 999).is_ok());
}

TEST_F(DatabaseTest, InlineSyncPolicies) {
  struct Case {
    uint8_t mode;
    int commits;
    int want_syncs;
  };
  // The policy's clock advances 1 ms at every reading: commits arrive 1 ms apart (3 ms
  // after a sync, which reads it twice) and a sync takes 1 ms. Policy 1 from a fresh open
  // (1,000 commits per second, 5 ms syncs): the square-root rule gives batches of 3, so the
  // fourth commit syncs; the estimates then give batches of 2, so the seventh syncs again.
  for (const Case& c : {Case{0, 6, 0}, Case{1, 3, 0}, Case{1, 4, 1}, Case{1, 6, 1}, Case{1, 7, 2},
                        Case{2, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " commits " << c.commits);
    TempDir dir;
    FaultInjectingFileSystem fs;
    DatabaseConfig config;
    config.group_commit = 0;
    config.sync_mode = c.mode;
    auto db = Database::open_with_config_and_encryption(dir.path(), config,
                                                        StorageEncryption::disabled(), fs);
    ASSERT_TRUE(db.is_ok());
    // The counter is shared with the lambda, which the store keeps and calls after this statement.
    // The first reading is 1'000'001'000 µs.
    auto ticks = std::make_shared<uint64_t>(1'000'000'000);
    (*db)->storage().sync_state().clock_us = [ticks] { return *ticks += 1000; };
    auto syncs = [&] { return fs.calls(Op::kFsync) + fs.calls(Op::kFdatasync); };
    // Opening may sync on its own, so the policy's syncs are counted from here.
    const int before = syncs();
    for (int i = 0; i < c.commits; ++i) {
      auto t = (*db)->begin_write();
      ASSERT_TRUE((*db)->commit(*t).is_ok());
    }
    EXPECT_EQ(syncs() - before, c.want_syncs);
  }
}

TEST_F(DatabaseTest, SnapshotsAndOwnWrites) {
  auto db = open();
  put_commit(*db, "k", "v1");
  const uint64_t ro = db->begin_read_only_fast().first;
  put_commit(*db, "k", "v2");
  EXPECT_EQ(*db->get(ro, "k"), "v1");  // committed after it began
  db->end_read_only(ro);
  EXPECT_EQ(get(*db, "k"), "v2");
  auto t = db->begin_write();
  // Written out of order and read back in byte order: users/1 is a prefix of users/10 and sorts
  // before it, and users/2 comes last because 2 is above 1.
  ASSERT_TRUE(db->put(*t, "users/10", "a").is_ok());
  ASSERT_TRUE(db->put(*t, "users/2", "b").is_ok());
  ASSERT_TRUE(db->put(*t, "users/1", "c").is_ok());
  auto rows = db->scan_unchecked(*t, "users/");
  ASSERT_TRUE(rows.is_ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].key, "users/1");
  EXPECT_EQ((*rows)[1].key, "users/10");
  EXPECT_EQ((*rows)[2].key, "users/2");
}

// Rewrites drop the versions no snapshot can see any more, but never one an open
// snapshot still reads, in either memtable kind.
TEST_F(DatabaseTest, RewritesKeepWhatOpenSnapshotsSee) {
  for (const uint8_t mode : {uint8_t{1}, uint8_t{3}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    DatabaseConfig config;
    config.memtable_mode = mode;
    auto db = open(config);
    // Both rounds use the same directory, so the second replays the first one's log. A key per
    // mode keeps those old versions out of the way.
    const std::string k = "k" + std::to_string(mode);
    put_commit(*db, k, "v0");
    const uint64_t first = db->begin_read_only_fast().first;
    for (int i = 1; i <= 5; ++i) put_commit(*db, k, "v" + std::to_string(i));
    const uint64_t middle = db->begin_read_only_fast().first;
    for (int i = 6; i <= 10; ++i) put_commit(*db, k, "v" + std::to_string(i));
    EXPECT_EQ(*db->get(first, k), "v0");
    EXPECT_EQ(*db->get(middle, k), "v5");
    // With the oldest snapshot gone, v0 may be dropped, but v5 must outlive five more rewrites.
    db->end_read_only(first);
    for (int i = 11; i <= 15; ++i) put_commit(*db, k, "v" + std::to_string(i));
    EXPECT_EQ(*db->get(middle, k), "v5");
    db->end_read_only(middle);
    for (int i = 16; i <= 20; ++i) put_commit(*db, k, "v" + std::to_string(i));
    EXPECT_EQ(get(*db, k), "v20");
  }
}

TEST_F(DatabaseTest, VisitSeesWhatScanCopiesAndCountsTheSameBytes) {
  auto db = open();
  put_commit(*db, "users/1", "aa");
  put_commit(*db, "users/2", "bbb");
  // Shares the letters but not the slash, so the prefix users/ has to leave it out.
  put_commit(*db, "usersx", "c");
  auto t = db->begin_write();
  ASSERT_TRUE(db->del(*t, "users/1").is_ok());
  ASSERT_TRUE(db->put(*t, "users/3", "dddd").is_ok());

  const uint64_t before = db->stats().bytes_read.load();
  std::vector<KeyValue> visited;
  ASSERT_TRUE(db->visit_unchecked(*t, "users/", [&](std::string_view k, std::string_view v) {
                  visited.push_back({std::string(k), std::string(v)});
                }).is_ok());
  const uint64_t visit_bytes = db->stats().bytes_read.load() - before;
  EXPECT_EQ(visited, (std::vector<KeyValue>{{"users/2", "bbb"}, {"users/3", "dddd"}}));
  // Key plus value bytes of the two live rows: 7 + 3 for users/2 and 7 + 4 for users/3, 21 in all.
  // The deleted users/1 adds nothing, and the scan later brings the total to 42.
  EXPECT_EQ(visit_bytes, 7u + 3u + 7u + 4u);
  auto scanned = db->scan_unchecked(*t, "users/");
  ASSERT_TRUE(scanned.is_ok());
  EXPECT_EQ(*scanned, visited);
  EXPECT_EQ(db->stats().bytes_read.load() - before, 2 * visit_bytes);

  // An unknown transaction has to be refused before the first callback, even with a prefix that
  // matches every key.
  bool called = false;
  auto missing = db->visit_unchecked(12345, "", [&](std::string_view, std::string_view) { called = true; });
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().to_string(), "Internal error: Transaction not found");
  EXPECT_FALSE(called);
  ASSERT_TRUE(db->abort(*t).is_ok());
}

}  // namespace
}  // namespace brivak::storage
