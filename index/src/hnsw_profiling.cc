/*
 * Turns two environment variables into a process-wide switch and an output path. The initialiser
 * parses the switch once and stores it in an atomic flag, which later queries read without
 * touching the environment.
 */
#include "index/src/hnsw_profiling.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/src/unicode.h"

namespace brivak::index {
namespace {

std::atomic<bool> g_profiling_enabled{false};

bool switch_is_on(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  if (v == "1") return true;
  // Fixes the length before the loop indexes v[0] to v[3]; a trailing space after the word is
  // refused here.
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

}  // namespace

std::string get_profile_path() {
  const char* value = std::getenv("BRIVAK_PROFILE_FILE");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return "/tmp/brivak_profile.json";
}

void hnsw_profiling_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool on = switch_is_on(std::getenv("BRIVAK_PROFILING"));
    g_profiling_enabled.store(on, std::memory_order_release);
    if (on) {
      const std::string line = "[BRIVAK] Profiling enabled. Output: " + get_profile_path() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  });
}

bool hnsw_profiling_enabled() { return g_profiling_enabled.load(std::memory_order_acquire); }

}  // namespace brivak::index
