#pragma once
// The profiling switch of the vector index, read from the environment once per process.
// Its only effect is one line on standard error at the first bulk index build; no profile
// file is written.
// Thread safety: `hnsw_profiling_init` is a one-time initialisation (concurrent first
// callers wait for the one that runs it); the other functions are safe from any thread.

#include <string>

namespace brivak::index {

// Reads BRIVAK_PROFILING on the first call of the process: on for "1" or a value whose
// lower-case form is "true". When on, writes "[BRIVAK] Profiling enabled. Output: <path>"
// to standard error. Later calls do nothing, whatever the environment says by then.
void hnsw_profiling_init();

// What the first `hnsw_profiling_init` recorded (false before it ran).
bool hnsw_profiling_enabled();

// BRIVAK_PROFILE_FILE when set and valid UTF-8, else "/tmp/brivak_profile.json".
std::string get_profile_path();

}  // namespace brivak::index
