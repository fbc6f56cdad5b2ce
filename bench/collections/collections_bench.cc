// bench_collections: the collection and semantic cache services over loopback gRPC beside
// FAISS IndexFlatIP, the health Check and Redis SET, on seeded normalised vectors of 384.
//
//   SearchCollection  k 10 over N documents (default 100,000), one caller, beside
//                     IndexFlatIP search on one thread; the top 10 must agree but for ties
//                     (ids whose scores equal the tenth's within 1e-5).
//   cache Get         over 10,000 entries, one caller, beside IndexFlatIP k 1.
//   cache Put         16 callers for BRIVAK_BENCH_SECONDS (default 2), overwriting the
//                     10,000 keys, beside the health Check on the same server and Redis SET
//                     of 100-byte values (redis-benchmark, 16 clients).
// Each row: calls per second, p50/p99 microseconds and the speed ratio to its peer (goals
// 1.0x for SearchCollection and Get, Put 0.9x the Check). Wall-clock on a possibly shared
// machine: compare within one run.

#include <faiss/IndexFlat.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/support/service_process.h"
#include "proto/collection.grpc.pb.h"
#include "proto/semantic_cache.grpc.pb.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::seconds_since;
namespace v1 = brivak::v1;

// Shared by the generated vectors, the collection and both FAISS indexes, which must all agree on
// it.
constexpr size_t kDim = 384;
constexpr size_t kK = 10;
// Both the number of entries stored before the Get phase and the range of keys the Put phase
// overwrites.
constexpr size_t kCacheEntries = 10000;
constexpr int kPutCallers = 16;

// Returns n vectors back to back, vector i starting at element i * kDim. Scaling normally
// distributed components to unit length gives evenly spread directions, and makes the inner
// product equal to the cosine. The same seed repeats the same data.
std::vector<float> unit_vectors(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    float* v = out.data() + i * kDim;
    double s = 0;
    for (size_t j = 0; j < kDim; ++j) {
      v[j] = normal(rng);
      s += double{v[j]} * v[j];
    }
    // Components 3 and 4, for instance, have a squared sum of 25, so the factor is 0.2 and they
    // become 0.6 and 0.8.
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (size_t j = 0; j < kDim; ++j) v[j] *= inv;
  }
  return out;
}

struct Run {
  double per_sec = 0;
  brivak::bench::Latency latency;
};

// Makes the calls one after another from the current thread, so the rate is that of a single
// caller. `one` receives the call's index, which the callers use to select a query.
Run timed(size_t calls, const std::function<void(size_t)>& one) {
  std::vector<double> lat;
  const auto t = Clock::now();
  for (size_t i = 0; i < calls; ++i) {
    const auto s = Clock::now();
    one(i);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  Run r;
  r.per_sec = static_cast<double>(calls) / seconds_since(t);
  r.latency = brivak::bench::summarise(std::move(lat));
  return r;
}

// `callers` threads calling `one(caller, i)` for `seconds`.
Run for_seconds(int callers, double seconds, const std::function<bool(int, size_t)>& one) {
  std::atomic<bool> stop{false};
  // Sized before any thread starts, and each caller appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // Callers start 7,919 apart so that they work on different keys: modulo 10,000, callers 0 to
      // 3 begin at 0, 7919, 5838 and 3757. The relaxed load is enough because the flag guards no
      // other data.
      for (size_t i = static_cast<size_t>(c) * 7919; !stop.load(std::memory_order_relaxed); ++i) {
        const auto s = Clock::now();
        (void)one(c, i);
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  const auto t = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  // Joining lets the calls in flight finish and makes every caller's list visible here before the
  // lists are merged.
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Run r;
  // Divides by the time actually elapsed rather than by `seconds`, since calls that end after the
  // stop are counted too.
  r.per_sec = static_cast<double>(all.size()) / seconds_since(t);
  r.latency = brivak::bench::summarise(std::move(all));
  return r;
}

// Prints one table line. Without a peer there is no ratio, and a goal of zero leaves out the goal
// text; 900 per second beside a peer's 1,000 shows as 0.90x.
void row(const char* what, const Run& r, const char* peer_name, const Run* peer, double goal) {
  std::printf("%-30s %11.0f %10.0f %10.0f", what, r.per_sec, r.latency.p50_us, r.latency.p99_us);
  if (peer != nullptr) {
    std::printf("   %6.2fx %-22s", r.per_sec / peer->per_sec, peer_name);
    if (goal > 0) std::printf(" (goal %.1fx)", goal);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// redis-benchmark SET of 100-byte values: (requests per second, p50 us, p99 us).
std::optional<Run> redis_set(int port, int clients, long requests) {
  // The random key range of 10,000 matches the number of cache entries, so both stores overwrite a
  // key set of the same size.
  const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                          std::to_string(clients) + " -n " + std::to_string(requests) +
                          " -d 100 -r 10000 -t set --csv 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // The result is also empty when the tool runs but prints no usable SET line, so the caller needs
  // to test only for a missing value.
  if (p == nullptr) return std::nullopt;
  std::optional<Run> out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) {
      f.erase(std::remove(f.begin(), f.end(), '"'), f.end());
      fields.push_back(f);
    }
    // Skips the header line and any line with too few columns for the percentiles read below.
    if (fields.size() < 7 || fields[0] != "SET") continue;
    Run r;
    r.per_sec = std::atof(fields[1].c_str());
    // The percentile columns are in milliseconds and the table is in microseconds, so 0.087
    // becomes 87.
    r.latency.p50_us = std::atof(fields[4].c_str()) * 1000;
    r.latency.p99_us = std::atof(fields[6].c_str()) * 1000;
    out = r;
  }
  ::pclose(p);
  return out;
}

}  // namespace

int main() {
  const size_t docs = brivak::bench::env_size("BRIVAK_BENCH_DOCS", 100000);
  const size_t queries = brivak::bench::env_size("BRIVAK_BENCH_QUERIES", 100);
  double seconds = 2.0;
  // Text that is not a number reads as 0 and keeps the default of 2 s; larger values are capped at
  // ten minutes.
  if (const char* s = std::getenv("BRIVAK_BENCH_SECONDS"); s != nullptr && std::atof(s) > 0) {
    seconds = std::min(600.0, std::atof(s));
  }
  omp_set_num_threads(1);  // the services scan on one thread per call
  std::printf("bench_collections: %zu documents x %zu, %zu queries, cache of %zu, Put %d callers %.1f s\n",
              docs, kDim, queries, kCacheEntries, kPutCallers, seconds);

  auto server = brivak::bench::start_server(BRIVAK_SERVER_BIN);
  if (!server) {
    std::fprintf(stderr, "bench_collections: the server did not start\n");
    return 1;
  }
  auto channel = ::grpc::CreateChannel(server->second, ::grpc::InsecureChannelCredentials());
  auto collections = v1::CollectionService::NewStub(channel);
  auto cache = v1::SemanticCacheService::NewStub(channel);

  // ---- SearchCollection beside IndexFlatIP ----------------------------------------------
  const std::vector<float> base = unit_vectors(docs, 7);
  // A different seed from the documents, so the queries are new vectors rather than copies of
  // stored ones.
  const std::vector<float> qs = unit_vectors(queries, 8);
  {
    ::grpc::ClientContext ctx;
    v1::CreateCollectionRequest req;
    req.set_name("bench");
    req.set_namespace_("default");
    req.set_dimension(kDim);
    v1::CreateCollectionResponse resp;
    (void)collections->CreateCollection(&ctx, req, &resp);
  }
  constexpr size_t kDocsPerCall = 2000;  // about 3.2 MB: within the 4 MiB request limit
  for (size_t begin = 0; begin < docs; begin += kDocsPerCall) {
    v1::AddDocumentsRequest req;
    req.set_collection_name("bench");
    req.set_namespace_("default");
    // The last batch may be smaller: 5,000 documents go out as 2,000, 2,000 and 1,000. A full
    // batch holds 2,000 * 384 * 4 = 3,072,000 bytes of vector data before ids and framing.
    for (size_t i = begin; i < std::min(docs, begin + kDocsPerCall); ++i) {
      v1::Document* d = req.add_documents();
      // The id is the row number in decimal. FAISS numbers its vectors in the order they are
      // added, so the ids of both sides can be compared directly.
      d->set_id(std::to_string(i));
      d->mutable_embedding()->Add(base.begin() + static_cast<ptrdiff_t>(i * kDim),
                                  base.begin() + static_cast<ptrdiff_t>((i + 1) * kDim));
    }
    ::grpc::ClientContext ctx;
    v1::AddDocumentsResponse resp;
    const ::grpc::Status st = collections->AddDocuments(&ctx, req, &resp);
    // Stops the benchmark, because a collection lacking some documents would make both the speed
    // and the agreement figures meaningless.
    if (!st.ok()) {
      std::fprintf(stderr, "bench_collections: AddDocuments failed: %s\n", st.error_message().c_str());
      return 1;
    }
  }
  // The vectors have unit length, so ranking by inner product is ranking by cosine similarity.
  faiss::IndexFlatIP flat(kDim);
  flat.add(static_cast<faiss::Index::idx_t>(docs), base.data());

  std::vector<std::vector<uint64_t>> ours(queries), theirs(queries);
  std::vector<std::vector<float>> their_scores(queries);
  // The timed part includes building the request and reading the reply, so it is the full cost to
  // a client and not just the server's scan.
  const Run search = timed(queries, [&](size_t q) {
    v1::SearchCollectionRequest req;
    req.set_collection_name("bench");
    req.set_namespace_("default");
    req.set_k(kK);
    req.mutable_query()->Add(qs.begin() + static_cast<ptrdiff_t>(q * kDim),
                             qs.begin() + static_cast<ptrdiff_t>((q + 1) * kDim));
    ::grpc::ClientContext ctx;
    v1::SearchCollectionResponse resp;
    (void)collections->SearchCollection(&ctx, req, &resp);
    // Parsing works because every id was written as a plain number above.
    for (const auto& r : resp.results()) ours[q].push_back(std::stoull(r.document().id()));
  });
  const Run flat_search = timed(queries, [&](size_t q) {
    std::vector<float> d(kK);
    std::vector<faiss::Index::idx_t> l(kK);
    // Searches for one query at a time, like the service call it is compared with, instead of
    // letting FAISS batch them.
    flat.search(1, qs.data() + q * kDim, kK, d.data(), l.data());
    theirs[q].assign(l.begin(), l.end());
    their_scores[q] = d;
  });
  size_t agree = 0;
  size_t ties = 0;
  for (size_t q = 0; q < queries; ++q) {
    // Sets are compared, so a different order within the top ten still counts as agreement.
    const std::set<uint64_t> a(ours[q].begin(), ours[q].end());
    const std::set<uint64_t> b(theirs[q].begin(), theirs[q].end());
    if (a == b) {
      ++agree;
      continue;
    }
    // A difference only among ids scoring as the tenth does is a tie.
    bool tie_only = ours[q].size() == kK;
    // FAISS returns the best score first, so the last one is the tenth and marks the edge of the
    // top ten.
    const float tenth = their_scores[q].back();
    for (uint64_t id : a) {
      // Only the ids that FAISS did not return are scored again; those in both lists cannot
      // explain a difference.
      if (b.count(id) != 0) continue;
      float s = 0;
      for (size_t j = 0; j < kDim; ++j) s += qs[q * kDim + j] * base[id * kDim + j];
      // With a tenth score of 0.152310, an id scoring 0.152304 is 0.000006 away and counts as a
      // tie, while 0.152290 is 0.00002 away and does not. One id outside the tolerance settles the
      // query. A reply without exactly ten ids has already been ruled out.
      tie_only = tie_only && std::fabs(s - tenth) <= 1e-5f;
    }
    ties += tie_only ? 1 : 0;
  }

  // ---- semantic cache Get beside IndexFlatIP k 1, Put beside the Check and Redis ----------
  const std::vector<float> keys = unit_vectors(kCacheEntries, 9);
  const std::vector<std::string> values = [] {
    std::vector<std::string> v;
    // Seven characters, one to four digits and 90 fillers make values of 98 to 101 bytes, close to
    // the 100 bytes used for Redis.
    for (size_t i = 0; i < kCacheEntries; ++i) v.push_back("answer " + std::to_string(i) + std::string(90, 'v'));
    return v;
  }();
  std::vector<std::string> put_bytes;
  for (size_t i = 0; i < kCacheEntries; ++i) {
    v1::SemanticCachePutRequest req;
    req.set_cache_name("bench");
    req.set_key("key:" + std::to_string(i));
    req.set_value(values[i]);
    req.mutable_key_embedding()->Add(keys.begin() + static_cast<ptrdiff_t>(i * kDim),
                                     keys.begin() + static_cast<ptrdiff_t>((i + 1) * kDim));
    // Each request does double duty: it is sent now to fill the cache for the Get phase, and its
    // bytes are kept so that the Put phase writes the same keys again.
    put_bytes.push_back(req.SerializeAsString());
    ::grpc::ClientContext ctx;
    v1::SemanticCachePutResponse resp;
    (void)cache->Put(&ctx, req, &resp);
  }
  faiss::IndexFlatIP cache_flat(kDim);
  cache_flat.add(static_cast<faiss::Index::idx_t>(kCacheEntries), keys.data());
  size_t hits = 0;
  const Run get = timed(queries, [&](size_t q) {
    v1::SemanticCacheGetRequest req;
    req.set_cache_name("bench");
    // A unit vector's cosine with itself is 1 up to rounding, so the matching entry clears this
    // threshold.
    req.set_similarity_threshold(0.99f);
    // The stored key of entry q, so every Get is a hit.
    req.mutable_query_embedding()->Add(keys.begin() + static_cast<ptrdiff_t>(q * kDim),
                                       keys.begin() + static_cast<ptrdiff_t>((q + 1) * kDim));
    ::grpc::ClientContext ctx;
    v1::SemanticCacheGetResponse resp;
    (void)cache->Get(&ctx, req, &resp);
    hits += resp.hit() ? 1 : 0;
  });
  const Run flat_get = timed(queries, [&](size_t q) {
    float d = 0;
    faiss::Index::idx_t l = 0;
    // Score and label are discarded, as only the time of the search matters here.
    cache_flat.search(1, keys.data() + q * kDim, 1, &d, &l);
  });

  // Put and the health Check: 16 callers over a few connections.
  std::vector<std::unique_ptr<v1::SemanticCacheService::Stub>> put_stubs;
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  // Sixteen callers over 8 channels put two on each, such as callers 0 and 8 on the first. The
  // differing argument keeps gRPC from merging the channels into one connection.
  for (int i = 0; i < 8; ++i) {
    ::grpc::ChannelArguments a;
    a.SetInt("brivak.bench.channel", i);
    channels.push_back(::grpc::CreateCustomChannel(server->second, ::grpc::InsecureChannelCredentials(), a));
    put_stubs.push_back(v1::SemanticCacheService::NewStub(channels.back()));
  }
  std::vector<v1::SemanticCachePutRequest> puts(kCacheEntries);
  // Parsed before the clock starts, so the Put phase does not pay for building messages. The
  // callers share these requests and only read them.
  for (size_t i = 0; i < kCacheEntries; ++i) (void)puts[i].ParseFromString(put_bytes[i]);
  const Run put = for_seconds(kPutCallers, seconds, [&](int c, size_t i) {
    ::grpc::ClientContext ctx;
    v1::SemanticCachePutResponse resp;
    return put_stubs[c % put_stubs.size()]->Put(&ctx, puts[i % kCacheEntries], &resp).ok();
  });
  const ::grpc::internal::RpcMethod check("/grpc.health.v1.Health/Check",
                                          ::grpc::internal::RpcMethod::NORMAL_RPC);
  // Uses the same channels and number of callers as Put, so the two rates differ by the call and
  // not by the connections.
  const Run health = for_seconds(kPutCallers, seconds, [&](int c, size_t) {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer req, resp;
    ::grpc::Slice empty("");
    req = ::grpc::ByteBuffer(&empty, 1);
    return ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
               channels[c % channels.size()].get(), check, &ctx, req, &resp)
        .ok();
  });
  std::optional<Run> redis;
  const int redis_port = brivak::bench::free_loopback_port();
  // Snapshots and the append-only file are turned off so that SET does no disk writes, and the
  // server stays in the foreground so that it remains this program's child.
  auto redis_child = brivak::bench::Child::spawn(
      {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
       "--appendonly", "no", "--daemonize", "no"},
      /*quiet=*/true);
  if (redis_child && redis_child->wait_listening(redis_port, 10)) {
    // Sized from the measured Put rate and kept between 2,000 and 2,000,000: 20,000 per second for
    // 2 s gives 160,000 requests, while 100 per second would give 800 and is raised to 2,000.
    redis = redis_set(redis_port, kPutCallers,
                      std::clamp<long>(static_cast<long>(put.per_sec * seconds * 4), 2000, 2'000'000));
  }

  std::printf("\n%-30s %11s %10s %10s\n", "", "per second", "p50 us", "p99 us");
  row("SearchCollection k 10 (gRPC)", search, "IndexFlatIP", &flat_search, 1.0);
  row("IndexFlatIP k 10, 1 thread", flat_search, nullptr, nullptr, 0);
  std::printf("  top-10 agreement: %zu of %zu queries equal, %zu differ only by ties\n", agree,
              queries, ties);
  row("cache Get, 10,000 entries", get, "IndexFlatIP k 1", &flat_get, 1.0);
  row("IndexFlatIP k 1, 1 thread", flat_get, nullptr, nullptr, 0);
  std::printf("  cache hits: %zu of %zu\n", hits, queries);
  row("cache Put, 16 callers", put, "health Check", &health, 0.9);
  row("health Check, 16 callers", health, nullptr, nullptr, 0);
  // Redis is optional: if its server did not come up or its output could not be read, the other
  // rows still stand and the program exits with success.
  if (redis) {
    row("  (Put beside Redis SET)", put, "Redis SET", &*redis, 0);
    row("Redis SET, 16 clients", *redis, nullptr, nullptr, 0);
  } else {
    std::printf("Redis SET: redis-server unavailable\n");
  }
  std::printf("\nratio: the service's calls per second divided by its peer's\n");
  return 0;
}
