#include "memory/src/memory_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <future>
#include <map>
#include <set>
#include <thread>

// Allocation failure on demand: while armed, the calling thread's n-th allocation throws.
namespace {
thread_local size_t allocations_until_failure = 0;  // 0: never fail
}  // namespace

void* operator new(size_t size) {
  if (allocations_until_failure != 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC sees through the replacement above and takes free() here for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brivak::memory {
namespace {

std::shared_ptr<const query::EmbeddingProvider> mock() { return std::make_shared<query::MockEmbeddingProvider>(); }

NewEpisode episode(std::string ns, std::string text, std::optional<uint64_t> t_valid_from = std::nullopt) {
  return NewEpisode{t_valid_from, std::move(ns), std::move(text), std::nullopt};
}

// True when `text`'s every trigram lists `id`.
bool trigrams_hold(const MemoryStore& store, const std::string& ns, const std::string& text, uint64_t id) {
  return store.read_trigrams(ns, [&](const TrigramPostings* index) {
    std::vector<uint64_t> keys;
    TrigramPostings::keys_of(text, keys);
    return index != nullptr && std::all_of(keys.begin(), keys.end(), [&](uint64_t k) {
             const auto* list = index->find(k);
             if (list == nullptr) return false;
             const std::vector<uint64_t> ids = TrigramPostings::ids_of(*list);
             return std::binary_search(ids.begin(), ids.end(), id);
           });
  });
}

TEST(MemoryStore, IdsCountPerNamespace) {
  MemoryStore store(mock());
  EXPECT_EQ(store.write_episode(episode("a", "first")).episode_id, 1u);
  EXPECT_EQ(store.write_episode(episode("b", "first")).episode_id, 1u);
  EXPECT_EQ(store.write_episode(episode("a", "second")).episode_id, 2u);
  EXPECT_EQ(store.write_episode(episode("b", "second")).episode_id, 2u);
  EXPECT_EQ(store.write_episode(episode("", "empty name is a namespace too")).episode_id, 1u);
  auto ep = store.get_episode("a", 2);
  ASSERT_TRUE(ep.is_ok());
  EXPECT_EQ(ep->text, "second");
  EXPECT_EQ(ep->namespace_, "a");
  EXPECT_FALSE(ep->enriched);
}

TEST(MemoryStore, ClockTicksWithinOneMicrosecondDifferByOne) {
  int64_t now_us = 1'700'000'000'000'000;
  MemoryStore store(mock(), [&now_us] { return now_us; });
  ++now_us;
  const WriteOutcome a = store.write_episode(episode("ns", "one"));
  const WriteOutcome b = store.write_episode(episode("ns", "two"));
  EXPECT_EQ(b.hlc_timestamp, a.hlc_timestamp + 1);
  EXPECT_EQ(a.hlc_timestamp & 0xFFFF, 0u);
  // Physical time moves on: the logical part starts again at 0 and the value still grows.
  ++now_us;
  const WriteOutcome c = store.write_episode(episode("ns", "three"));
  EXPECT_EQ(c.hlc_timestamp, static_cast<uint64_t>(now_us) << 16);
  EXPECT_GT(c.hlc_timestamp, b.hlc_timestamp);
  // The clock going back in time never makes a stamp go back.
  now_us -= 1000;
  const WriteOutcome d = store.write_episode(episode("ns", "four"));
  EXPECT_EQ(d.hlc_timestamp, c.hlc_timestamp + 1);
}

TEST(MemoryStore, ValidFromIsTheWriteTimeOrTheGivenValue) {
  const int64_t now_us = 1'765'000'000'123'456;
  MemoryStore store(mock(), [now_us] { return now_us; });
  const WriteOutcome a = store.write_episode(episode("ns", "dated by the clock"));
  EXPECT_EQ(store.get_episode("ns", a.episode_id)->t_valid_from, 1'765'000'000'123u);
  const WriteOutcome b = store.write_episode(episode("ns", "explicit zero", 0));
  EXPECT_EQ(store.get_episode("ns", b.episode_id)->t_valid_from, 0u);
  const WriteOutcome c = store.write_episode(episode("ns", "explicit", 42));
  EXPECT_EQ(store.get_episode("ns", c.episode_id)->t_valid_from, 42u);
}

TEST(MemoryStore, ClockBeforeTheEpochReadsAsZero) {
  MemoryStore store(mock(), [] { return int64_t{-5'000'000}; });
  const WriteOutcome a = store.write_episode(episode("ns", "one"));
  const WriteOutcome b = store.write_episode(episode("ns", "two"));
  EXPECT_EQ(a.hlc_timestamp, 1u);
  EXPECT_EQ(b.hlc_timestamp, 2u);
  EXPECT_EQ(store.get_episode("ns", 1)->t_valid_from, 0u);
}

TEST(MemoryStore, TicksStayStrictlyIncreasingAcrossThreads) {
  MemoryStore store(mock());
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) seen[t].push_back(store.tick().hlc);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) {
    for (size_t i = 1; i < s.size(); ++i) ASSERT_GT(s[i], s[i - 1]);
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(MemoryStore, FullQueueDropsTheNewJobOnly) {
  MemoryStore store(mock());
  for (size_t i = 0; i < EnrichmentQueue::kCapacity; ++i) {
    ASSERT_TRUE(store.write_episode(episode("ns", "job " + std::to_string(i))).queued);
  }
  const WriteOutcome over = store.write_episode(episode("ns", "one too many"));
  EXPECT_FALSE(over.queued);
  EXPECT_TRUE(over.indexed);
  EXPECT_EQ(store.enrichment().len(), EnrichmentQueue::kCapacity);
  // Stored and searchable all the same; the oldest job is still first.
  EXPECT_EQ(store.search_bm25("ns", "many", 10).size(), 1u);
  auto first = store.enrichment().pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->episode_id, 1u);
  EXPECT_EQ(first->text, "job 0");
  // Room made by a pop or a batch pop takes the next write's job at once.
  EXPECT_TRUE(store.write_episode(episode("ns", "after a pop")).queued);
  EXPECT_FALSE(store.write_episode(episode("ns", "full again")).queued);
  EXPECT_EQ(store.enrichment().pop_batch(3).size(), 3u);
  EXPECT_EQ(store.enrichment().len(), EnrichmentQueue::kCapacity - 3);
  EXPECT_TRUE(store.write_episode(episode("ns", "after a batch pop")).queued);
}

TEST(MemoryStore, ErrorTextsAndMisses) {
  MemoryStore store(mock());
  auto missing_ns = store.get_episode("x", 1);
  ASSERT_TRUE(missing_ns.is_err());
  EXPECT_EQ(missing_ns.error().message(), "namespace not found: x");
  (void)store.write_episode(episode("ns", "hello"));
  auto missing_ep = store.get_episode("ns", 7);
  ASSERT_TRUE(missing_ep.is_err());
  EXPECT_EQ(missing_ep.error().message(), "episode not found: 7");
  EXPECT_FALSE(store.episode_text("x", 1).has_value());
  EXPECT_FALSE(store.episode_text("ns", 7).has_value());
  EXPECT_EQ(store.episode_text("ns", 1), "hello");
}

TEST(MemoryStore, SearchBm25EdgeCases) {
  MemoryStore store(mock());
  (void)store.write_episode(episode("ns", "alpha beta"));
  (void)store.write_episode(episode("ns", "a b c 1 2 !"));  // no tokens: stored, never found
  (void)store.write_episode(episode("other", "alpha"));
  EXPECT_EQ(store.search_bm25("ns", "ALPHA", 10).size(), 1u);
  EXPECT_TRUE(store.search_bm25("missing", "alpha", 10).empty());
  EXPECT_TRUE(store.search_bm25("ns", "!!! ...", 10).empty());
  EXPECT_TRUE(store.search_bm25("ns", "alpha", 0).empty());
  EXPECT_EQ(store.get_episode("ns", 2)->text, "a b c 1 2 !");
}

TEST(MemoryStore, EnrichmentStoresANormalisedEmbedding) {
  MemoryStore store(mock());
  (void)store.write_episode(episode("ns", "remember this"));
  (void)store.write_episode(episode("ns", std::string(600, 'x')));
  auto job = store.enrichment().pop();
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(store.enrich_episode(*job).is_ok());
  EXPECT_TRUE(store.get_episode("ns", 1)->enriched);
  store.read_namespace("ns", [](const NamespaceIndexes* n) {
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->embeddings.contains(1));
    EXPECT_EQ(n->embeddings.get(1).size(), 384u);
  });

  auto long_job = store.enrichment().pop();
  ASSERT_TRUE(long_job.has_value());
  auto failed = store.enrich_episode(*long_job);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error(), "Text too long: 600 > 512 max");
  EXPECT_FALSE(store.get_episode("ns", 2)->enriched);

  auto unknown = store.enrich_episode(EnrichmentJob{"nowhere", "text", 1});
  ASSERT_TRUE(unknown.is_err());
  EXPECT_EQ(unknown.error(), "namespace not found: nowhere");
}

TEST(MemoryStore, BatchEnrichmentMatchesOneJobAtATime) {
  MemoryStore one(mock()), batch(mock());
  const std::vector<std::string> texts = {"first memory", std::string(600, 'x'), "third one", ""};
  for (const std::string& t : texts) {
    (void)one.write_episode(episode("ns", t));
    (void)batch.write_episode(episode("ns", t));
  }
  std::vector<EnrichmentJob> jobs = batch.enrichment().pop_batch(100);
  ASSERT_EQ(jobs.size(), texts.size());
  EXPECT_EQ(batch.enrichment().len(), 0u);
  jobs.push_back(EnrichmentJob{"nowhere", "text", 1});
  const auto results = batch.enrich_batch(jobs);
  ASSERT_EQ(results.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto want = one.enrich_episode(jobs[i]);
    ASSERT_EQ(results[i].is_ok(), want.is_ok());
    if (want.is_err()) {
      EXPECT_EQ(results[i].error(), want.error());
    }
  }
  for (uint64_t id = 1; id <= texts.size(); ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(batch.get_episode("ns", id)->enriched, one.get_episode("ns", id)->enriched);
    const auto a = one.read_namespace("ns", [&](const NamespaceIndexes* n) {
      auto v = n->embeddings.get(id);
      return std::vector<float>(v.begin(), v.end());
    });
    const auto b = batch.read_namespace("ns", [&](const NamespaceIndexes* n) {
      auto v = n->embeddings.get(id);
      return std::vector<float>(v.begin(), v.end());
    });
    EXPECT_EQ(a, b);
  }
  EXPECT_FALSE(batch.get_episode("ns", 2)->enriched);  // too long for the embedder
}

TEST(MemoryStore, EnrichmentTakesNoNamespaceLock) {
  // The episode records and the trigram index held exclusively (as a long writer would
  // hold them): enrichment still completes, so no reader queued behind such a lock ever
  // waits for the enrichment writer either.
  MemoryStore store(mock());
  for (int i = 0; i < 50; ++i) (void)store.write_episode(episode("ns", "episode number " + std::to_string(i)));
  const NamespaceIndexes* n = store.find_namespace("ns");
  ASSERT_NE(n, nullptr);
  std::future<size_t> enriched;
  {
    std::unique_lock<TableLock> records(n->mu);
    std::unique_lock<TableLock> trigrams(n->trigram_mu);
    enriched = std::async(std::launch::async, [&] {
      size_t ok = 0;
      while (auto job = store.enrichment().pop()) ok += store.enrich_episode(*job).is_ok();
      return ok;
    });
    EXPECT_EQ(enriched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(enriched.get(), 50u);
  EXPECT_TRUE(store.get_episode("ns", 50)->enriched);
}

// Writers to one namespace at once (their writes indexed in batches by the indexer or a
// catching-up reader): every write gets its own id, its own record under that id, and both indexes, as written alone.
TEST(MemoryStore, ConcurrentWritesEachGetTheirOwnIdRecordAndIndexes) {
  MemoryStore store(mock());
  constexpr int kThreads = 8, kWrites = 300;
  std::vector<std::vector<std::pair<uint64_t, std::string>>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string text = "shared w" + std::to_string(t) + "x" + std::to_string(i);
        const WriteOutcome w = store.write_episode(episode(t % 4 == 3 ? "other" : "ns", text));
        written[static_cast<size_t>(t)].emplace_back(w.episode_id, std::move(text));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::set<uint64_t>> ids;
  for (int t = 0; t < kThreads; ++t) {
    const std::string ns = t % 4 == 3 ? "other" : "ns";
    for (const auto& [id, text] : written[static_cast<size_t>(t)]) {
      EXPECT_TRUE(ids[ns].insert(id).second) << ns << " id " << id << " given twice";
      auto ep = store.get_episode(ns, id);
      ASSERT_TRUE(ep.is_ok());
      EXPECT_EQ(ep->text, text);
      const std::vector<MemoryHit> hits = store.search_bm25(ns, text.substr(7), 10);
      ASSERT_EQ(hits.size(), 1u) << text;
      EXPECT_EQ(hits[0].episode_id, id);
      EXPECT_TRUE(trigrams_hold(store, ns, text, id)) << text;
    }
  }
  EXPECT_EQ(ids["ns"].size(), 6u * kWrites);
  EXPECT_EQ(*ids["ns"].rbegin(), 6u * kWrites);  // dense from 1
  EXPECT_EQ(ids["other"].size(), 2u * kWrites);
  EXPECT_EQ(store.search_bm25("ns", "shared", 100000).size(), 6u * kWrites);
}

TEST(MemoryStore, HugeNamespaceIsCutInErrorTexts) {
  MemoryStore store(mock());
  const std::string huge(300 * 1024, 'n');
  const std::string expected = "namespace not found: " + std::string(1024, 'n') + "...";
  auto missing = store.get_episode(huge, 1);
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().message(), expected);
  auto unknown = store.enrich_episode(EnrichmentJob{huge, "text", 1});
  ASSERT_TRUE(unknown.is_err());
  EXPECT_EQ(unknown.error(), expected);
}

TEST(MemoryStore, AWriteThatRunsOutOfMemoryFailsAndLeavesTheNamespaceWritable) {
  // Every allocation of a write fails in turn; the write then fails, and the next write to
  // the same namespace must still be stored under a fresh id.
  bool completed = false;
  for (size_t n = 1; n < 100000 && !completed; ++n) {
    MemoryStore store(mock());
    (void)store.write_episode(episode("ns", "before"));
    bool failed = false;
    allocations_until_failure = n;
    try {
      (void)store.write_episode(episode("ns", "the write that fails part way"));
      completed = true;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocations_until_failure = 0;
    EXPECT_NE(failed, completed) << n;
    const WriteOutcome after = store.write_episode(episode("ns", "after"));
    ASSERT_NE(after.episode_id, 0u) << n;
    const auto stored = store.get_episode("ns", after.episode_id);
    ASSERT_TRUE(stored.is_ok()) << n;
    EXPECT_EQ(stored.value().text, "after") << n;
  }
  EXPECT_TRUE(completed);
}

// A trigram table whose doubling fails for lack of memory keeps every list it held, so
// episodes already written stay findable in the trigram lane.
TEST(TrigramPostingsGrowth, AFailedGrowthKeepsEveryList) {
  TrigramPostings table;
  std::vector<uint64_t> keys;
  for (uint64_t k = 0; k < 512; ++k) keys.push_back(k * 7919);  // fills the first table to half
  table.insert(1, keys);
  const std::vector<uint64_t> one_more{999999};  // the 513th key: the table must double
  allocations_until_failure = 1;
  bool threw = false;
  try {
    table.insert(2, one_more);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  allocations_until_failure = 0;
  EXPECT_TRUE(threw);
  for (uint64_t k : keys) {
    const auto* list = table.find(k);
    ASSERT_NE(list, nullptr) << k;
    EXPECT_EQ(TrigramPostings::ids_of(*list), std::vector<uint64_t>{1}) << k;
  }
  table.insert(2, one_more);  // grows once memory is back
  ASSERT_NE(table.find(999999), nullptr);
  EXPECT_NE(table.find(0), nullptr);
}

// Writes take no index lock: they return while the trigram index is held exclusively (as
// a long reader or a stalled indexer would hold it). A search started after them waits
// until every one of them is in the indexes, then finds each.
TEST(MemoryStore, WritesSkipTheIndexLocksAndLaterSearchesSeeThem) {
  MemoryStore store(mock());
  (void)store.write_episode(episode("ns", "opening"));
  const NamespaceIndexes* n = store.find_namespace("ns");
  ASSERT_NE(n, nullptr);
  constexpr int kWrites = 200;
  std::vector<uint64_t> ids;
  std::future<std::vector<MemoryHit>> search;
  {
    std::unique_lock<TableLock> trigrams(n->trigram_mu);
    auto writes = std::async(std::launch::async, [&] {
      for (int i = 0; i < kWrites; ++i) {
        ids.push_back(store.write_episode(episode("ns", "common tok" + std::to_string(i))).episode_id);
      }
    });
    ASSERT_EQ(writes.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    writes.get();
    // Records are stored before the write returns.
    EXPECT_EQ(store.get_episode("ns", ids.back())->text, "common tok" + std::to_string(kWrites - 1));
    search = std::async(std::launch::async, [&] { return store.search_bm25("ns", "tok199", 10); });
    EXPECT_EQ(search.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a search answered before the writes it follows were indexed";
  }
  const std::vector<MemoryHit> last = search.get();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].episode_id, ids.back());
  EXPECT_EQ(store.search_bm25("ns", "common", 1000).size(), static_cast<size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(trigrams_hold(store, "ns", "common tok" + std::to_string(i), ids[static_cast<size_t>(i)])) << i;
  }
}

// Waits (at most about 10 s) until every entry queued in `n` is applied; false if never.
bool all_applied(const NamespaceIndexes& n) {
  for (int i = 0; i < 10000; ++i) {
    if (n.applied.load() == n.queued.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The indexer applies writes by itself, with no search asking: a burst while it lingers,
// and a lone write after it has parked (the write must wake it).
TEST(MemoryStore, TheIndexerAppliesWritesWithoutASearch) {
  MemoryStore store(mock());
  for (int i = 0; i < 100; ++i) (void)store.write_episode(episode("ns", "burst " + std::to_string(i)));
  const NamespaceIndexes* n = store.find_namespace("ns");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(all_applied(*n));
  EXPECT_EQ(n->applied.load(), 100u);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(MemoryStore::kIndexerLinger * 5);  // the indexer parks
    (void)store.write_episode(episode("ns", "lone write"));
    EXPECT_TRUE(all_applied(*n)) << round;
  }
  EXPECT_EQ(n->applied.load(), 103u);
}

// A namespace written without pause, too slowly to gather kIndexBatch entries, is put off
// for a bounded time only: the indexer applies its entries while the writes go on.
TEST(MemoryStore, TheIndexerAppliesANamespaceStillBeingWritten) {
  MemoryStore store(mock());
  constexpr size_t kWrites = MemoryStore::kIndexBatch * 3 / 4;
  const NamespaceIndexes* n = nullptr;
  bool applied_while_writing = false;
  for (size_t i = 0; i < kWrites && !applied_while_writing; ++i) {
    (void)store.write_episode(episode("ns", "stream " + std::to_string(i)));
    if (n == nullptr) n = store.find_namespace("ns");
    applied_while_writing = n->applied.load() > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // well within one linger
  }
  EXPECT_TRUE(applied_while_writing);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(all_applied(*n));
}

// Concurrent writers to namespaces the indexer keeps listing and unlisting: a write that
// finds its namespace listed leaves the listing alone, and the indexer still applies every
// entry with no search asking.
TEST(MemoryStore, TheIndexerAppliesConcurrentWritesWithoutASearch) {
  MemoryStore store(mock());
  constexpr int kThreads = 8;
  constexpr int kWritesEach = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        (void)store.write_episode(episode(t % 2 == 0 ? "even" : "odd", "w" + std::to_string(i)));
        if (i % 50 == 0) std::this_thread::sleep_for(MemoryStore::kIndexerLinger * 2);  // let it park
      }
    });
  }
  for (auto& w : writers) w.join();
  for (const char* name : {"even", "odd"}) {
    SCOPED_TRACE(name);
    const NamespaceIndexes* n = store.find_namespace(name);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(all_applied(*n));
    EXPECT_EQ(n->applied.load(), uint64_t{kThreads / 2 * kWritesEach});
  }
}

// A reader applying one namespace's entries (holding its applier lock) does not hold up the
// indexer: it serves the namespaces listed after that one, and comes back to it.
TEST(MemoryStore, TheIndexerDoesNotWaitForANamespaceAReaderIsApplying) {
  MemoryStore store(mock());
  (void)store.write_episode(episode("held", "first"));
  NamespaceIndexes* held = const_cast<NamespaceIndexes*>(store.find_namespace("held"));
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(all_applied(*held));
  {
    MutexLock applying(held->apply_mu);
    (void)store.write_episode(episode("held", "second"));  // listed first
    for (int i = 0; i < 10; ++i) (void)store.write_episode(episode("other", "word" + std::to_string(i)));
    const NamespaceIndexes* other = store.find_namespace("other");
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(all_applied(*other));
    EXPECT_EQ(held->applied.load(), 1u);
  }
  EXPECT_TRUE(all_applied(*held));
}

// Holds the store's indexer off: it is left applying a write to namespace "busy" whose
// trigram lock `stall` then holds exclusively. Other namespaces' entries stay queued until
// a reader or a writer applies them. False if the indexer never got there (bounded wait).
[[nodiscard]] bool hold_indexer_off(MemoryStore& store, std::unique_lock<TableLock>& stall) {
  (void)store.write_episode(episode("busy", "first"));
  NamespaceIndexes* busy = const_cast<NamespaceIndexes*>(store.find_namespace("busy"));
  if (busy == nullptr) return false;
  (void)store.search_bm25("busy", "first", 1);  // applied
  stall = std::unique_lock<TableLock>(busy->trigram_mu);
  (void)store.write_episode(episode("busy", "second"));
  // The indexer holds busy's applier lock once it is stuck on the trigram lock.
  for (int i = 0; i < 10000; ++i) {
    if (!busy->apply_mu.try_lock()) return true;
    busy->apply_mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Writes that outpace the indexer leave at most kMaxBacklog entries queued: the write that
// finds more applies them itself, so no later search pays for an unbounded backlog.
TEST(MemoryStore, WritesOutpacingTheIndexerLeaveABoundedBacklog) {
  MemoryStore store(mock());
  std::unique_lock<TableLock> stall;
  ASSERT_TRUE(hold_indexer_off(store, stall));
  const size_t writes = 2 * MemoryStore::kMaxBacklog + 10;
  uint64_t most = 0;
  for (size_t i = 0; i < writes; ++i) {
    (void)store.write_episode(episode("ns", "w" + std::to_string(i)));
    const NamespaceIndexes* n = store.find_namespace("ns");
    most = std::max(most, n->queued.load() - n->applied.load());
  }
  // Reached (nothing else applied the entries) and never passed.
  EXPECT_EQ(most, MemoryStore::kMaxBacklog);
  for (size_t i : {size_t{0}, MemoryStore::kMaxBacklog, writes - 1}) {
    const std::vector<MemoryHit> hits = store.search_bm25("ns", "w" + std::to_string(i), 10);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].episode_id, i + 1);
  }
}

// A search whose catching up runs out of memory fails alone: the batch that failed counts
// as done, the later batches are still applied, and later searches and writes of the
// namespace go on. With the indexer held off, the searching thread applies the entries.
TEST(MemoryStore, ACatchUpThatRunsOutOfMemoryLeavesTheNamespaceSearchable) {
  MemoryStore store(mock());
  std::unique_lock<TableLock> stall;
  ASSERT_TRUE(hold_indexer_off(store, stall));
  constexpr size_t kEntries = 3 * MemoryStore::kWriteBatch;
  bool completed = false;
  for (size_t k = 1; k < 100000 && !completed; ++k) {
    const std::string ns = "ns" + std::to_string(k);
    for (size_t i = 0; i < kEntries; ++i) (void)store.write_episode(episode(ns, "common word" + std::to_string(i)));
    allocations_until_failure = k;
    try {
      completed = store.search_bm25(ns, "word2", 10).size() == 1;
    } catch (const std::bad_alloc&) {
    }
    allocations_until_failure = 0;
    // Only the batch that failed may miss entries.
    std::vector<bool> found(kEntries + 1);
    for (const MemoryHit& h : store.search_bm25(ns, "common", 1000)) found[h.episode_id] = true;
    std::set<size_t> missing_batches;
    for (size_t id = 1; id <= kEntries; ++id) {
      if (!found[id]) missing_batches.insert((id - 1) / MemoryStore::kWriteBatch);
    }
    EXPECT_LE(missing_batches.size(), 1u) << k;
    const uint64_t after = store.write_episode(episode(ns, "later")).episode_id;
    const std::vector<MemoryHit> hits = store.search_bm25(ns, "later", 10);
    ASSERT_EQ(hits.size(), 1u) << k;
    EXPECT_EQ(hits[0].episode_id, after) << k;
    EXPECT_TRUE(trigrams_hold(store, ns, "later", after)) << k;
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace brivak::memory
