/*
 * Checks the row-scanning dot product engines against a plain scalar loop, comparing results as
 * raw bits. Seeded random vectors feed both sides, so a failure repeats on the next run. One test
 * varies the length and the spread of magnitudes, the other the rows' placement in memory.
 */
#include "memory/src/memory_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace brivak::memory {
namespace {

// The plain loop every engine must reproduce bit for bit.
float plain_dot(const std::vector<float>& q, const std::vector<float>& v) {
  // Float addition rounds at each step, so this left-to-right order from +0.0 fixes the expected
  // bits; `v` must be at least as long as `q`.
  float s = 0.0f;
  for (size_t i = 0; i < q.size(); ++i) s += q[i] * v[i];
  return s;
}

struct Case {
  const char* name;
  size_t n;
  bool hard;  // magnitudes far apart, signed zeros and subnormals: a split sum would differ
};

// Advances the caller's generator, so adding or reordering calls changes the data of every later
// case.
std::vector<float> values(std::mt19937& rng, size_t n, bool hard) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = unit(rng);
    if (!hard) continue;
    switch (rng() % 6) {
      case 0: v[i] *= 1e7f; break;
      case 1: v[i] *= 1e-7f; break;
      case 2: v[i] = -0.0f; break;
      case 3: v[i] = std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 100); break;
      default: break;
    }
  }
  return v;
}

TEST(MemoryScan, EveryEngineMatchesThePlainLoopBitForBit) {
  // Lengths fall around multiples of 8: 384 is 48 * 8, while 389 leaves a tail of 5.
  const Case cases[] = {{"empty", 0, false},   {"one", 1, false},       {"short tail", 7, true},
                        {"one step", 8, false}, {"step and one", 9, true}, {"embedding", 384, false},
                        {"embedding hard", 384, true}, {"odd length", 389, true}};
  std::vector<std::pair<const char*, DotRowsFn>> engines = {{"portable", &dot_rows_portable}, {"dispatch", &dot_rows}};
  if (dot_rows_wide() != nullptr) engines.emplace_back("wide", dot_rows_wide());
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::vector<float> q = values(rng, c.n, c.hard);
    std::vector<std::vector<float>> rows;
    std::vector<const float*> ptrs;
    for (size_t j = 0; j < kScanRows; ++j) rows.push_back(values(rng, c.n, c.hard));
    for (const auto& r : rows) ptrs.push_back(r.data());
    for (const auto& [engine_name, engine] : engines) {
      float out[kScanRows];
      engine(q.data(), c.n, ptrs.data(), out);
      for (size_t j = 0; j < kScanRows; ++j) {
        // Comparing bits tells -0.0 from +0.0, which float equality would treat as equal.
        EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(plain_dot(q, rows[j])))
            << c.name << ", " << engine_name << ", row " << j;
      }
    }
  }
}

// Rows read at odd float offsets (as rows of other lengths would sit) give the same sums.
TEST(MemoryScan, UnalignedRowsGiveTheSameSums) {
  std::mt19937 rng(5);
  const size_t n = 384;
  const std::vector<float> q = values(rng, n, false);
  // The spare kScanRows floats make room for the shifts: the last row ends at n * kScanRows +
  // kScanRows - 1, one float inside the buffer.
  std::vector<float> storage = values(rng, n * kScanRows + kScanRows, true);
  std::vector<const float*> ptrs;
  for (size_t j = 0; j < kScanRows; ++j) ptrs.push_back(storage.data() + j * n + j);
  float out[kScanRows];
  dot_rows(q.data(), n, ptrs.data(), out);
  for (size_t j = 0; j < kScanRows; ++j) {
    const std::vector<float> row(ptrs[j], ptrs[j] + n);
    EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(plain_dot(q, row))) << "row " << j;
  }
}

}  // namespace
}  // namespace brivak::memory
