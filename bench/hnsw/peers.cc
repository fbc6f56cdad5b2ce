// Peer drivers of bench_hnsw; compiled with -O3 -march=native (bench/hnsw/CMakeLists.txt).
#include "bench/hnsw/peers.h"

#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>

namespace bench_peers {
namespace {

// Drives hnswlib: every vector gets its row number as its label, so query answers with row
// numbers. The constructor fixes the capacity at n, which is why add must not be given more rows
// than that.
class Hnswlib final : public Peer {
 public:
  Hnswlib(std::size_t dim, std::size_t n, std::size_t m, std::size_t efc)
      : space_(dim), index_(&space_, n, m, efc, 100) {}
  void add(const float* data, std::size_t n, std::size_t dim, unsigned threads) {
    // One thread inserts rows in order; with several the order, and so the graph, can differ from
    // run to run.
    if (threads <= 1) {
      for (std::size_t i = 0; i < n; ++i) index_.addPoint(data + i * dim, i);
      return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        // The shared counter hands each row to exactly one worker, and a worker stops at its first
        // value of n or above.
        for (std::size_t i = next++; i < n; i = next++) index_.addPoint(data + i * dim, i);
      });
    }
    // The workers hold references to this frame's locals, so they must be joined before it
    // returns.
    for (auto& w : workers) w.join();
  }
  void set_ef(std::size_t ef) override { index_.setEf(ef); }
  void query(const float* q, std::size_t k, std::uint32_t* out) const override {
    auto result = index_.searchKnn(q, k);
    std::size_t r = result.size();
    for (std::size_t i = r; i < k; ++i) out[i] = 0xffffffffu;
    // The heap gives the farthest hit first, so slots fill backwards. With k = 5 and 3 hits,
    // out[3] and out[4] are already padded and the pops write out[2], out[1], out[0].
    while (!result.empty()) {
      out[--r] = static_cast<std::uint32_t>(result.top().second);
      result.pop();
    }
  }

 private:
  // Declared before index_, whose constructor takes its address.
  hnswlib::InnerProductSpace space_;
  hnswlib::HierarchicalNSW<float> index_;
};

class Faiss final : public Peer {
 public:
  Faiss(std::size_t dim, std::size_t m, std::size_t efc)
      : index_(static_cast<int>(dim), static_cast<int>(m), faiss::METRIC_INNER_PRODUCT) {
    // Must be set before add, since it steers how the graph is built.
    index_.hnsw.efConstruction = static_cast<int>(efc);
  }
  void add(const float* data, std::size_t n, unsigned threads) {
    omp_set_num_threads(static_cast<int>(threads));
    index_.add(static_cast<faiss::Index::idx_t>(n), data);
    // Queries run one at a time on the caller's threads.
    omp_set_num_threads(1);
  }
  void set_ef(std::size_t ef) override { index_.hnsw.efSearch = static_cast<int>(ef); }
  void query(const float* q, std::size_t k, std::uint32_t* out) const override {
    std::vector<float> dist(k);
    std::vector<faiss::Index::idx_t> labels(k);
    index_.search(1, q, static_cast<faiss::Index::idx_t>(k), dist.data(), labels.data());
    // FAISS marks a missing hit with label -1, which the cast turns into 0xffffffff.
    for (std::size_t r = 0; r < k; ++r) out[r] = static_cast<std::uint32_t>(labels[r]);
  }

 private:
  faiss::IndexHNSWFlat index_;
};

}  // namespace

std::unique_ptr<Peer> build_hnswlib(const float* data, std::size_t n, std::size_t dim,
                                    std::size_t m, std::size_t ef_construction,
                                    unsigned threads) {
  auto peer = std::make_unique<Hnswlib>(dim, n, m, ef_construction);
  // add is not part of Peer, so it is called while the concrete type is known.
  peer->add(data, n, dim, threads);
  return peer;
}

std::unique_ptr<Peer> build_faiss(const float* data, std::size_t n, std::size_t dim,
                                  std::size_t m, std::size_t ef_construction, unsigned threads) {
  auto peer = std::make_unique<Faiss>(dim, m, ef_construction);
  peer->add(data, n, threads);
  return peer;
}

}  // namespace bench_peers
