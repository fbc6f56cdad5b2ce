// bench_vector_service: the vector index service over loopback gRPC beside hnswlib and the
// same server code called in process, on one seeded data set (a Gaussian mixture of 100
// centres, normalised, cosine/inner product; brute-force ground truth). All indexes use
// M 32 (64 on layer 0) and ef_construction 256, the server's defaults.
//
// Printed:
//   InsertBatch  the whole set in requests of 10,000 vectors, beside hnswlib addPoint on
//                one thread per core ("addItems"); recall@10 of each at ef 64;
//   Search       k 10 at ef 64 and 128, one caller and one caller per core, over gRPC, in
//                process and hnswlib searchKnn at the same ef and threads;
//   SearchBatch  batches of 100 and 1,000 queries, k 10, over gRPC and in process, beside
//                searchKnn spread over one thread per core at the index's own list size
//                (64 for k 10).
// Each row: queries (or vectors) per second, p50/p99 per call, recall@10, and the ratios
// gRPC / hnswlib and gRPC / in-process (speed ratios; goals: SearchBatch 1.0x, Search per
// core 0.8x from ef 64, InsertBatch 1.0x at recall within 0.02).
//
// Sizes: BRIVAK_BENCH_N (default 100,000 vectors of 128), BRIVAK_BENCH_QUERIES (default
// 1,000). Timings are wall-clock on a possibly shared machine: compare within one run.

#include <grpcpp/grpcpp.h>
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/service_process.h"
#include "grpc/src/vector_index_server.h"
#include "proto/vector_index.grpc.pb.h"

namespace {

using brivak::bench::Clock;
using brivak::bench::seconds_since;
namespace v1 = brivak::v1;

constexpr size_t kDim = 128;
constexpr size_t kK = 10;
constexpr size_t kM = 32;
constexpr size_t kEfConstruction = 256;
constexpr size_t kInsertChunk = 10000;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct DataSet {
  size_t n = 0, nq = 0;
  std::vector<float> base, queries;
  std::vector<uint32_t> truth;  // nq x kK by descending inner product
};

void normalize(float* v) {
  double s = 0;
  for (size_t j = 0; j < kDim; ++j) s += double{v[j]} * v[j];
  const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 1.0f;
  for (size_t j = 0; j < kDim; ++j) v[j] *= inv;
}

// The generator of bench_hnsw: 100 centres from N(0, 1), points at N(centre, 0.6^2).
DataSet make_data(size_t n, size_t nq, uint64_t seed) {
  DataSet d;
  d.n = n;
  d.nq = nq;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t kCentres = 100;
  std::vector<float> centres(kCentres * kDim);
  for (float& c : centres) c = normal(rng);
  auto draw = [&](float* out) {
    const size_t c = rng() % kCentres;
    for (size_t j = 0; j < kDim; ++j) out[j] = centres[c * kDim + j] + 0.6f * normal(rng);
    normalize(out);
  };
  d.base.resize(n * kDim);
  for (size_t i = 0; i < n; ++i) draw(d.base.data() + i * kDim);
  d.queries.resize(nq * kDim);
  for (size_t i = 0; i < nq; ++i) draw(d.queries.data() + i * kDim);
  d.truth.resize(nq * kK);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < cores(); ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> scores(n);
      for (size_t q = t; q < nq; q += cores()) {
        const float* qv = d.queries.data() + q * kDim;
        for (size_t i = 0; i < n; ++i) {
          const float* v = d.base.data() + i * kDim;
          float s = 0;
          for (size_t j = 0; j < kDim; ++j) s += qv[j] * v[j];
          scores[i] = {-s, static_cast<uint32_t>(i)};
        }
        std::partial_sort(scores.begin(), scores.begin() + kK, scores.end());
        for (size_t r = 0; r < kK; ++r) d.truth[q * kK + r] = scores[r].second;
      }
    });
  }
  for (auto& w : workers) w.join();
  return d;
}

double recall(const DataSet& d, const std::vector<uint32_t>& found) {
  size_t hits = 0;
  for (size_t q = 0; q < d.nq; ++q) {
    for (size_t a = 0; a < kK; ++a) {
      for (size_t b = 0; b < kK; ++b) hits += found[q * kK + a] == d.truth[q * kK + b];
    }
  }
  return static_cast<double>(hits) / static_cast<double>(d.nq * kK);
}

// Throughput and latency of one way of answering.
struct Run {
  double per_sec = 0;
  brivak::bench::Latency latency;
  double recall = -1;
};

// Runs `threads` callers, each answering every query once (the first also records the
// answers for recall); `one(q, out)` answers query q into out[kK].
Run run_queries(const DataSet& d, unsigned threads,
                const std::function<void(size_t, uint32_t*)>& one) {
  std::vector<uint32_t> found(d.nq * kK, 0xffffffffu);
  std::vector<std::vector<double>> lat(threads);
  const auto t = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      uint32_t out[kK];
      for (size_t i = 0; i < d.nq; ++i) {
        const size_t q = (i + w * 7) % d.nq;
        const auto s = Clock::now();
        one(q, w == 0 ? &found[q * kK] : out);
        lat[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  Run r;
  r.per_sec = static_cast<double>(d.nq * threads) / seconds_since(t);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  r.latency = brivak::bench::summarise(std::move(all));
  r.recall = recall(d, found);
  return r;
}

void row(const char* what, const Run& r, const Run* peer, const Run* inproc) {
  std::printf("%-34s %11.0f %9.0f %9.0f %7.3f", what, r.per_sec, r.latency.p50_us,
              r.latency.p99_us, r.recall);
  if (peer != nullptr) std::printf("  %6.2fx hnswlib", r.per_sec / peer->per_sec);
  if (inproc != nullptr) std::printf("  %6.2fx in-process", r.per_sec / inproc->per_sec);
  std::printf("\n");
  std::fflush(stdout);
}

void copy_hits(const google::protobuf::RepeatedPtrField<v1::SearchResult>& results, uint32_t* out) {
  for (size_t r = 0; r < kK; ++r) {
    out[r] = r < static_cast<size_t>(results.size()) ? static_cast<uint32_t>(results[r].id())
                                                     : 0xffffffffu;
  }
}

}  // namespace

int main() {
  const size_t n = brivak::bench::env_size("BRIVAK_BENCH_N", 100000);
  const size_t nq = brivak::bench::env_size("BRIVAK_BENCH_QUERIES", 1000);
  const unsigned threads = cores();
  std::printf("bench_vector_service: %zu x %zu vectors, %zu queries, k %zu, %u threads per core run\n",
              n, kDim, nq, kK, threads);
  const DataSet d = make_data(n, nq, 42);

  auto server = brivak::bench::start_server(BRIVAK_SERVER_BIN);
  if (!server) {
    std::fprintf(stderr, "bench_vector_service: the server did not start\n");
    return 1;
  }
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  args.SetMaxSendMessageSize(64 << 20);
  std::vector<std::unique_ptr<v1::VectorIndexService::Stub>> stubs;
  for (unsigned i = 0; i < threads; ++i) {
    ::grpc::ChannelArguments a = args;
    a.SetInt("brivak.bench.channel", static_cast<int>(i));  // a connection of its own
    stubs.push_back(v1::VectorIndexService::NewStub(
        ::grpc::CreateCustomChannel(server->second, ::grpc::InsecureChannelCredentials(), a)));
  }
  auto& stub = *stubs[0];

  // ---- InsertBatch beside hnswlib addItems --------------------------------------------
  {
    ::grpc::ClientContext ctx;
    v1::CreateIndexRequest req;
    req.set_name("bench");
    req.set_dimension(kDim);
    req.set_metric(2);
    v1::CreateIndexResponse resp;
    if (!stub.CreateIndex(&ctx, req, &resp).ok() || !resp.success()) {
      std::fprintf(stderr, "bench_vector_service: CreateIndex failed\n");
      return 1;
    }
  }
  // The whole set in requests of kInsertChunk vectors.
  const auto insert_request = [&](size_t begin) {
    const size_t end = std::min(n, begin + kInsertChunk);
    v1::InsertBatchRequest req;
    req.set_index_name("bench");
    for (size_t i = begin; i < end; ++i) req.add_ids(i);
    req.mutable_vectors()->Add(d.base.begin() + static_cast<ptrdiff_t>(begin * kDim),
                               d.base.begin() + static_cast<ptrdiff_t>(end * kDim));
    return req;
  };
  std::vector<double> insert_lat;
  auto t = Clock::now();
  for (size_t begin = 0; begin < n; begin += kInsertChunk) {
    const v1::InsertBatchRequest req = insert_request(begin);
    ::grpc::ClientContext ctx;
    v1::InsertBatchResponse resp;
    const auto s = Clock::now();
    const ::grpc::Status st = stub.InsertBatch(&ctx, req, &resp);
    insert_lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    if (!st.ok() || !resp.error().empty()) {
      std::fprintf(stderr, "bench_vector_service: InsertBatch failed: %s %s\n",
                   st.error_message().c_str(), resp.error().c_str());
      return 1;
    }
  }
  Run grpc_insert;
  grpc_insert.per_sec = static_cast<double>(n) / seconds_since(t);
  grpc_insert.latency = brivak::bench::summarise(insert_lat);

  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, kM, kEfConstruction, 100);
  t = Clock::now();
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) peer.addPoint(d.base.data() + i * kDim, i);
      });
    }
    for (auto& w : workers) w.join();
  }
  Run peer_insert;
  peer_insert.per_sec = static_cast<double>(n) / seconds_since(t);

  // The same server code in process, filled the same way.
  brivak::grpc::VectorIndexServer inproc;
  const brivak::grpc::CallContext anon;
  {
    v1::CreateIndexRequest req;
    req.set_name("bench");
    req.set_dimension(kDim);
    req.set_metric(2);
    (void)inproc.create_index(anon, req);
  }
  std::vector<double> inproc_lat;
  t = Clock::now();
  for (size_t begin = 0; begin < n; begin += kInsertChunk) {
    const v1::InsertBatchRequest req = insert_request(begin);
    const auto s = Clock::now();
    (void)inproc.insert_batch(anon, req);
    inproc_lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  Run inproc_insert;
  inproc_insert.per_sec = static_cast<double>(n) / seconds_since(t);
  inproc_insert.latency = brivak::bench::summarise(inproc_lat);

  const auto grpc_search = [&](size_t ef) {
    return [&, ef](unsigned caller, size_t q, uint32_t* out) {
      v1::SearchRequest req;
      req.set_index_name("bench");
      req.mutable_query()->Add(d.queries.begin() + static_cast<ptrdiff_t>(q * kDim),
                               d.queries.begin() + static_cast<ptrdiff_t>((q + 1) * kDim));
      req.set_k(kK);
      req.set_ef(static_cast<uint32_t>(ef));
      ::grpc::ClientContext ctx;
      v1::SearchResponse resp;
      (void)stubs[caller % stubs.size()]->Search(&ctx, req, &resp);
      copy_hits(resp.results(), out);
    };
  };
  const auto inproc_search = [&](size_t ef) {
    return [&, ef](unsigned, size_t q, uint32_t* out) {
      v1::SearchRequest req;
      req.set_index_name("bench");
      req.mutable_query()->Add(d.queries.begin() + static_cast<ptrdiff_t>(q * kDim),
                               d.queries.begin() + static_cast<ptrdiff_t>((q + 1) * kDim));
      req.set_k(kK);
      req.set_ef(static_cast<uint32_t>(ef));
      auto resp = inproc.search(anon, req);
      copy_hits(resp->results(), out);
    };
  };
  const auto peer_search = [&](unsigned, size_t q, uint32_t* out) {
    auto top = peer.searchKnn(d.queries.data() + q * kDim, kK);
    std::vector<uint32_t> labels;
    while (!top.empty()) {
      labels.push_back(static_cast<uint32_t>(top.top().second));
      top.pop();
    }
    std::reverse(labels.begin(), labels.end());
    for (size_t r = 0; r < kK; ++r) out[r] = r < labels.size() ? labels[r] : 0xffffffffu;
  };
  // Per-caller runs: the caller number picks the gRPC connection.
  const auto callers = [&](unsigned count, const std::function<void(unsigned, size_t, uint32_t*)>& fn) {
    // Worker threads are new for every run, so each takes a caller number once.
    std::atomic<unsigned> ids{0};
    return run_queries(d, count, [&, count](size_t q, uint32_t* out) {
      thread_local unsigned caller = ~0u;
      if (caller == ~0u) caller = ids.fetch_add(1) % count;
      fn(caller, q, out);
    });
  };

  // Recall at ef 64 of the two builds.
  peer.setEf(64);
  grpc_insert.recall = callers(1, grpc_search(64)).recall;
  peer_insert.recall = callers(1, peer_search).recall;
  inproc_insert.recall = callers(1, inproc_search(64)).recall;

  std::printf("\n%-34s %11s %9s %9s %7s\n", "", "per second", "p50 us", "p99 us", "recall");
  row("InsertBatch gRPC (vectors)", grpc_insert, &peer_insert, &inproc_insert);
  row("InsertBatch in-process", inproc_insert, &peer_insert, nullptr);
  row("hnswlib addPoint x cores", peer_insert, nullptr, nullptr);

  for (size_t ef : {64, 128}) {
    peer.setEf(ef);
    for (unsigned count : {1u, threads}) {
      char label[64];
      const Run g = callers(count, grpc_search(ef));
      const Run i = callers(count, inproc_search(ef));
      const Run p = callers(count, peer_search);
      std::snprintf(label, sizeof label, "Search gRPC ef %zu, %u caller(s)", ef, count);
      row(label, g, &p, &i);
      std::snprintf(label, sizeof label, "Search in-process ef %zu, %u", ef, count);
      row(label, i, &p, nullptr);
      std::snprintf(label, sizeof label, "hnswlib searchKnn ef %zu, %u", ef, count);
      row(label, p, nullptr, nullptr);
    }
  }

  // SearchBatch: every query of the set, in batches; hnswlib searches the same queries on
  // one thread per core at the index's own base-layer list size for k 10.
  peer.setEf(64);
  for (size_t batch : {size_t{100}, size_t{1000}}) {
    const auto batch_run = [&](const std::function<void(const v1::SearchBatchRequest&, v1::SearchBatchResponse&)>& call) {
      std::vector<uint32_t> found(d.nq * kK, 0xffffffffu);
      std::vector<double> lat;
      const auto start = Clock::now();
      for (size_t begin = 0; begin < d.nq; begin += batch) {
        const size_t end = std::min(d.nq, begin + batch);
        v1::SearchBatchRequest req;
        req.set_index_name("bench");
        req.set_num_queries(static_cast<uint32_t>(end - begin));
        req.set_k(kK);
        req.mutable_queries()->Add(d.queries.begin() + static_cast<ptrdiff_t>(begin * kDim),
                                   d.queries.begin() + static_cast<ptrdiff_t>(end * kDim));
        v1::SearchBatchResponse resp;
        const auto s = Clock::now();
        call(req, resp);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        for (size_t q = begin; q < end && q - begin < static_cast<size_t>(resp.results_size()); ++q) {
          copy_hits(resp.results(static_cast<int>(q - begin)).results(), &found[q * kK]);
        }
      }
      Run r;
      r.per_sec = static_cast<double>(d.nq) / seconds_since(start);
      r.latency = brivak::bench::summarise(lat);
      r.recall = recall(d, found);
      return r;
    };
    const Run g = batch_run([&](const v1::SearchBatchRequest& req, v1::SearchBatchResponse& resp) {
      ::grpc::ClientContext ctx;
      (void)stub.SearchBatch(&ctx, req, &resp);
    });
    const Run i = batch_run([&](const v1::SearchBatchRequest& req, v1::SearchBatchResponse& resp) {
      auto r = inproc.search_batch(anon, req);
      if (r.is_ok()) resp = std::move(*r);
    });
    // hnswlib: the same batches, each spread over one thread per core.
    std::vector<uint32_t> found(d.nq * kK, 0xffffffffu);
    std::vector<double> lat;
    const auto start = Clock::now();
    for (size_t begin = 0; begin < d.nq; begin += batch) {
      const size_t end = std::min(d.nq, begin + batch);
      const auto s = Clock::now();
      std::atomic<size_t> next{begin};
      std::vector<std::thread> workers;
      for (unsigned w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
          for (size_t q; (q = next.fetch_add(1)) < end;) peer_search(0, q, &found[q * kK]);
        });
      }
      for (auto& w : workers) w.join();
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    Run p;
    p.per_sec = static_cast<double>(d.nq) / seconds_since(start);
    p.latency = brivak::bench::summarise(lat);
    p.recall = recall(d, found);
    char label[64];
    std::snprintf(label, sizeof label, "SearchBatch gRPC, %zu per call", batch);
    row(label, g, &p, &i);
    std::snprintf(label, sizeof label, "SearchBatch in-process, %zu", batch);
    row(label, i, &p, nullptr);
    std::snprintf(label, sizeof label, "hnswlib searchKnn x cores, %zu", batch);
    row(label, p, nullptr, nullptr);
  }
  std::printf("\nper second: vectors (InsertBatch) or queries; p50/p99 per call (a batch is one call);\n"
              "ratios: gRPC (or in-process) speed divided by hnswlib's and by in-process speed;\n"
              "goals: SearchBatch 1.0x, Search per core 0.8x from ef 64, InsertBatch 1.0x at recall within 0.02\n");
  return 0;
}
