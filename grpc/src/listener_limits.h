#pragma once
// Pieces a side listener uses to stay up under hostile load: a pause that grows while
// accepts keep failing (out of descriptors, the failure repeats until something is
// released), a gate that lets one complaint through per period so a client cannot fill
// the log, and a count of open connections in total and per peer address so neither the
// whole port nor one address's share of it can be held by one client.
//
// Thread safety: LogGate and ConnectionCounts may be used from any thread; an
// AcceptBackoff belongs to one accept loop.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/ip/address.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/src/mutex.h"

namespace brivak::grpc {

// At most one line per `period`; the caller formats its line only when open() is true.
class LogGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogGate(Clock::duration period = std::chrono::seconds(10)) : period_(period) {}

  bool open(Clock::time_point now = Clock::now()) {
    MutexLock lock(mu_);
    if (last_ && now - *last_ < period_) return false;
    last_ = now;
    return true;
  }

 private:
  const Clock::duration period_;
  Mutex mu_;
  std::optional<Clock::time_point> last_ BRIVAK_GUARDED_BY(mu_);
};

// The pause after a failed accept: `first`, doubling up to `last`; back to nothing after a
// successful accept.
class AcceptBackoff {
 public:
  AcceptBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last) : first_(first), last_(last) {}

  std::chrono::milliseconds failed() {
    pause_ = std::clamp(pause_ * 2, first_, last_);
    return pause_;
  }
  // True when accepts had been failing until now.
  bool succeeded() {
    const bool was_failing = pause_.count() != 0;
    pause_ = std::chrono::milliseconds{0};
    return was_failing;
  }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds last_;
  std::chrono::milliseconds pause_{0};
};

// The configured cap, and at most 1/`share` of the open-file limit less `reserved`
// descriptors kept for the rest of the process; never below 1.
inline size_t descriptor_cap(size_t configured, uint64_t share, uint64_t reserved) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return configured;
  const uint64_t usable = rl.rlim_cur > reserved ? rl.rlim_cur - reserved : 1;
  return static_cast<size_t>(std::clamp<uint64_t>(usable / share, 1, configured));
}

// Open connections of one listener, in total and per peer address (IPv4 counted as its
// IPv4-mapped IPv6 form, so both spellings of one address share a count). The map holds
// only addresses with open connections, so it is bounded by the total cap.
class ConnectionCounts {
 public:
  enum class Admit { kAdmitted, kTotalCapReached, kPeerCapReached };

  ConnectionCounts(size_t total_cap, size_t peer_cap)
      : total_cap_(total_cap), peer_cap_(std::max<size_t>(1, peer_cap)) {}

  size_t total_cap() const { return total_cap_; }
  size_t peer_cap() const { return peer_cap_; }

  // Counts a new connection from `peer` unless a cap is reached.
  Admit try_add(const boost::asio::ip::address& peer) {
    const Key key = key_of(peer);
    MutexLock lock(mu_);
    if (total_ >= total_cap_) return Admit::kTotalCapReached;
    size_t& n = per_peer_[key];
    if (n >= peer_cap_) return Admit::kPeerCapReached;
    ++n;
    ++total_;
    return Admit::kAdmitted;
  }

  // Ends the count of a connection try_add admitted.
  void remove(const boost::asio::ip::address& peer) {
    const Key key = key_of(peer);
    MutexLock lock(mu_);
    auto it = per_peer_.find(key);
    if (it == per_peer_.end()) return;
    if (--it->second == 0) per_peer_.erase(it);
    --total_;
  }

  size_t open() {
    MutexLock lock(mu_);
    return total_;
  }

 private:
  using Key = boost::asio::ip::address_v6::bytes_type;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  static Key key_of(const boost::asio::ip::address& a) {
    return a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes()
                     : a.to_v6().to_bytes();
  }

  const size_t total_cap_;
  const size_t peer_cap_;
  Mutex mu_;
  size_t total_ BRIVAK_GUARDED_BY(mu_) = 0;
  std::unordered_map<Key, size_t, KeyHash> per_peer_ BRIVAK_GUARDED_BY(mu_);
};

}  // namespace brivak::grpc
