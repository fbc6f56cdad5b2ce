#include "storage/src/deferred_sorted_index.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

using Keys = std::vector<std::string>;

TEST(DeferredSortedIndex, RangeFromSortsAndDropsDuplicates) {
  DeferredSortedIndex idx;
  for (const char* k : {"b", "a", "b"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "b"}));
}

TEST(DeferredSortedIndex, RangeFromStartKeys) {
  DeferredSortedIndex idx;
  for (const char* k : {"b", "ab", "a", "d"}) idx.insert(k);
  struct Case {
    const char* start;
    Keys want;
  };
  const Case cases[] = {
      {"", {"a", "ab", "b", "d"}}, {"a", {"a", "ab", "b", "d"}}, {"aa", {"ab", "b", "d"}},
      {"c", {"d"}},                {"e", {}},                    {"b", {"b", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(idx.range_from(c.start), c.want);
  }
}

TEST(DeferredSortedIndex, UnsignedByteOrder) {
  DeferredSortedIndex idx;
  idx.insert(std::string("\x80", 1));
  idx.insert(std::string("\x7f", 1));
  idx.insert(std::string("\x00", 1));
  idx.insert("");
  EXPECT_EQ(idx.range_from(""),
            (Keys{"", std::string("\x00", 1), std::string("\x7f", 1), std::string("\x80", 1)}));
}

TEST(DeferredSortedIndex, TheTenThousandthPendingKeySetsTheFlag) {
  DeferredSortedIndex idx;
  for (int i = 0; i < 9'999; ++i) idx.insert("k" + std::to_string(i));
  EXPECT_FALSE(idx.needs_compaction());
  idx.insert("k9999");
  EXPECT_TRUE(idx.needs_compaction());
  EXPECT_EQ(idx.pending_size(), 10'000u);  // insert alone never compacts
  EXPECT_EQ(idx.sorted_size(), 0u);
  EXPECT_EQ(idx.range_from("k9999").size(), 1u);
  EXPECT_FALSE(idx.needs_compaction());
  EXPECT_EQ(idx.pending_size(), 0u);
  EXPECT_EQ(idx.sorted_size(), 10'000u);
}

TEST(DeferredSortedIndex, LaterInsertsMergeInOrder) {
  DeferredSortedIndex idx;
  for (const char* k : {"c", "a"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "c"}));
  for (const char* k : {"b", "c", "d", "a"}) idx.insert(k);
  EXPECT_EQ(idx.range_from(""), (Keys{"a", "b", "c", "d"}));
  EXPECT_EQ(idx.range_prefix("b"), (Keys{"b"}));
  EXPECT_EQ(idx.range_prefix(""), (Keys{"a", "b", "c", "d"}));
}

// Keys that share their first 16 bytes, end inside them, hold zero bytes or bytes above
// 0x7f, inserted in batches both small and large beside the list already sorted (and
// again, as duplicates): every read equals a plain sort of the distinct keys.
TEST(DeferredSortedIndex, LongSharedPrefixesZeroAndHighBytesSortAsBytes) {
  const std::string alphabet("\x00\x01a\x7f\x80\xff", 6);
  std::mt19937 rng(7);
  auto random_key = [&] {
    static const std::string stems[] = {"", "t/", std::string(15, 'p'), std::string(16, 'p'),
                                        std::string(17, 'p'), std::string("t/\x00\x00", 4)};
    std::string k = stems[rng() % std::size(stems)];
    for (size_t n = rng() % 20; n > 0; --n) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  DeferredSortedIndex idx;
  std::set<std::string> want;
  for (const size_t batch : {size_t{3000}, size_t{20}, size_t{2500}, size_t{1}, size_t{4000}}) {
    SCOPED_TRACE(batch);
    for (size_t i = 0; i < batch; ++i) {
      std::string k = random_key();
      want.insert(k);
      idx.insert(k);
      idx.insert(std::move(k));
    }
    EXPECT_EQ(idx.range_from(""), Keys(want.begin(), want.end()));
  }
  const std::string prefix(16, 'p');
  Keys with_prefix;
  for (const std::string& k : want) {
    if (k.starts_with(prefix)) with_prefix.push_back(k);
  }
  EXPECT_EQ(idx.range_prefix(prefix), with_prefix);
}

// Keys inserted as ascending stretches (row keys "t/<id>" in id order, a stretch per
// number of digits; stretches of repeated keys; more stretches than are merged, so the
// fold sorts instead; lists large enough for huge pages): every read equals a plain sort
// of the distinct keys.
TEST(DeferredSortedIndex, AscendingStretchesFoldInByteOrder) {
  struct Case {
    const char* name;
    std::function<void(DeferredSortedIndex&, std::set<std::string>&)> fill;
  };
  auto add = [](DeferredSortedIndex& idx, std::set<std::string>& want, std::string k) {
    want.insert(k);
    idx.insert(std::move(k));
  };
  const Case cases[] = {
      {"ids in order",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         for (int id = 1; id <= 12'000; ++id) add(idx, want, "t/" + std::to_string(id));
       }},
      {"one stretch",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         for (int id = 100; id < 999; id += 3) add(idx, want, "t/" + std::to_string(id));
       }},
      {"stretches repeating keys",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         for (int pass = 0; pass < 5; ++pass) {
           for (int id = pass; id < 3000; id += 1 + pass) add(idx, want, "t/" + std::to_string(id));
         }
       }},
      // Lists above a megabyte take huge pages: the pending list grows into them, and the
      // fold's merge, sort and runs are built in them.
      {"ids past a megabyte of entries",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         for (int id = 1; id <= 60'000; ++id) add(idx, want, "t/" + std::to_string(id));
       }},
      {"scrambled ids past a megabyte of entries",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         for (int i = 0; i < 60'000; ++i) add(idx, want, "t/" + std::to_string(i * 7919 % 60'000));
       }},
      {"more stretches than merged",
       [&](DeferredSortedIndex& idx, std::set<std::string>& want) {
         const size_t stretches = DeferredSortedIndex::kMaxMergedRuns + 5;
         for (size_t s = 0; s < stretches; ++s) {
           for (size_t i = 0; i < 40; ++i) add(idx, want, "k" + std::to_string(i * stretches + s));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferredSortedIndex idx;
    std::set<std::string> want;
    c.fill(idx, want);
    EXPECT_EQ(idx.range_from(""), Keys(want.begin(), want.end()));
    // A second batch beside the sorted run, in stretches again.
    c.fill(idx, want);
    add(idx, want, "t/");
    EXPECT_EQ(idx.range_prefix("t/"), Keys(want.lower_bound("t/"), want.lower_bound("t0")));
    EXPECT_EQ(idx.range_from(""), Keys(want.begin(), want.end()));
  }
}

TEST(DeferredSortedIndex, MergeSortedRunsKeepsEachKeyOnce) {
  using Entry = DeferredSortedIndex::Entry;
  DeferredSortedIndex::EntryList entries;
  for (const char* k : {"a", "c", "e", "b", "c", "d", "\x80", "a", "f"}) {
    entries.push_back(Entry{k, nullptr});
  }
  const uint32_t starts[] = {0, 3, 7};
  DeferredSortedIndex::merge_sorted_runs(entries, starts);
  Keys got;
  for (const Entry& e : entries) got.emplace_back(e.key);
  EXPECT_EQ(got, (Keys{"a", "b", "c", "d", "e", "f", "\x80"}));
}

// Every key whose insert finished before a range read began is in that read.
TEST(DeferredSortedIndex, ConcurrentReadsMissNoFinishedInsert) {
  DeferredSortedIndex idx;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20'000; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "k%08d", i);
      idx.insert(buf);
      done.store(i + 1);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const int before = done.load();
        const size_t n = idx.range_from("").size();
        if (n < static_cast<size_t>(before)) failures++;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(idx.range_from("").size(), 20'000u);
}

// A read folds the pending keys only when one falls inside its range; the rest stay
// pending, and a key just outside the range (before it, or just past the prefix) is
// neither returned nor folded.
TEST(DeferredSortedIndex, ReadsFoldOnlyWhenAPendingKeyFallsInTheirRange) {
  struct Case {
    const char* name;
    Keys pending;
    std::string prefix;  // a prefix read, or with `from` a range_from read
    bool from;
    Keys want;
    size_t still_pending;
  };
  const Case cases[] = {
      {"other table", {"b/1"}, "a/", false, {"a/1"}, 1},
      {"same table", {"a/2"}, "a/", false, {"a/1", "a/2"}, 0},
      {"the prefix itself", {"a/"}, "a/", false, {"a/", "a/1"}, 0},
      {"just past the prefix", {"a0"}, "a/", false, {"a/1"}, 1},
      {"just before the prefix", {"a"}, "a/", false, {"a/1"}, 1},
      {"high byte inside", {std::string("a/\xff", 3)}, "a/", false, {"a/1", std::string("a/\xff", 3)}, 0},
      {"around the range, none in it", {"a", "b/1"}, "a/", false, {"a/1"}, 2},
      {"one of several", {"b/1", "a/0", "c/2"}, "a/", false, {"a/0", "a/1"}, 0},
      {"empty prefix", {"b/1"}, "", false, {"a/1", "b/1", "c/1"}, 0},
      {"range from, after", {"z"}, "b", true, {"c/1", "z"}, 0},
      {"range from, before", {"a/0"}, "b", true, {"c/1"}, 1},
      {"ascending, ending inside", {"a/2", "a/3", "c/5"}, "c/", false, {"c/1", "c/5"}, 0},
      {"ascending again below the largest", {"c/5", "a/2", "a/3"}, "c/", false, {"c/1", "c/5"}, 0},
      {"ascending again below the largest, range from", {"c/5", "a/2", "a/3"}, "c/2", true, {"c/5"}, 0},
      {"ascending again above the smallest", {"a/0", "d", "b/1", "b/2"}, "a/", false, {"a/0", "a/1"}, 0},
      {"ascending again, all outside", {"b/2", "a", "b/1", "b/3"}, "c/", false, {"c/1"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferredSortedIndex idx;
    for (const char* k : {"a/1", "c/1"}) idx.insert(k);
    idx.compact();
    for (const std::string& k : c.pending) idx.insert(k);
    EXPECT_EQ(c.from ? idx.range_from(c.prefix) : idx.range_prefix(c.prefix), c.want);
    EXPECT_EQ(idx.pending_size(), c.still_pending);
  }
}

// Random interleavings of inserts (copied and stable, one by one and in batches, with
// duplicates) on several overlapping prefixes and of prefix and range reads, against a
// std::map: every read returns the model's keys in order, each with its own chain,
// whichever keys of other prefixes are pending and however the keys sit between the two
// sorted runs.
TEST(DeferredSortedIndex, MatchesAnOrderedMapUnderRandomInsertsAndReads) {
  const std::string stems[] = {"a",  "a/", "ab/", "b/", std::string("b/\xff", 3), "c/",
                               std::string("a/\x00", 3)};
  const std::string alphabet("\x00" "019az\x7f\x80\xff", 9);
  const std::string read_at[] = {"",   "a",  "a/",  "a0", "ab/", "b",   "b/",
                                 "b0", "c/", "c/z", "d",  std::string("b/\xff", 3)};
  std::mt19937 rng(11);
  DeferredSortedIndex idx;
  std::map<std::string, const VersionChain*> model;
  std::deque<std::string> stable;  // the bytes of keys inserted without a copy
  std::vector<std::string> known;
  bool saw_two_runs = false;
  auto new_key = [&] {
    std::string k = stems[rng() % std::size(stems)];
    for (size_t n = 1 + rng() % 6; n > 0; --n) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  // The entry to insert for `k`: its stable bytes and chain, or a copy without a chain.
  std::map<std::string, DeferredSortedIndex::Entry> entry_of;
  auto entry_for = [&](const std::string& k) {
    auto it = entry_of.find(k);
    if (it != entry_of.end()) return it->second;
    DeferredSortedIndex::Entry e;
    if (rng() % 3 != 0) {
      stable.push_back(k);
      e = {stable.back(), reinterpret_cast<const VersionChain*>(&stable.back())};
    } else {
      e = {{}, nullptr};  // inserted by copy
    }
    entry_of.emplace(k, e);
    known.push_back(k);
    return e;
  };
  auto insert_one = [&](const std::string& k, DeferredSortedIndex::EntryList* batch) {
    const DeferredSortedIndex::Entry e = entry_for(k);
    model[k] = e.chain;
    if (e.chain == nullptr) {
      idx.insert(k);
    } else if (batch != nullptr) {
      batch->push_back(e);
    } else {
      idx.insert_stable(e.key, e.chain);
    }
  };
  for (int step = 0; step < 8'000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 4) {
      insert_one(!known.empty() && rng() % 4 == 0 ? known[rng() % known.size()] : new_key(), nullptr);
    } else if (op < 6) {
      DeferredSortedIndex::EntryList batch;
      for (size_t n = 1 + rng() % 8; n > 0; --n) insert_one(new_key(), &batch);
      idx.insert_stable(batch);
    } else {
      const std::string& at = read_at[rng() % std::size(read_at)];
      SCOPED_TRACE(testing::Message() << "step " << step << " read at '" << at << "'");
      std::vector<std::pair<std::string, const VersionChain*>> want;
      for (auto it = model.lower_bound(at); it != model.end(); ++it) {
        if (op == 9 || it->first.starts_with(at)) want.emplace_back(*it);
      }
      if (op == 9) {
        Keys want_keys;
        for (const auto& [k, chain] : want) want_keys.push_back(k);
        ASSERT_EQ(idx.range_from(at), want_keys);
      } else {
        std::vector<std::pair<std::string, const VersionChain*>> got;
        idx.with_prefix(at, [&](std::span<const DeferredSortedIndex::Entry> entries) {
          for (const DeferredSortedIndex::Entry& e : entries) got.emplace_back(e.key, e.chain);
        });
        ASSERT_EQ(got, want);
      }
      saw_two_runs = saw_two_runs || (idx.delta_size() > 0 && idx.sorted_size() > idx.delta_size());
    }
  }
  EXPECT_TRUE(saw_two_runs);  // the reads met keys in both sorted runs
  Keys all;
  for (const auto& [k, chain] : model) all.push_back(k);
  EXPECT_EQ(idx.range_from(""), all);
}

// Writers insert into several prefixes while readers read one prefix at a time: every
// key inserted before a read began is in it, whatever else is pending or being folded.
// Many short trials on fresh indexes: folds are most frequent while an index is small.
TEST(DeferredSortedIndex, ConcurrentPrefixReadsMissNoFinishedInsert) {
  constexpr int kTrials = 12, kWriters = 3, kPrefixes = 4, kKeysPerWriter = 3'000;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    DeferredSortedIndex idx;
    std::atomic<int> done[kWriters] = {};
    std::atomic<int> writers_left{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kKeysPerWriter; ++i) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "p%d/w%d/%08d", i % kPrefixes, w, i);
          idx.insert(buf);
          done[w].store(i + 1);
        }
        writers_left--;
      });
    }
    std::atomic<int> failures{0};
    std::mutex first_failure_mu;
    std::string first_failure;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        for (int round = 0; writers_left.load() > 0; ++round) {
          const int p = (round + r) % kPrefixes;
          int before[kWriters];
          for (int w = 0; w < kWriters; ++w) before[w] = done[w].load();
          const std::string prefix = "p" + std::to_string(p) + "/";
          const Keys got = round % 2 == 0 ? idx.range_prefix(prefix) : idx.range_from(prefix);
          // Each writer's keys under the prefix, ascending, must begin with every index
          // below its count taken before the read (p, p + 4, ...).
          for (int w = 0; w < kWriters; ++w) {
            const std::string mine = prefix + "w" + std::to_string(w) + "/";
            auto it = std::lower_bound(got.begin(), got.end(), mine);
            for (int i = p; i < before[w]; i += kPrefixes, ++it) {
              char buf[32];
              std::snprintf(buf, sizeof buf, "%s%08d", mine.c_str(), i);
              if (it == got.end() || *it != buf) {
                if (failures++ == 0) {
                  std::lock_guard<std::mutex> lock(first_failure_mu);
                  first_failure = std::string("missing ") + buf;
                }
                break;
              }
            }
          }
          if (std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) != got.end()) {
            failures++;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(idx.range_from("").size(), size_t{kWriters} * kKeysPerWriter);
  }
}

}  // namespace
}  // namespace brivak::storage
