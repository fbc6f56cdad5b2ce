#pragma once
// Seeded synthetic texts and latency summaries shared by the agent-memory benchmarks
// (bench_memory_text, bench_memory).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brivak::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Word ranks with probability proportional to 1 / rank^s.
class Zipf {
 public:
  Zipf(size_t n, double s) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
      cdf_[i] = sum;
    }
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min(cdf_.size() - 1,
                    static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()));
  }

 private:
  std::vector<double> cdf_;
};

// `n` distinct lower-case words of 3 to 10 letters.
inline std::vector<std::string> make_vocabulary(std::mt19937_64& rng, size_t n) {
  std::set<std::string> seen;
  std::vector<std::string> words;
  std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
  while (words.size() < n) {
    std::string w;
    const int l = len(rng);
    for (int i = 0; i < l; ++i) w.push_back(static_cast<char>('a' + letter(rng)));
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// A corpus of `count` texts of 8 to 40 Zipf-drawn words, and a query generator over the
// same vocabulary.
struct Corpus {
  static constexpr size_t kVocabulary = 30000;

  explicit Corpus(size_t count, uint64_t seed = 20261217)
      : rng(seed), vocab(make_vocabulary(rng, kVocabulary)), zipf(kVocabulary, 1.0) {
    std::uniform_int_distribution<int> words(8, 40);
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) texts.push_back(words_text(words(rng)));
  }

  std::string words_text(int n) {
    std::string t;
    for (int w = 0; w < n; ++w) {
      if (w) t.push_back(' ');
      t += vocab[zipf(rng)];
    }
    return t;
  }

  std::mt19937_64 rng;
  std::vector<std::string> vocab;
  Zipf zipf;
  std::vector<std::string> texts;
};

struct Latency {
  double p50_us = 0, p99_us = 0, qps = 0;
};

inline Latency summarize(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double u : us) total += u;
  return Latency{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
                 static_cast<double>(us.size()) / (total / 1e6)};
}

// The table rows comparing two latency summaries: p50 and p99 (ratio peer / ours) and the
// rate (ratio ours / peer), so a ratio above 1 always favours ours.
inline void print_latency_rows(const char* title, const char* peer_name, const Latency& ours, const Latency& peer) {
  std::printf("%-40s %14s %14s %8s\n", title, "brivak", peer_name, "ratio");
  std::printf("%-40s %12.1fus %12.1fus %7.2fx\n", "p50 latency (lower is better)", ours.p50_us, peer.p50_us,
              peer.p50_us / ours.p50_us);
  std::printf("%-40s %12.1fus %12.1fus %7.2fx\n", "p99 latency (lower is better)", ours.p99_us, peer.p99_us,
              peer.p99_us / ours.p99_us);
  std::printf("%-40s %14.0f %14.0f %7.2fx\n", "per second", ours.qps, peer.qps, ours.qps / peer.qps);
}

// A size from the environment variable `var`, else `fallback`; at least 1.
inline size_t size_from_env(const char* var, size_t fallback) {
  size_t n = fallback;
  if (const char* v = std::getenv(var)) n = std::strtoul(v, nullptr, 10);
  return n == 0 ? 1 : n;
}

}  // namespace brivak::bench
