#pragma once
// The peer libraries of bench_hnsw behind a narrow interface, so that their drivers
// (peers.cc) are compiled with the flags those libraries are best at (-O3 -march=native:
// hnswlib then takes its AVX/AVX-512 paths) while the index under test keeps the project's.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench_peers {

class Peer {
 public:
  virtual ~Peer() = default;
  // Search breadth for the following queries (both peers keep it in the index).
  virtual void set_ef(std::size_t ef) = 0;
  // The k nearest labels of `q`, nearest first; missing ones are 0xffffffff.
  virtual void query(const float* q, std::size_t k, std::uint32_t* out) const = 0;
};

// hnswlib HierarchicalNSW over inner products: `n` vectors of `dim` floats from `data`,
// added by `threads` threads (1: in order). The data must outlive nothing: it is copied.
std::unique_ptr<Peer> build_hnswlib(const float* data, std::size_t n, std::size_t dim,
                                    std::size_t m, std::size_t ef_construction,
                                    unsigned threads);

// FAISS IndexHNSWFlat over inner products, built on `threads` OpenMP threads.
std::unique_ptr<Peer> build_faiss(const float* data, std::size_t n, std::size_t dim,
                                  std::size_t m, std::size_t ef_construction, unsigned threads);

}  // namespace bench_peers
