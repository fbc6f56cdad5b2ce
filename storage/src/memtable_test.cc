#include "storage/src/memtable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

KeySet keys(std::initializer_list<std::string_view> ks) {
  KeySet s;
  for (auto k : ks) s.emplace(k);
  return s;
}

VersionChain chain_of(std::initializer_list<std::pair<uint64_t, const char*>> committed) {
  VersionChain c;
  uint64_t txn = 1;
  for (auto [ts, value] : committed) {
    c.uncommitted = Version{value ? std::optional<std::string>(value) : std::nullopt, txn, 0};
    EXPECT_EQ(BinarySearchChain::commit(c, txn, ts), ts);
    ++txn;
  }
  return c;
}

std::string seen(const VersionChain& c, uint64_t snapshot, uint64_t txn = 999) {
  const Version* v = BinarySearchChain::visible(c, txn, snapshot);
  if (v == nullptr) return "(none)";
  return v->value ? std::string(*v->value) : "(tombstone)";
}

TEST(VersionChain, SnapshotsSeeTheNewestVersionCommittedBelowThem) {
  const VersionChain c = chain_of({{7, "v7"}, {4, "v4"}, {2, "v2"}});
  struct Case {
    uint64_t snapshot;
    const char* want;
  };
  const Case cases[] = {{5, "v4"}, {4, "v2"}, {2, "(none)"}, {8, "v7"}, {7, "v4"}, {3, "v2"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.snapshot);
    EXPECT_EQ(seen(c, k.snapshot), k.want);
  }
}

TEST(VersionChain, TombstoneOverAValue) {
  const VersionChain c = chain_of({{2, "v2"}, {4, nullptr}});
  EXPECT_EQ(seen(c, 5), "(tombstone)");
  EXPECT_EQ(seen(c, 3), "v2");
}

TEST(VersionChain, EqualTimestampCountsAsNewer) {
  const VersionChain c = chain_of({{3, "first"}, {3, "second"}});
  EXPECT_EQ(seen(c, 4), "second");
}

// Every chain of up to three committed versions with timestamps 1-3 (equal ones
// included), with and without an uncommitted version, at every snapshot 0-4: visible()
// picks what a walk of the whole chain picks, whether it decides at the newest version or
// searches.
TEST(VersionChain, VisibleAgreesWithAWalkOfTheWholeChain) {
  constexpr uint64_t kOwner = 50, kReader = 60;
  std::vector<std::vector<uint64_t>> chains = {{}};
  for (size_t from = 0; from < chains.size(); ++from) {
    if (chains[from].size() == 3) continue;
    for (uint64_t ts = 1; ts <= 3; ++ts) {
      chains.push_back(chains[from]);
      chains.back().push_back(ts);
    }
  }
  ASSERT_EQ(chains.size(), 1u + 3 + 9 + 27);
  for (const std::vector<uint64_t>& stamps : chains) {
    for (const uint64_t uncommitted_by : {uint64_t{0}, kOwner, kReader}) {
      VersionChain c;
      for (size_t i = 0; i < stamps.size(); ++i) {
        c.uncommitted = Version{"v" + std::to_string(i), i + 1, 0};
        ASSERT_TRUE(BinarySearchChain::commit(c, i + 1, stamps[i]).has_value());
      }
      if (uncommitted_by != 0) c.uncommitted = Version{"mine", uncommitted_by, 0};
      for (uint64_t snapshot = 0; snapshot <= 4; ++snapshot) {
        SCOPED_TRACE(::testing::Message() << "stamps " << ::testing::PrintToString(stamps)
                                          << " uncommitted by "
                                          << uncommitted_by << " snapshot " << snapshot);
        const Version* want = nullptr;
        if (uncommitted_by == kReader) {
          want = &*c.uncommitted;
        } else {
          for (const Version& v : c.versions) {
            if (v.commit_ts < snapshot) want = &v;
          }
        }
        EXPECT_EQ(BinarySearchChain::visible(c, kReader, snapshot), want);
      }
    }
  }
}

// A version placed with assign_copy keeps its own copy of the bytes (the caller's may go at
// once), through rewrites that grow, shrink and delete, copies (which copy the bytes, not
// the address), moves, and a commit straight from the block (the committed version then
// owns its bytes).
TEST(VersionChain, AnUncommittedVersionKeepsItsOwnCopyOfTheBytes) {
  struct Step {
    const char* value;  // nullptr: a tombstone
  };
  const Step steps[] = {{"first"}, {"a much longer second value"}, {"3rd"}, {nullptr}, {""}, {"last"}};
  VersionChain c;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value == nullptr ? "tombstone" : step.value);
    {
      std::string borrowed = step.value == nullptr ? "" : step.value;
      c.uncommitted.assign_copy(7, step.value == nullptr
                                       ? StoredValue()
                                       : StoredValue::kept_elsewhere(borrowed));
      borrowed.assign(borrowed.size(), '#');  // the caller's bytes change; the version's do not
    }
    ASSERT_TRUE(c.uncommitted.has_value());
    EXPECT_EQ(c.uncommitted->txn_id, 7u);
    EXPECT_EQ(c.uncommitted->value.has_value(), step.value != nullptr);
    if (step.value == nullptr) continue;
    EXPECT_EQ(*c.uncommitted->value, step.value);
    const VersionChain copy = c;
    EXPECT_EQ(*copy.uncommitted->value, step.value);
    if (step.value[0] != '\0') EXPECT_NE((*copy.uncommitted->value).data(), (*c.uncommitted->value).data());
    VersionChain moved = copy;
    VersionChain target = std::move(moved);
    EXPECT_EQ(*target.uncommitted->value, step.value);
  }
  EXPECT_EQ(BinarySearchChain::commit(c, 7, 3), 3u);
  EXPECT_FALSE(c.uncommitted.has_value());
  ASSERT_EQ(c.versions.size(), 1u);
  EXPECT_EQ(*c.versions[0].value, "last");
  EXPECT_TRUE(c.versions[0].value.owned());
  // A version assigned whole (owned bytes) is held as it is.
  c.uncommitted = Version{"owned", 8, 0};
  EXPECT_TRUE(c.uncommitted->value.owned());
  EXPECT_FALSE(c.uncommitted.value_in_box());
  EXPECT_EQ(BinarySearchChain::commit(c, 8, 4), 4u);
  EXPECT_EQ(*c.versions.back().value, "owned");
}

TEST(VersionChain, CommitOnlyStampsTheTransactionsOwnUncommittedVersion) {
  VersionChain c;
  EXPECT_EQ(BinarySearchChain::commit(c, 1, 5), std::nullopt);
  c.uncommitted = Version{"x", 2, 0};
  EXPECT_EQ(BinarySearchChain::commit(c, 1, 5), std::nullopt);
  EXPECT_TRUE(c.uncommitted.has_value());
  EXPECT_EQ(BinarySearchChain::commit(c, 2, 5), 5u);
  EXPECT_FALSE(c.uncommitted.has_value());
  ASSERT_EQ(c.versions.size(), 1u);
  EXPECT_EQ(c.versions[0].commit_ts, 5u);
}

// Every chain of up to four committed versions stamped in increasing order below 10,
// given one more version at 10 with every oldest snapshot 1-10: the chain keeps exactly
// the versions some snapshot at or above the oldest sees, and each such snapshot sees
// the same value as on a chain that drops nothing (the list crosses between its inline
// and heap forms both ways).
TEST(VersionChain, CommitDropsOnlyVersionsNoSnapshotFromTheOldestOnSees) {
  constexpr uint64_t kNewTs = 10;
  const std::vector<std::vector<uint64_t>> stamp_sets = {
      {}, {3}, {3, 5}, {2, 3, 5}, {1, 4, 6, 9}, {5, 5}, {2, 9, 9}};
  for (const std::vector<uint64_t>& stamps : stamp_sets) {
    for (uint64_t oldest = 1; oldest <= kNewTs; ++oldest) {
      SCOPED_TRACE(::testing::Message() << "stamps " << ::testing::PrintToString(stamps)
                                        << " oldest " << oldest);
      VersionChain kept, pruned;
      for (size_t i = 0; i < stamps.size(); ++i) {
        for (VersionChain* c : {&kept, &pruned}) {
          c->uncommitted = Version{"v" + std::to_string(i), i + 1, 0};
          ASSERT_TRUE(BinarySearchChain::commit(*c, i + 1, stamps[i]).has_value());
        }
      }
      kept.uncommitted = Version{"new", 100, 0};
      pruned.uncommitted = Version{"new", 100, 0};
      ASSERT_TRUE(BinarySearchChain::commit(kept, 100, kNewTs).has_value());
      ASSERT_EQ(BinarySearchChain::commit(pruned, 100, kNewTs, oldest), kNewTs);
      // A version stays while its successor is stamped at or above the oldest snapshot.
      size_t want_size = 1;
      for (size_t i = 0; i < stamps.size(); ++i) {
        const uint64_t next = i + 1 < stamps.size() ? stamps[i + 1] : kNewTs;
        if (next >= oldest) ++want_size;
      }
      EXPECT_EQ(pruned.versions.size(), want_size);
      for (uint64_t snapshot = oldest; snapshot <= kNewTs + 1; ++snapshot) {
        EXPECT_EQ(seen(pruned, snapshot), seen(kept, snapshot)) << "snapshot " << snapshot;
      }
    }
  }
}

class MemTableKinds : public ::testing::TestWithParam<uint8_t> {
 protected:
  MemTableKind m_ = MemTableKind::from_mode(GetParam());
};

TEST_P(MemTableKinds, FirstWriterWinsUntilItCommits) {
  ASSERT_TRUE(m_.write("k", "a", 1).is_ok());
  auto conflict = m_.write("k", "b", 2);
  ASSERT_TRUE(conflict.is_err());
  EXPECT_EQ(conflict.error().to_string(), "Internal error: Write-write conflict detected");
  EXPECT_EQ(conflict.error().kind(), BrivakError::Kind::kInternal);
  m_.commit(1, 1, keys({"k"}));
  EXPECT_TRUE(m_.write("k", "b", 2).is_ok());
  m_.commit(2, 2, keys({"k"}));
  EXPECT_EQ(m_.read("k", 3, 3), "b");
  EXPECT_EQ(m_.read("k", 3, 2), "a");
}

// A transaction's refused write, its rewrites and its keys written out of byte order do
// not change what its commit stamps; a discarded transaction's keys stay unstamped by a
// later transaction's commit under the same id.
TEST_P(MemTableKinds, CommitStampsExactlyTheWriteSet) {
  ASSERT_TRUE(m_.write("k", "a", 1).is_ok());
  ASSERT_TRUE(m_.write("k", "b", 2).is_err());
  ASSERT_TRUE(m_.write("z", "z2", 2).is_ok());
  ASSERT_TRUE(m_.write("j", "j2", 2).is_ok());
  ASSERT_TRUE(m_.write("z", "z3", 2).is_ok());
  m_.commit(2, 5, keys({"j", "z"}));
  EXPECT_EQ(m_.read("z", 9, 9), "z3");
  EXPECT_EQ(m_.read("j", 9, 9), "j2");
  EXPECT_EQ(m_.read("k", 9, 9), std::nullopt);
  m_.commit(1, 6, keys({"k"}));
  EXPECT_EQ(m_.read("k", 9, 9), "a");

  ASSERT_TRUE(m_.write("d", "d7", 7).is_ok());
  m_.discard_keys(7, keys({"d"}));
  ASSERT_TRUE(m_.write("e", "e7", 7).is_ok());
  m_.commit(7, 8, keys({"e"}));
  EXPECT_EQ(m_.read("d", 9, 9), std::nullopt);
  EXPECT_EQ(m_.read("e", 9, 9), "e7");
}

TEST_P(MemTableKinds, SecondWriteReplacesTheFirst) {
  ASSERT_TRUE(m_.write("k", "a", 1).is_ok());
  ASSERT_TRUE(m_.write("k", "b", 1).is_ok());
  EXPECT_EQ(m_.read("k", 1, 1), "b");
  m_.commit(1, 1, keys({"k"}));
  EXPECT_EQ(m_.read("k", 9, 2), "b");
  EXPECT_EQ(m_.read("k", 9, 1), std::nullopt);
}

TEST_P(MemTableKinds, OwnDeleteHidesTheCommittedValueFromItselfOnly) {
  ASSERT_TRUE(m_.write("k", "v", 1).is_ok());
  m_.commit(1, 1, keys({"k"}));
  ASSERT_TRUE(m_.write("k", std::nullopt, 2).is_ok());
  EXPECT_EQ(m_.read("k", 2, 2), std::nullopt);
  EXPECT_EQ(m_.read("k", 3, 2), "v");
}

TEST_P(MemTableKinds, DiscardDropsOnlyTheUncommittedVersion) {
  ASSERT_TRUE(m_.write("k", "v", 1).is_ok());
  m_.commit(1, 1, keys({"k"}));
  ASSERT_TRUE(m_.write("k", "w", 2).is_ok());
  ASSERT_TRUE(m_.write("j", "w", 2).is_ok());
  m_.discard(2);
  EXPECT_EQ(m_.read("k", 2, 2), "v");
  EXPECT_EQ(m_.read("j", 2, 2), std::nullopt);
  EXPECT_TRUE(m_.write("k", "x", 3).is_ok());
  m_.discard_keys(3, keys({"k"}));
  EXPECT_TRUE(m_.write("k", "y", 4).is_ok());
}

TEST_P(MemTableKinds, ScanSeesTheSnapshotAndOwnWrites) {
  for (const char* k : {"users/2", "users/10", "users/1", "other"}) {
    ASSERT_TRUE(m_.write(k, std::string("v") + k, 1).is_ok());
  }
  m_.commit(1, 1, keys({"users/2", "users/10", "users/1", "other"}));
  ASSERT_TRUE(m_.write("users/3", "mine", 2).is_ok());
  auto got = m_.scan_prefix("users/", 2, 2);
  std::vector<std::string> ks;
  for (auto& kv : got) ks.push_back(kv.key);
  if (m_.has_index()) {
    EXPECT_EQ(ks, (std::vector<std::string>{"users/1", "users/10", "users/2", "users/3"}));
  } else {
    std::sort(ks.begin(), ks.end());
    EXPECT_EQ(ks.size(), 4u);
  }
  EXPECT_EQ(m_.scan_prefix("users/", 3, 1).size(), 0u);
  EXPECT_EQ(m_.scan_prefix("", 3, 2).size(), 4u);
}

TEST_P(MemTableKinds, VisitHandsOverExactlyWhatScanCopies) {
  // Committed at 1: three rows of "t", a key that only starts like the prefix, and keys
  // around it in byte order. At 2: t/2 deleted, t/3 rewritten. Transaction 9 holds an
  // uncommitted t/4 and an uncommitted delete of t/1.
  for (const char* k : {"t/1", "t/2", "t/3", "t", "t0", "s/1", "t/"}) {
    ASSERT_TRUE(m_.write(k, std::string("a") + k, 1).is_ok());
  }
  m_.commit(1, 1, keys({"t/1", "t/2", "t/3", "t", "t0", "s/1", "t/"}));
  ASSERT_TRUE(m_.write("t/2", std::nullopt, 2).is_ok());
  ASSERT_TRUE(m_.write("t/3", "b", 2).is_ok());
  m_.commit(2, 2, keys({"t/2", "t/3"}));
  ASSERT_TRUE(m_.write("t/4", "mine", 9).is_ok());
  ASSERT_TRUE(m_.write("t/1", std::nullopt, 9).is_ok());

  struct Case {
    const char* prefix;
    uint64_t txn, snapshot;
    std::vector<std::pair<std::string, std::string>> want;  // sorted by key
  };
  const Case cases[] = {
      {"t/", 5, 1, {}},
      {"t/", 5, 2, {{"t/", "at/"}, {"t/1", "at/1"}, {"t/2", "at/2"}, {"t/3", "at/3"}}},
      {"t/", 5, 3, {{"t/", "at/"}, {"t/1", "at/1"}, {"t/3", "b"}}},
      {"t/", 9, 3, {{"t/", "at/"}, {"t/3", "b"}, {"t/4", "mine"}}},
      {"t/3", 5, 3, {{"t/3", "b"}}},
      {"t/9", 5, 3, {}},
      {"t", 5, 3, {{"t", "at"}, {"t/", "at/"}, {"t/1", "at/1"}, {"t/3", "b"}, {"t0", "at0"}}},
      {"", 5, 3, {{"s/1", "as/1"}, {"t", "at"}, {"t/", "at/"}, {"t/1", "at/1"}, {"t/3", "b"}, {"t0", "at0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("prefix '") + c.prefix + "' txn " + std::to_string(c.txn) + " snapshot " +
                 std::to_string(c.snapshot));
    std::vector<std::pair<std::string, std::string>> visited;
    m_.visit_prefix(c.prefix, c.txn, c.snapshot, [&](std::string_view k, std::string_view v) {
      visited.emplace_back(std::string(k), std::string(v));
    });
    std::vector<std::pair<std::string, std::string>> scanned;
    for (KeyValue& kv : m_.scan_prefix(c.prefix, c.txn, c.snapshot)) scanned.emplace_back(kv.key, kv.value);
    EXPECT_EQ(visited, scanned);  // same entries, same order
    if (!m_.has_index()) std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MemTableKinds, ::testing::Values(0, 1, 2, 3));

TEST(MemTableKind, ModeRule) {
  struct Case {
    uint8_t mode;
    bool arena;
  };
  const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {255, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    MemTableKind m = MemTableKind::from_mode(c.mode);
    EXPECT_EQ(m.is_arena(), c.arena);
    EXPECT_EQ(m.has_index(), !c.arena);
  }
}

TEST(ArenaMvccMemTable, KeysOfTwentyFourAndTwentyFiveBytesAreFoundAgain) {
  ArenaMvccMemTable m;
  const std::string k24(24, 'a'), k25(25, 'a');
  ASSERT_TRUE(m.write(k24, "24", 1).is_ok());
  ASSERT_TRUE(m.write(k25, "25", 1).is_ok());
  m.commit(1, 1, keys({k24, k25}));
  EXPECT_EQ(m.handle_kind(k24), ArenaKeyHandle::Kind::kInline);
  EXPECT_EQ(m.handle_kind(k25), ArenaKeyHandle::Kind::kHeap);
  EXPECT_EQ(m.read(std::string(24, 'a'), 2, 2), "24");
  EXPECT_EQ(m.read(std::string(25, 'a'), 2, 2), "25");
  EXPECT_EQ(m.read(std::string(23, 'a'), 2, 2), std::nullopt);
}

// Keys of every size (empty, longer than a quarter of the largest block, enough of them to
// grow every shard and reach the shared huge blocks): each is found again at the chain
// address it was given, once, while the table grows; every chain is visited once.
TEST(ChainTable, KeysAreFoundAgainAtTheirChainsAcrossGrowth) {
  struct Case {
    const char* name;
    size_t keys;
    size_t long_every;  // every n-th key is 100,000 bytes long
  };
  // "large": slot arrays grow inside huge blocks, and the arrays they leave behind hold
  // nodes of later keys.
  const Case cases[] = {{"few", 10, 3}, {"many", 60'000, 997}, {"large", 300'000, 100'003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainTable table;
    auto key_of = [&](size_t i) {
      std::string k = i == 0 ? std::string() : "t/" + std::to_string(i);
      if (i % c.long_every == 1) k += std::string(100'000, static_cast<char>(i));
      return k;
    };
    std::vector<const VersionChain*> chains(c.keys);
    for (size_t i = 0; i < c.keys; ++i) {
      const std::string k = key_of(i);
      table.upsert_with(k, [&](std::string_view stored, VersionChain& chain, bool inserted) {
        EXPECT_TRUE(inserted);
        EXPECT_EQ(stored, k);
        chain.uncommitted = Version{StoredValue(std::to_string(i)), i + 1, 0};
        chains[i] = &chain;
      });
    }
    EXPECT_EQ(table.size(), c.keys);
    size_t mismatches = 0;
    for (size_t i = 0; i < c.keys; ++i) {
      const std::string k = key_of(i);
      table.upsert_with(k, [&](std::string_view stored, VersionChain& chain, bool inserted) {
        if (inserted || stored != k || &chain != chains[i]) ++mismatches;
      });
      table.with_read(k, [&](const VersionChain* chain) {
        if (chain != chains[i] || *chain->uncommitted->value != std::to_string(i)) ++mismatches;
      });
    }
    EXPECT_EQ(mismatches, 0u);
    table.with_write("absent", [](VersionChain* chain) { EXPECT_EQ(chain, nullptr); });
    std::vector<const VersionChain*> seen;
    table.for_each([&](std::string_view, const VersionChain& chain) { seen.push_back(&chain); });
    std::sort(seen.begin(), seen.end());
    std::vector<const VersionChain*> want = chains;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

TEST(ArenaKeyHandle, FnvOneA64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(ArenaKeyHandle("a").hash(), fnv1a64("a"));
}

// Kept bytes never move or change while more are kept: values filling blocks exactly,
// crossing into new ones, and values above a quarter block in blocks of their own.
TEST(ValueArena, KeptBytesStayWholeAcrossBlocks) {
  ValueArena arena;
  EXPECT_EQ(arena.keep("").size(), 0u);
  EXPECT_EQ(arena.block_bytes(), 0u);
  const size_t quarter = ValueArena::kBlockSize / 4;
  const size_t sizes[] = {1, 100, quarter, quarter + 1, 7, ValueArena::kBlockSize,
                          ValueArena::kBlockSize + 3, 64'000, 64'000, 64'000, 64'000, 5};
  std::vector<std::pair<std::string, std::string_view>> kept;
  char fill = 'a';
  for (int round = 0; round < 3; ++round) {
    for (const size_t n : sizes) {
      std::string value(n, fill);
      fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
      const std::string_view at = arena.keep(value);
      EXPECT_NE(static_cast<const void*>(at.data()), static_cast<const void*>(value.data()));
      kept.emplace_back(std::move(value), at);
    }
  }
  for (const auto& [want, at] : kept) EXPECT_EQ(at, want);
  // Each round: its own blocks for the three values above a quarter block, and the small
  // ones packed (100 + 1 + 262144/4 + 7 + 4 * 64000 + 5 bytes need two shared blocks).
  EXPECT_LE(arena.block_bytes(), 3 * (quarter + 1 + ValueArena::kBlockSize * 2 + 3) +
                                     6 * ValueArena::kBlockSize);
}

// Values kept through runs stay whole while runs refill, interleave with each other and
// with keep(), and hand back what they did not fill: two runs writing in turn, values
// that end a run exactly, values above a quarter run kept on their own.
TEST(ValueArena, RunsKeepWholeValuesAndGiveBackWhatTheyLeave) {
  ValueArena arena;
  std::vector<std::pair<std::string, std::string_view>> kept;
  char fill = 'a';
  auto next_value = [&](size_t n) {
    std::string v(n, fill);
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    return v;
  };
  {
    ValueArena::Run a(arena), b(arena);
    const size_t run = ValueArena::kRunBytes;
    const size_t sizes[] = {1, 50, run / 4, run / 4 + 1, run - 51, 7, run, 3, 0, 1000};
    for (int round = 0; round < 40; ++round) {
      for (const size_t n : sizes) {
        std::string v = next_value(n);
        ValueArena::Run& r = round % 3 == 0 ? b : a;
        const std::string_view at = round % 5 == 4 ? arena.keep(v) : r.keep(v);
        EXPECT_EQ(at.size(), n);
        kept.emplace_back(std::move(v), at);
      }
    }
  }
  for (const auto& [want, at] : kept) EXPECT_EQ(at, want);
  // A run ended right after its last value hands its tail back: the next value follows it.
  ValueArena fresh;
  std::string_view last;
  {
    ValueArena::Run r(fresh);
    last = r.keep("tail");
  }
  const std::string_view after = fresh.keep("next");
  EXPECT_EQ(after.data(), last.data() + last.size());
  EXPECT_EQ(fresh.block_bytes(), ValueArena::kBlockSize);
  EXPECT_EQ(last, "tail");
  EXPECT_EQ(after, "next");
}

// Every committed version of a key keeps its own value once committed values live in the
// arena: many versions of one key, long values, a tombstone between them, and aborted
// writes that never reach the arena.
TEST_P(MemTableKinds, EveryCommittedVersionKeepsItsValue) {
  auto value_at = [](uint64_t ts) {
    return std::string(ts % 7 == 0 ? 70'000 : 10 + ts % 13, static_cast<char>('a' + ts % 26));
  };
  for (uint64_t ts = 1; ts <= 400; ++ts) {
    if (ts % 50 == 0) {
      ASSERT_TRUE(m_.write("k", std::nullopt, ts).is_ok());
    } else {
      ASSERT_TRUE(m_.write("k", value_at(ts), ts).is_ok());
    }
    if (ts % 9 == 0) {
      m_.discard_keys(ts, keys({"k"}));
      continue;
    }
    m_.commit(ts, ts, keys({"k"}));
  }
  std::optional<std::string> last;
  for (uint64_t ts = 1; ts <= 400; ++ts) {
    SCOPED_TRACE(ts);
    if (ts % 9 != 0) last = ts % 50 == 0 ? std::nullopt : std::optional<std::string>(value_at(ts));
    EXPECT_EQ(m_.read("k", 9999, ts + 1), last);
  }
}

// A commit of many keys moves every value of its write set into the arena at once: empty,
// short and long values and a deletion all read back, a key of the set T never managed to
// write stays absent, and another transaction's uncommitted value is left alone.
TEST_P(MemTableKinds, CommitOfManyKeysKeepsEachValue) {
  ASSERT_TRUE(m_.write("gone", "old", 1).is_ok());
  m_.commit(1, 1, keys({"gone"}));
  ASSERT_TRUE(m_.write("other", "theirs", 3).is_ok());
  const std::string long_value(70'000, 'L');
  const std::pair<std::string, std::optional<std::string>> writes[] = {
      {"e", ""}, {"gone", std::nullopt}, {"long", long_value}, {"a", "short"}, {"b", "b2"}};
  for (const auto& [k, v] : writes) ASSERT_TRUE(m_.write(k, v, 2).is_ok());
  ASSERT_TRUE(m_.write("other", "mine", 2).is_err());
  m_.commit(2, 2, keys({"e", "gone", "long", "a", "b", "other", "never"}));
  for (const auto& [k, v] : writes) {
    SCOPED_TRACE(k);
    EXPECT_EQ(m_.read(k, 9, 3), v);
  }
  EXPECT_EQ(m_.read("gone", 9, 2), "old");
  EXPECT_EQ(m_.read("never", 9, 3), std::nullopt);
  EXPECT_EQ(m_.read("other", 9, 3), std::nullopt);
  EXPECT_EQ(m_.read("other", 3, 3), "theirs");
}

// A large write set is stamped in slices that end by key count or by value bytes: every
// key is stamped once, whichever ends a slice, and large values next to each other each
// start or end a slice.
TEST_P(MemTableKinds, CommitOfSlicesByCountAndBytesKeepsEachValue) {
  ASSERT_TRUE(m_.write("z-theirs", "t", 3).is_ok());
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> names;
  for (size_t i = 0; i < 700; ++i) {
    const size_t size = (i % 97 == 5 || i % 97 == 6) ? (300u << 10) : (i % 50 == 0 ? (200u << 10) : 12);
    char key[16];
    std::snprintf(key, sizeof(key), "k%05zu", (i * 7919) % 700);  // not in key order
    writes.emplace_back(key, std::string(size, static_cast<char>('a' + i % 26)));
    names.push_back(key);
  }
  for (const auto& [k, v] : writes) ASSERT_TRUE(m_.write(k, v, 2).is_ok());
  KeySet set;
  for (const std::string& k : names) set.emplace(k);
  m_.commit(2, 2, set);
  for (const auto& [k, v] : writes) {
    SCOPED_TRACE(k);
    EXPECT_EQ(m_.read(k, 9, 4), v);
  }
  EXPECT_EQ(m_.read("z-theirs", 9, 4), std::nullopt);
}

// Commits from several threads at once interleave their takes from the arena, so a run's
// unused tail often cannot go back: small commits must still leave the arena near the size
// of their values (one-key commits keep exact sizes; a run's first take is small).
TEST_P(MemTableKinds, ConcurrentSmallCommitsKeepTheArenaNearTheValuesSize) {
  constexpr int kThreads = 4, kCommits = 2'000;
  for (const int keys_per_commit : {1, 2}) {
    SCOPED_TRACE(keys_per_commit);
    MemTableKind m = MemTableKind::from_mode(GetParam());
    std::atomic<size_t> value_bytes{0};
    std::vector<std::thread> committers;
    for (int t = 0; t < kThreads; ++t) {
      committers.emplace_back([&, t] {
        for (int c = 0; c < kCommits; ++c) {
          const uint64_t txn = static_cast<uint64_t>(t) * kCommits + c + 1;
          KeySet written;
          for (int k = 0; k < keys_per_commit; ++k) {
            const std::string key = "t" + std::to_string(t) + "/" + std::to_string(c) + "/" +
                                    std::to_string(k);
            const std::string value(20 + (c * 7 + k) % 61, static_cast<char>('a' + t));
            ASSERT_TRUE(m.write(key, value, txn).is_ok());
            value_bytes += value.size();
            written.emplace(key);
          }
          m.commit(txn, txn, written);
        }
      });
    }
    for (std::thread& c : committers) c.join();
    EXPECT_EQ(m.key_count(), size_t{kThreads} * kCommits * keys_per_commit);
    EXPECT_EQ(m.read("t3/1999/0", 0, kThreads * kCommits + 1),
              std::string(20 + 1999 * 7 % 61, 'd'));
    EXPECT_LE(m.value_block_bytes(), 4 * value_bytes + 2 * ValueArena::kBlockSize);
  }
}

// Two runs taking from the arena in turn: the first cannot hand its tail back, and that
// dead tail is no more than its first take.
TEST(ValueArena, InterleavedRunsLeaveAtMostAFirstTakeUnused) {
  ValueArena arena;
  std::string_view first, second;
  {
    ValueArena::Run a(arena), b(arena);
    first = a.keep(std::string(100, 'a'));
    second = b.keep(std::string(100, 'b'));
  }
  EXPECT_EQ(first, std::string(100, 'a'));
  EXPECT_EQ(second, std::string(100, 'b'));
  EXPECT_GE(second.data(), first.data() + first.size());
  EXPECT_LE(second.data() - first.data(), static_cast<std::ptrdiff_t>(ValueArena::kFirstRunBytes));
  // The second run ended last, so its tail went back: the next value follows its own.
  EXPECT_EQ(arena.keep("next").data(), second.data() + second.size());
}

// Replay rewrites a key in place when the new value fits in the old one's bytes, and
// elsewhere when it does not; either way the last write is read, also after a tombstone.
TEST_P(MemTableKinds, ReplayRewritesOfOneKeyReadTheLastWrite) {
  const std::optional<std::string_view> writes[] = {
      "a long first value", "short", "", std::nullopt, "x", "a value longer than all before it",
      "mid-size value"};
  std::optional<std::string> want;
  for (const auto& w : writes) {
    m_.replay_put("k", w, 7, 3);
    want = w ? std::optional<std::string>(*w) : std::nullopt;
    EXPECT_EQ(m_.read("k", 9, 4), want);
  }
  m_.replay_put("j", "other", 7, 3);
  EXPECT_EQ(m_.read("k", 9, 4), "mid-size value");
  EXPECT_EQ(m_.read("j", 9, 4), "other");
}

// Replaying many rewrites of one key keeps the arena flat: values alternating between
// two sizes, and values growing by a byte per write, take no new arena bytes per write.
TEST_P(MemTableKinds, ReplayRewritesOfOneKeyDoNotGrowTheArena) {
  // Enough writes that a copy per write (or per second write) would fill new blocks.
  struct Case {
    const char* name;
    size_t writes;
    size_t (*size_at)(size_t write);
  };
  const Case cases[] = {
      {"alternating 11/10", 100'000, [](size_t w) -> size_t { return w % 2 == 0 ? 11 : 10; }},
      {"growing", 2'000, [](size_t w) -> size_t { return 5 + w; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTableKind m = MemTableKind::from_mode(GetParam());
    m.replay_put("other", "keeps a block open", 1, 1);
    const size_t before = m.value_block_bytes();
    std::string value;
    for (size_t w = 0; w < c.writes; ++w) {
      value.assign(c.size_at(w), static_cast<char>('a' + w % 26));
      m.replay_put("k", value, 7, 3);
    }
    EXPECT_EQ(m.read("k", 9, 4), value);
    EXPECT_EQ(m.read("other", 9, 4), "keeps a block open");
    EXPECT_EQ(m.value_block_bytes(), before);
  }
}

TEST(MvccMemTable, FailedWriteStillEntersTheIndex) {
  MvccMemTable m(true);
  ASSERT_TRUE(m.write("k", "a", 1).is_ok());
  ASSERT_TRUE(m.write("j", "b", 2).is_ok());
  ASSERT_TRUE(m.write("j", "c", 1).is_err());
  m.discard(2);
  EXPECT_EQ(m.index()->range_from(""), (std::vector<std::string>{"j", "k"}));
}

// A load past two growth steps of the map of chains (writes from four threads, then
// replayed keys) loses no key and no value: each reads back, and the ordered scan holds
// every key once, in order.
TEST(MvccMemTable, LoadsPastTheGrowthStepsKeepEveryKey) {
  MvccMemTable m(true);
  constexpr size_t kThreads = 4, kPerThread = MvccMemTable::kGrowFrom, kReplayed = 40'000;
  auto key_of = [](size_t i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "t/%09zu", i);
    return std::string(buf);
  };
  std::vector<std::thread> writers;
  for (size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const uint64_t txn = t + 1;
      KeySet written;
      for (size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        const std::string k = key_of(i);
        ASSERT_TRUE(m.write(k, "v" + k, txn).is_ok());
        written.emplace(k);
      }
      m.commit(txn, txn, written);
    });
  }
  for (std::thread& w : writers) w.join();
  const size_t total = kThreads * kPerThread + kReplayed;
  for (size_t i = kThreads * kPerThread; i < total; ++i) m.replay_put(key_of(i), "r", 100, 10);
  EXPECT_EQ(m.key_count(), total);
  for (size_t i = 0; i < total; i += 997) {
    EXPECT_EQ(m.read(key_of(i), 999, 11), i < kThreads * kPerThread ? "v" + key_of(i) : "r");
  }
  size_t seen = 0;
  bool in_order = true;
  m.visit_prefix("t/", 999, 11, [&](std::string_view k, std::string_view) {
    in_order = in_order && k == key_of(seen);
    ++seen;
  });
  EXPECT_EQ(seen, total);
  EXPECT_TRUE(in_order);
}

TEST(MvccMemTable, RewritesOfAKnownKeyLeaveTheIndexAlone) {
  MvccMemTable m(true);
  ASSERT_TRUE(m.write("k", "a", 1).is_ok());
  m.commit(1, 1, keys({"k"}));
  m.replay_put("k", "c", 3, 2);
  m.replay_put("j", "d", 3, 2);
  ASSERT_TRUE(m.write("k", "b", 4).is_ok());
  EXPECT_EQ(m.index()->pending_size(), 2u);
  EXPECT_EQ(m.scan_prefix("", 9, 3), (std::vector<KeyValue>{{"j", "d"}, {"k", "c"}}));
  EXPECT_EQ(m.scan_prefix("", 4, 3), (std::vector<KeyValue>{{"j", "d"}, {"k", "b"}}));
}

// Ordered scans read the chains through the index while a writer adds keys, grows chains
// and stamps commits: every scan sees whole commits, below its snapshot and none above,
// over more keys than one holding of the shard locks covers.
TEST(MvccMemTable, OrderedScansDuringCommitsSeeWholeCommits) {
  MvccMemTable m(true);
  constexpr uint64_t kCommits = 2500;
  std::atomic<uint64_t> stamped{0};
  std::thread writer([&] {
    for (uint64_t ts = 1; ts <= kCommits; ++ts) {
      const std::string a = "a/" + std::to_string(ts);
      const std::string b = "b/" + std::to_string(ts);
      ASSERT_TRUE(m.write(a, std::to_string(ts), ts).is_ok());
      ASSERT_TRUE(m.write(b, std::to_string(ts), ts).is_ok());
      ASSERT_TRUE(m.write("hot", std::to_string(ts), ts).is_ok());
      m.commit(ts, ts, keys({a, b, "hot"}));
      stamped.store(ts);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (last < kCommits) {
        last = stamped.load();
        const uint64_t snapshot = last + 1;
        size_t as = 0, bs = 0;
        std::string hot;
        m.visit_prefix("", kCommits + 10, snapshot, [&](std::string_view k, std::string_view v) {
          if (k.starts_with("a/")) ++as;
          if (k.starts_with("b/")) ++bs;
          if (k == "hot") hot = v;
        });
        if (as != last || bs != last || hot != (last == 0 ? "" : std::to_string(last))) ++failures;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m.scan_prefix("b/", kCommits + 10, kCommits + 1).size(), kCommits);
}

}  // namespace
}  // namespace brivak::storage
