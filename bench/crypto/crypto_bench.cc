// Throughput of the at-rest encryption engine (AES-256-GCM-SIV with a fresh nonce per
// blob) for the blob sizes of log frames: seal and open, in MB/s.
//
// BRIVAK_BENCH_BIG=1 runs each case for 3 s instead of 0.3 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/src/encryption_engine.h"

namespace {

using brivak::storage::Bytes;
using brivak::storage::EncryptionEngine;
using Clock = std::chrono::steady_clock;

struct Rate {
  double mb_per_s;
  long long ops;
};

// Runs op in batches of 16 between clock reads, which spreads the cost of reading the clock. A
// batch may run past the deadline, so the rate divides by the time measured, not by the seconds
// asked for. For example, 160 calls of 4096 bytes in 0.001 s give 655.36 MB/s, with MB meaning
// 10^6 bytes.
template <typename F>
Rate measure(size_t bytes_per_op, double seconds, long long max_ops, F&& op) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  long long ops = 0;
  while (ops < max_ops && Clock::now() < deadline) {
    for (int i = 0; i < 16; ++i) op();
    ops += 16;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(bytes_per_op) * static_cast<double>(ops) / elapsed / 1e6, ops};
}

}  // namespace

int main() {
  // Only the variable's presence counts, so even BRIVAK_BENCH_BIG=0 selects the long run.
  const bool big = std::getenv("BRIVAK_BENCH_BIG") != nullptr;
  const double seconds = big ? 3.0 : 0.3;
  const long long max_ops = big ? 50'000'000 : 5'000'000;

  brivak::storage::SecretKey key;
  brivak::storage::fill_random(key.mutable_bytes());
  auto engine = EncryptionEngine::create(key);
  if (engine.is_err()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().to_string().c_str());
    return 1;
  }
  // Sealing and opening must be given the same associated data, or authentication fails on open.
  const Bytes aad(29, 0x5a);

  std::printf("%-10s %12s %12s %12s %12s\n", "blob", "seal MB/s", "open MB/s", "seal ops",
              "open ops");
  for (size_t size : {size_t{4096}, size_t{65536}}) {
    Bytes plaintext(size);
    brivak::storage::fill_random(plaintext);
    bool failed = false;
    Rate seal = measure(size, seconds, max_ops, [&] {
      auto blob = (*engine)->encrypt_with_aad(plaintext, aad);
      // Failures accumulate here and are checked after both timed loops, keeping reporting out of
      // the measurement.
      failed |= blob.is_err();
    });
    // One blob sealed outside the timing serves every open below, so the open figure holds no
    // sealing cost.
    auto blob = (*engine)->encrypt_with_aad(plaintext, aad);
    if (blob.is_err()) return 1;
    Rate open = measure(size, seconds, max_ops, [&] {
      auto opened = (*engine)->decrypt_with_aad(*blob, aad);
      failed |= opened.is_err();
    });
    if (failed) {
      std::fprintf(stderr, "a seal or open failed\n");
      return 1;
    }
    std::printf("%-10s %12.1f %12.1f %12lld %12lld\n",
                (std::to_string(size / 1024) + " KiB").c_str(), seal.mb_per_s, open.mb_per_s,
                seal.ops, open.ops);
  }
  return 0;
}
