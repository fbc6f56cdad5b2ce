#pragma once
// Dot products for the memory's exact vector lane, several stored vectors at a time.
//
// Every product is summed the way the plain loop `s = 0; for i: s += q[i] * v[i]` does it
// in 32-bit floats: each product rounded, then added in index order from 0. The wide
// engine keeps that order (one vector lane per stored vector, never a split sum), so every
// engine gives the same bits as the portable one; only the speed differs.
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>

namespace brivak::memory {

// Stored vectors handed to dot_rows at once; callers pad a short group with any readable
// vector of `n` floats and discard those results.
inline constexpr size_t kScanRows = 16;

// out[j] = the dot product of q and rows[j] (each of n floats), j < kScanRows, each summed
// in index order as above. Picks the widest engine the processor has.
void dot_rows(const float* q, size_t n, const float* const* rows, float* out);

// The portable engine, and the wide one (nullptr when the processor lacks it); for tests.
void dot_rows_portable(const float* q, size_t n, const float* const* rows, float* out);
using DotRowsFn = void (*)(const float* q, size_t n, const float* const* rows, float* out);
DotRowsFn dot_rows_wide();

// The sum of q[i] * codes[i] over i < n, in floats, in an order of the engine's choosing:
// an estimate whose rounding EmbeddingTable::Sketch's slack accounts for.
float approximate_dot(const float* q, const int8_t* codes, size_t n);
float approximate_dot_portable(const float* q, const int8_t* codes, size_t n);
using ApproximateDotFn = float (*)(const float* q, const int8_t* codes, size_t n);
ApproximateDotFn approximate_dot_wide();

}  // namespace brivak::memory
