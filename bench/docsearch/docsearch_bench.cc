// bench_docsearch: what the exact scans cost, in process (no transport).
//
//  - SearchCollection, k = 10, over N documents of dimension D: every document is scored,
//    only those entering the running top k are copied.
//  - SemanticCacheService Get over N entries of dimension D: one similarity per entry, only
//    the best entry's texts copied.
//
// Sizes are small by default; BRIVAK_BENCH_DOCSEARCH_BIG=1 adds N = 100,000. Each row is
// the median of a bounded number of calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "grpc/src/collection_server.h"
#include "grpc/src/semantic_cache_server.h"

namespace {

using brivak::grpc::CallContext;
using brivak::grpc::CollectionServer;
using brivak::grpc::NamespaceRegistry;
using brivak::grpc::SemanticCacheServer;
namespace v1 = brivak::v1;

std::vector<float> random_vector(std::mt19937& rng, int dim) {
  std::normal_distribution<float> dist;
  std::vector<float> v(static_cast<size_t>(dim));
  for (float& x : v) x = dist(rng);
  return v;
}

template <typename F>
double median_us(int calls, F&& call) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run(int n, int dim) {
  std::mt19937 rng(42);
  CollectionServer collections(std::make_shared<NamespaceRegistry>());
  SemanticCacheServer cache;
  const CallContext ctx;

  v1::CreateCollectionRequest create;
  create.set_name("docs");
  create.set_namespace_("default");
  (void)collections.create_collection(ctx, create);
  v1::AddDocumentsRequest add;
  add.set_collection_name("docs");
  add.set_namespace_("default");
  for (int i = 0; i < n; ++i) {
    const auto v = random_vector(rng, dim);
    v1::Document* d = add.add_documents();
    d->set_id("doc-" + std::to_string(i));
    d->mutable_embedding()->Add(v.begin(), v.end());
    d->set_content("content of document " + std::to_string(i));
    (*d->mutable_metadata())["source"] = "bench";

    v1::SemanticCachePutRequest put;
    put.set_cache_name("bench");
    put.set_key("query " + std::to_string(i));
    put.set_value("answer " + std::to_string(i));
    put.mutable_key_embedding()->Add(v.begin(), v.end());
    (void)cache.put(put);
  }
  (void)collections.add_documents(ctx, add);

  const auto q = random_vector(rng, dim);
  v1::SearchCollectionRequest search;
  search.set_collection_name("docs");
  search.set_namespace_("default");
  search.mutable_query()->Add(q.begin(), q.end());
  search.set_k(10);
  v1::SemanticCacheGetRequest get;
  get.set_cache_name("bench");
  get.mutable_query_embedding()->Add(q.begin(), q.end());
  get.set_similarity_threshold(0.99f);  // a miss: the whole cache is scanned

  const int calls = std::clamp(2'000'000 / n, 5, 200);
  const double search_us = median_us(calls, [&] { (void)collections.search_collection(ctx, search); });
  const double get_us = median_us(calls, [&] { (void)cache.get(get); });
  std::printf("%-18s %8d %5d %14.1f %12.1f %14.1f %12.1f\n", "scan", n, dim, search_us,
              search_us * 1000.0 / n, get_us, get_us * 1000.0 / n);
}

}  // namespace

int main() {
  std::printf("%-18s %8s %5s %14s %12s %14s %12s\n", "workload", "N", "dim", "search us/call",
              "search ns/doc", "cache-get us/call", "cache ns/entry");
  std::vector<int> sizes = {1'000, 10'000};
  const char* big = std::getenv("BRIVAK_BENCH_DOCSEARCH_BIG");
  if (big != nullptr && std::string(big) == "1") sizes.push_back(100'000);
  for (int n : sizes) {
    for (int dim : {128, 768}) run(n, dim);
  }
  return 0;
}
