// Serializability of the in-memory layer: the MVCC manager's validation, its watermark
// and the memtable, driven through InMemoryStore (the steps of Database's commit without
// the log).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/src/internal/in_memory_store.h"

namespace brivak::storage {
namespace {

// Checks that commits admit only histories some serial order could have produced. The
// single-threaded tests fix one interleaving of begin, get, put and commit and assert which
// transaction is turned away. The threaded ones let transactions race, collect what each saw, and
// judge the collected record only after the threads have joined. A transaction must begin before
// its rival commits to count as concurrent, so the order of begin and commit calls in each test is
// the test itself.
constexpr char kRefusal[] =
    "Validation error: transaction aborted: SSI validation failed (serialization conflict) "
    "or transaction not found";

// Runs as one transaction that has committed before the test begins its own, so the seeded values
// are in every later snapshot. A failed ASSERT leaves only this helper, not the calling test.
void seed(InMemoryStore& s, std::initializer_list<std::pair<const char*, const char*>> kvs) {
  const uint64_t t = s.begin();
  for (auto [k, v] : kvs) ASSERT_TRUE(s.put(t, k, v).is_ok());
  ASSERT_TRUE(s.commit(t).is_ok());
}

// Many callers discard the result: the get made inside t is what they need, since validation at
// commit depends on what t has read. A failed get and an absent key both give "(none)", but only
// the failure also fails the test.
std::string value(InMemoryStore& s, uint64_t t, std::string_view k) {
  auto v = s.get(t, k);
  EXPECT_TRUE(v.is_ok());
  return v.is_ok() && v->has_value() ? **v : "(none)";
}

// The refused commit itself ends t, so callers do not abort it afterwards.
void expect_refused(InMemoryStore& s, uint64_t t) {
  auto r = s.commit(t);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().to_string(), kRefusal);
  EXPECT_FALSE(s.mvcc().get(t).has_value());  // no longer active
}

// Each transaction reads both keys and writes a different one, so no put collides and only the
// reads can reveal the conflict. In a serial order the second one would have read a 0, yet both
// read 1.
TEST(Serializability, WriteSkewBothReadBoth) {
  InMemoryStore s;
  seed(s, {{"x", "1"}, {"y", "1"}});
  // Both begin before either commits; begun after t1's commit, t2 would read x as 0 and there
  // would be no conflict.
  const uint64_t t1 = s.begin(), t2 = s.begin();
  for (uint64_t t : {t1, t2}) {
    value(s, t, "x");
    value(s, t, "y");
  }
  ASSERT_TRUE(s.put(t1, "x", "0").is_ok());
  ASSERT_TRUE(s.put(t2, "y", "0").is_ok());
  ASSERT_TRUE(s.commit(t1).is_ok());
  expect_refused(s, t2);
  // The refused transaction's key is free again and its value never visible.
  const uint64_t r = s.begin();
  // Reading "1" shows the refused "0" was dropped, and the put that follows succeeds only if t2's
  // hold on y went with it.
  EXPECT_EQ(value(s, r, "y"), "1");
  EXPECT_TRUE(s.put(r, "y", "2").is_ok());
  EXPECT_TRUE(s.commit(r).is_ok());
}

// The smallest form of the cycle: t1 read the y that t2 replaces, so t1 precedes t2, and t2 read
// the x that t1 replaces, so t2 precedes t1.
TEST(Serializability, WriteSkewEachReadsOneAndWritesTheOther) {
  InMemoryStore s;
  seed(s, {{"x", "1"}, {"y", "1"}});
  const uint64_t t1 = s.begin(), t2 = s.begin();
  value(s, t1, "y");
  ASSERT_TRUE(s.put(t1, "x", "0").is_ok());
  value(s, t2, "x");
  ASSERT_TRUE(s.put(t2, "y", "0").is_ok());
  ASSERT_TRUE(s.commit(t1).is_ok());
  expect_refused(s, t2);
}

TEST(Serializability, LostUpdate) {
  InMemoryStore s;
  seed(s, {{"k", "1"}});
  const uint64_t t = s.begin();
  EXPECT_EQ(value(s, t, "k"), "1");
  const uint64_t c = s.begin();
  ASSERT_TRUE(s.put(c, "k", "c").is_ok());
  ASSERT_TRUE(s.commit(c).is_ok());
  // The put is accepted because c has committed and no longer holds k; the stale read of "1" is
  // caught only at commit.
  ASSERT_TRUE(s.put(t, "k", "t").is_ok());
  expect_refused(s, t);
  const uint64_t r = s.begin(TxnMode::kReadOnly);
  EXPECT_EQ(value(s, r, "k"), "c");
}

// Neither transaction reads, so the refusal comes from the writes alone: c committed k after t
// began. The key has no earlier version, which shows that a first insert is covered too.
TEST(Serializability, BlindWritesOfOneKeyFirstCommitterWins) {
  InMemoryStore s;
  const uint64_t t = s.begin();
  const uint64_t c = s.begin();
  ASSERT_TRUE(s.put(c, "k", "c").is_ok());
  ASSERT_TRUE(s.commit(c).is_ok());
  ASSERT_TRUE(s.put(t, "k", "t").is_ok());
  expect_refused(s, t);
}

// The cycle needs all three: c2 read a before c1's write, so c2 precedes c1; t saw a = 1, so c1
// precedes t; t saw b = 0, so t precedes c2. No pair conflicts in both directions. Here t also
// writes c, and it is the last to commit, so it is the one refused.
TEST(Serializability, ThreeTransactionsReadOnlyAnomaly) {
  InMemoryStore s;
  seed(s, {{"a", "0"}, {"b", "0"}, {"z", "0"}});
  const uint64_t c1 = s.begin();
  value(s, c1, "z");
  ASSERT_TRUE(s.put(c1, "a", "1").is_ok());
  // Must begin before c1 commits, or it would read a = 1 and the edge from c2 to c1 would vanish.
  const uint64_t c2 = s.begin();
  EXPECT_EQ(value(s, c2, "a"), "0");
  ASSERT_TRUE(s.commit(c1).is_ok());
  // Begins between the two commits, so that its snapshot holds c1's write but not c2's.
  const uint64_t t = s.begin();
  EXPECT_EQ(value(s, t, "a"), "1");
  EXPECT_EQ(value(s, t, "b"), "0");
  ASSERT_TRUE(s.put(c2, "b", "1").is_ok());
  ASSERT_TRUE(s.commit(c2).is_ok());
  ASSERT_TRUE(s.put(t, "c", "1").is_ok());
  expect_refused(s, t);
}

// The counterpart of the refusals: t read the old x, so t precedes c, but nothing leads back from
// c to t. The order t, c explains everything, and refusing t would be a needless abort.
TEST(Serializability, OneDependencyAloneCommits) {
  InMemoryStore s;
  seed(s, {{"x", "1"}, {"y", "1"}});
  const uint64_t t = s.begin();
  value(s, t, "x");
  // Reads a key that does not exist, so a lookup without a result is part of what t is validated
  // on.
  value(s, t, "q");
  const uint64_t c = s.begin();
  value(s, c, "y");
  ASSERT_TRUE(s.put(c, "x", "2").is_ok());
  ASSERT_TRUE(s.commit(c).is_ok());
  ASSERT_TRUE(s.put(t, "w", "1").is_ok());
  EXPECT_TRUE(s.commit(t).is_ok());
}

TEST(Serializability, FirstWriterWins) {
  InMemoryStore s;
  constexpr int kThreads = 8;
  std::vector<uint64_t> txns(kThreads);
  // All transactions begin before any thread starts, so none of them can follow another's commit.
  for (auto& t : txns) t = s.begin();
  std::atomic<int> ready{0};
  // Each thread writes its own element without a lock. That works for int, whereas vector<bool>
  // may pack neighbours into one word and would race.
  std::vector<int> won(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto r = s.put(txns[i], "k", std::to_string(i));
      won[i] = r.is_ok();
      if (r.is_err()) errors[i] = r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const int winner = static_cast<int>(std::find(won.begin(), won.end(), 1) - won.begin());
  for (int i = 0; i < kThreads; ++i) {
    if (i != winner) {
      EXPECT_EQ(errors[i], "Internal error: Write-write conflict detected");
    }
  }
  // Picks any other thread, wrapping at the end: with winner 7 it is (7 + 1) % 8 = 0.
  const int loser = (winner + 1) % kThreads;
  // The winner holds the key until it ends.
  EXPECT_TRUE(s.put(txns[loser], "k", "again").is_err());
  // Ending the winner frees the key. The loser's transaction outlived its two failed puts, so the
  // same id can then write.
  s.abort(txns[winner]);
  EXPECT_TRUE(s.put(txns[loser], "k", "again").is_ok());
}

// Transfers move money between accounts without changing the sum, so any consistent snapshot
// totals 8 x 1000 = 8000. A reader that mixes two states would see another total, or a different
// value on its second pass.
TEST(Serializability, StableSnapshots) {
  InMemoryStore s;
  constexpr int kAccounts = 8, kWriters = 4, kReaders = 4, kTransfers = 300;
  {
    const uint64_t t = s.begin();
    for (int a = 0; a < kAccounts; ++a) ASSERT_TRUE(s.put(t, "acct/" + std::to_string(a), "1000").is_ok());
    ASSERT_TRUE(s.commit(t).is_ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad_total{0}, disagree{0}, unseen{0}, committed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < kTransfers; ++i) {
        // The offset added to a runs from 1 to 7, so b never equals a: with a = 6 and a draw of 3,
        // b = (6 + 1 + 3) % 8 = 2. Equal accounts would let the second put overwrite the first and
        // break the sum.
        const int a = rng() % kAccounts, b = (a + 1 + rng() % (kAccounts - 1)) % kAccounts;
        const std::string ka = "acct/" + std::to_string(a), kb = "acct/" + std::to_string(b);
        const std::string marker = "mark/" + std::to_string(w);
        const uint64_t t = s.begin();
        auto va = s.get(t, ka), vb = s.get(t, kb);
        if (va.is_err() || vb.is_err() || !va->has_value() || !vb->has_value()) {
          s.abort(t);
          continue;
        }
        const int x = static_cast<int>(rng() % 50);
        // The puts stop at the first conflict, and the abort then discards those already made, so
        // no half transfer is left.
        if (s.put(t, ka, std::to_string(std::stoi(**va) - x)).is_err() ||
            s.put(t, kb, std::to_string(std::stoi(**vb) + x)).is_err() ||
            s.put(t, marker, std::to_string(i)).is_err()) {
          s.abort(t);
          continue;
        }
        const int pause_us = static_cast<int>(rng() % 300);
        // The callback sleeps up to 299 microseconds inside the commit call, giving the other
        // threads time to run against an unfinished commit.
        auto r = s.commit(t, [&](uint64_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        });
        if (r.is_err()) continue;
        committed++;
        // Begun after the commit returned: it must see it.
        const uint64_t check = s.begin(TxnMode::kReadOnly);
        // Only writer w touches this marker, and it is busy here, so any value other than i means
        // the commit just returned was not visible.
        auto seen = s.get(check, marker);
        if (!seen.is_ok() || !seen->has_value() || **seen != std::to_string(i)) unseen++;
        s.end(check);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const uint64_t t = s.begin(TxnMode::kReadOnly);
        int total = 0;
        std::vector<std::string> first;
        for (int a = 0; a < kAccounts; ++a) {
          auto v = s.get(t, "acct/" + std::to_string(a));
          // A failed read leaves "?" here and adds 0 to the total, so it shows up in both
          // counters.
          first.push_back(v.is_ok() && v->has_value() ? **v : "?");
          total += v.is_ok() && v->has_value() ? std::stoi(**v) : 0;
        }
        for (int a = 0; a < kAccounts; ++a) {
          auto v = s.get(t, "acct/" + std::to_string(a));
          if (!(v.is_ok() && v->has_value() && **v == first[a])) disagree++;
        }
        if (total != kAccounts * 1000) bad_total++;
        s.end(t);
      }
    });
  }
  // Writers fill the first kWriters slots and must be joined before stop is set, because the
  // readers loop until then.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  // Of 4 x 300 = 1200 attempts more than 75 must commit, so the zero counts below cannot come from
  // a run in which nearly everything aborted.
  EXPECT_GT(committed.load(), kTransfers / 4);
  EXPECT_EQ(bad_total.load(), 0);
  EXPECT_EQ(disagree.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
}

// Every scan must return exactly the keys committed below its snapshot. The comparison waits until
// all threads are done, because a writer records its timestamp only after commit returns and a
// scan may already have seen the key by then.
TEST(Serializability, CompleteScans) {
  InMemoryStore s;
  constexpr int kWriters = 4, kScanners = 2, kKeysPerWriter = 1500;
  std::mutex mu;
  std::map<int, uint64_t> commit_ts_of;  // key id -> commit timestamp
  struct Scan {
    uint64_t snapshot;
    std::vector<int> ids;
  };
  std::vector<Scan> scans;
  std::atomic<bool> stop{false};
  // Unique because i stays below 1500: writer 2's key 7 is 200007, stored as "s/2/00007".
  auto id_of = [](int w, int i) { return w * 100'000 + i; };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kKeysPerWriter; ++i) {
        const uint64_t t = s.begin();
        char key[32];
        std::snprintf(key, sizeof key, "s/%d/%05d", w, i);
        ASSERT_TRUE(s.put(t, key, "v").is_ok());
        auto r = s.commit(t);
        ASSERT_TRUE(r.is_ok());
        std::lock_guard<std::mutex> l(mu);
        commit_ts_of[id_of(w, i)] = *r;
      }
    });
  }
  for (int k = 0; k < kScanners; ++k) {
    threads.emplace_back([&] {
      while (!stop) {
        const uint64_t t = s.begin(TxnMode::kReadOnly);
        // The snapshot is asked for while t is still active, before s.end(t).
        Scan sc{*s.mvcc().snapshot_of(t), {}};
        auto got = s.scan(t, "s/");
        ASSERT_TRUE(got.is_ok());
        for (const KeyValue& kv : *got) {
          int w = 0, i = 0;
          std::sscanf(kv.key.c_str(), "s/%d/%d", &w, &i);
          sc.ids.push_back(id_of(w, i));
        }
        s.end(t);
        std::lock_guard<std::mutex> l(mu);
        scans.push_back(std::move(sc));
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  ASSERT_GT(scans.size(), 2u);
  for (const Scan& sc : scans) {
    std::set<int> want;
    for (auto [id, ts] : commit_ts_of) {
      // The comparison is strict: a commit whose timestamp equals the snapshot is not expected in
      // the scan.
      if (ts < sc.snapshot) want.insert(id);
    }
    std::set<int> got(sc.ids.begin(), sc.ids.end());
    // The set would hide a key returned twice, so the sizes are compared first.
    ASSERT_EQ(got.size(), sc.ids.size());
    ASSERT_EQ(got, want) << "snapshot " << sc.snapshot;
  }
}

// Committed transactions linked by the versions they read and wrote form a graph without
// a cycle.
TEST(Serializability, RandomizedRunHasNoDependencyCycle) {
  InMemoryStore s;
  // Eight threads on eight keys make overlapping reads and writes frequent, which the graph needs
  // to be a real test.
  constexpr int kThreads = 8, kKeys = 8, kTxnsPerThread = 600;
  const auto key = [](int k) { return "k" + std::to_string(k); };
  {
    const uint64_t t = s.begin();
    for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(s.put(t, key(k), "0").is_ok());
    ASSERT_TRUE(s.commit(t).is_ok());
  }
  struct Done {
    std::string tag;
    uint64_t commit_ts;
    std::vector<std::pair<int, std::string>> reads;  // key, writer tag seen
    int wrote = -1;
  };
  std::mutex mu;
  std::vector<Done> done;
  // Node 0 stands for the seed. Its tag equals the "0" stored in every key, so a read of an
  // initial value resolves to it, and wrote stays -1 because one field cannot name all keys.
  done.push_back({"0", 0, {}, -1});  // the seed wrote every key
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(1234 + th);
      for (int i = 0; i < kTxnsPerThread; ++i) {
        Done d;
        // The tag is also the value written, so a value read later names its writer. "3.17" occurs
        // once, and the dot keeps it apart from the seed's "0".
        d.tag = std::to_string(th) + "." + std::to_string(i);
        const uint64_t t = s.begin();
        bool ok = true;
        for (int r = 0; r < 2 && ok; ++r) {
          const int k = static_cast<int>(rng() % kKeys);
          auto v = s.get(t, key(k));
          ok = v.is_ok() && v->has_value();
          if (ok) d.reads.push_back({k, **v});
        }
        // About a quarter of the transactions only read, so the graph also has nodes without a
        // write.
        if (ok && rng() % 4 != 0) {
          d.wrote = static_cast<int>(rng() % kKeys);
          ok = s.put(t, key(d.wrote), d.tag).is_ok();
        }
        if (!ok) {
          s.abort(t);
          continue;
        }
        auto c = s.commit(t);
        if (c.is_err()) continue;
        d.commit_ts = *c;
        std::lock_guard<std::mutex> l(mu);
        done.push_back(std::move(d));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_GT(done.size(), 500u);

  std::map<std::string, size_t> node;
  for (size_t i = 0; i < done.size(); ++i) node[done[i].tag] = i;
  // Versions of each key in commit order (the seed first).
  std::vector<std::vector<size_t>> versions(kKeys);
  std::vector<size_t> order(done.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return done[a].commit_ts < done[b].commit_ts; });
  for (int k = 0; k < kKeys; ++k) versions[k].push_back(0);
  for (size_t i : order) {
    if (i != 0 && done[i].wrote >= 0) versions[done[i].wrote].push_back(i);
  }
  std::vector<std::set<size_t>> edges(done.size());
  for (int k = 0; k < kKeys; ++k) {
    // Linking neighbouring versions is enough, since the order of distant ones follows along the
    // chain.
    for (size_t j = 1; j < versions[k].size(); ++j) edges[versions[k][j - 1]].insert(versions[k][j]);
  }
  for (size_t i = 1; i < done.size(); ++i) {
    for (auto& [k, tag] : done[i].reads) {
      if (tag == done[i].tag) continue;  // its own write
      ASSERT_TRUE(node.count(tag)) << "read a version of an uncommitted writer " << tag;
      const size_t w = node[tag];
      edges[w].insert(i);  // write -> read
      auto& vs = versions[k];
      auto pos = std::find(vs.begin(), vs.end(), w);
      ASSERT_NE(pos, vs.end());
      // With versions {0, 5, 9} and transaction 7 having read 5's value, the edges are 5 to 7 and
      // 7 to 9. When the next writer is the reader itself the edge is skipped, as a self-loop
      // would count as a cycle.
      if (pos + 1 != vs.end() && *(pos + 1) != i) edges[i].insert(*(pos + 1));  // read -> next write
    }
  }
  // Kahn's algorithm: every node removed means no cycle.
  std::vector<int> indegree(done.size(), 0);
  // The edges are sets, so a pair linked for several reasons counts once here and is taken off
  // once below.
  for (auto& e : edges)
    for (size_t to : e) indegree[to]++;
  std::vector<size_t> ready;
  for (size_t i = 0; i < done.size(); ++i)
    if (indegree[i] == 0) ready.push_back(i);
  size_t removed = 0;
  while (!ready.empty()) {
    const size_t n = ready.back();
    ready.pop_back();
    ++removed;
    for (size_t to : edges[n])
      if (--indegree[to] == 0) ready.push_back(to);
  }
  // Nodes on a cycle, or reachable only through one, never drop to indegree zero and are missing
  // from the count.
  EXPECT_EQ(removed, done.size()) << "the committed transactions form a dependency cycle";
}

}  // namespace
}  // namespace brivak::storage
