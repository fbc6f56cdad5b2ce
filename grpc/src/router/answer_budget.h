#pragma once
// AnswerBudget: the encoded size of an answer, counted while the answer is built, so a
// small request cannot make the server build a huge one. A handler adds the encoded size
// of each part before it copies the part in; once the total passes the limit it stops
// building and answers `too_large()`:
//
//   AnswerBudget budget;  // kMaxAnswerBytes
//   for (const Item& item : items) {
//     if (!budget.add_field(kEntriesField, item.ByteSizeLong())) {
//       return make_err(budget.too_large());
//     }
//     *resp.add_entries() = item;
//   }
//
// Sizes are those of the Protocol Buffers encoding the router sends, so the total equals
// the response's encoded length when every part is counted once. Counting saturates
// instead of wrapping.
// Thread safety: a plain value, used by one handler.

#include <grpcpp/support/status.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/src/mutex.h"

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

// The largest answer any service builds: VectorIndexService's encoding limit, and the
// limit of every service whose own is larger or not set (64 MiB).
inline constexpr uint64_t kMaxAnswerBytes = 64ull * 1024 * 1024;

class AnswerBudget {
 public:
  explicit AnswerBudget(uint64_t limit = kMaxAnswerBytes) : limit_(limit) {}

  // Adds `bytes` already encoded (whole fields). False once the total exceeds the limit.
  bool add(uint64_t bytes) {
    used_ = bytes > kMax - used_ ? kMax : used_ + bytes;
    return !exceeded();
  }

  // Adds one length-delimited field (one element of a repeated message, a nested message)
  // of `field_number` whose payload is `payload_bytes` long. False once over the limit.
  bool add_field(uint32_t field_number, uint64_t payload_bytes) {
    return add(field_size(field_number, payload_bytes));
  }

  // True when `bytes` more would still be within the limit.
  bool fits(uint64_t bytes) const { return bytes <= limit_ && used_ <= limit_ - bytes; }

  // Encoded size of a length-delimited field: key, length prefix and payload.
  static constexpr uint64_t field_size(uint32_t field_number, uint64_t payload_bytes) {
    return key_size(field_number) + varint_size(payload_bytes) + payload_bytes;
  }

  // Encoded size of a singular string or bytes field: nothing when empty (left out).
  static constexpr uint64_t bytes_field_size(uint32_t field_number, uint64_t length) {
    return length == 0 ? 0 : field_size(field_number, length);
  }

  // A varint field that is written (a proto3 scalar other than 0, or one with explicit
  // presence).
  static constexpr uint64_t varint_field_size(uint32_t field_number, uint64_t value) {
    return key_size(field_number) + varint_size(value);
  }

  // A 32-bit fixed field (float) that is written.
  static constexpr uint64_t fixed32_field_size(uint32_t field_number) {
    return key_size(field_number) + 4;
  }

  // Key of a field: the field number shifted past the three wire-type bits, as a varint.
  static constexpr uint64_t key_size(uint32_t field_number) {
    return varint_size(static_cast<uint64_t>(field_number) << 3);
  }

  static constexpr uint64_t varint_size(uint64_t v) {
    uint64_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  bool exceeded() const { return used_ > limit_; }
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

  // OUT_OF_RANGE "Error, encoded message length too large: found {} bytes, the limit is:
  // {} bytes" with the bytes counted so far: the router's text for an answer over its
  // service's encoding limit.
  RpcStatus too_large() const {
    return RpcStatus::make(
        ::grpc::StatusCode::OUT_OF_RANGE,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    used_, limit_));
  }

 private:
  static constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t limit_;
  uint64_t used_ = 0;
};

// The bytes of encoded answers handed to grpc and not yet delivered, across all calls. A
// peer that stops reading (a zero flow-control window) keeps its answers in memory until
// its call ends; past the limit a further answer is refused instead of held.
// Thread safety: all members may be called concurrently.
class AnswersInFlight {
 public:
  static constexpr uint64_t kDefaultLimit = 256ull * 1024 * 1024;

  explicit AnswersInFlight(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // The one instance the router charges.
  static AnswersInFlight& process() {
    static AnswersInFlight* instance = new AnswersInFlight();  // never destroyed: calls may end at exit
    return *instance;
  }

  // Reserves `bytes`; false, reserving nothing, when the total would pass the limit.
  bool try_reserve(uint64_t bytes) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }

  void release(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

  // RESOURCE_EXHAUSTED "Too many answers waiting for their readers: {} bytes held, the
  // limit is: {} bytes".
  RpcStatus refusal() const {
    return RpcStatus::make(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Too many answers waiting for their readers: {} bytes held, the limit is: {} "
                    "bytes",
                    held(), limit_));
  }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// The bytes of encoded answers handed to grpc and not yet delivered, per connection (named
// by grpc's peer text, which is unique among open connections), so one client that stops
// reading cannot spend the process-wide allowance alone. An answer that would take a
// connection past the limit is refused unless the connection holds nothing else: a single
// answer of any size the service allows still goes out.
// Thread safety: all members may be called concurrently.
class AnswersPerConnection {
 public:
  static constexpr uint64_t kDefaultLimit = 16ull * 1024 * 1024;

  explicit AnswersPerConnection(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // The one instance the router charges.
  static AnswersPerConnection& process() {
    static AnswersPerConnection* instance = new AnswersPerConnection();  // never destroyed: calls may end at exit
    return *instance;
  }

  // Reserves `bytes` for `connection`; false, reserving nothing, when refused. `held` is
  // set to what the connection held before.
  bool try_reserve(const std::string& connection, uint64_t bytes, uint64_t& held) {
    Shard& shard = shard_of(connection);
    MutexLock lock(shard.mu);
    auto it = shard.held.find(connection);
    held = it == shard.held.end() ? 0 : it->second;
    if (held > 0 && (bytes > limit_ || held > limit_ - bytes)) return false;
    // Only connections holding bytes have an entry: an empty answer, which release() never
    // hands back, must not leave one behind for every connection that got it.
    if (bytes == 0) return true;
    if (it == shard.held.end()) {
      shard.held.emplace(connection, bytes);
    } else {
      it->second += bytes;
    }
    return true;
  }

  void release(const std::string& connection, uint64_t bytes) {
    Shard& shard = shard_of(connection);
    MutexLock lock(shard.mu);
    auto it = shard.held.find(connection);
    if (it == shard.held.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) shard.held.erase(it);
  }

  uint64_t held(const std::string& connection) {
    Shard& shard = shard_of(connection);
    MutexLock lock(shard.mu);
    auto it = shard.held.find(connection);
    return it == shard.held.end() ? 0 : it->second;
  }

  // How many connections hold answer bytes.
  size_t connections_holding() {
    size_t n = 0;
    for (Shard& shard : shards_) {
      MutexLock lock(shard.mu);
      n += shard.held.size();
    }
    return n;
  }

  uint64_t limit() const { return limit_; }

  // RESOURCE_EXHAUSTED "Too many answers waiting for this connection's reader: {} bytes
  // held, the limit is: {} bytes".
  RpcStatus refusal(uint64_t held) const {
    return RpcStatus::make(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Too many answers waiting for this connection's reader: {} bytes held, the limit is: {} "
                    "bytes",
                    held, limit_));
  }

 private:
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, uint64_t> held BRIVAK_GUARDED_BY(mu);
  };
  Shard& shard_of(const std::string& connection) {
    return shards_[std::hash<std::string>()(connection) % shards_.size()];
  }

  const uint64_t limit_;
  std::array<Shard, 16> shards_;
};

// The charge of one unary answer, to its connection and to the process, from the moment it
// is handed to grpc until the call is done; released by release() or the destructor.
// Thread safety: none; owned by one call.
class AnswerCharge {
 public:
  AnswerCharge(AnswersInFlight& process, AnswersPerConnection& connections)
      : process_(process), connections_(connections) {}
  AnswerCharge() : AnswerCharge(AnswersInFlight::process(), AnswersPerConnection::process()) {}
  ~AnswerCharge() { release(); }
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;

  // Charges `bytes` of answer on `connection`; the refusal to answer instead when either
  // limit would be passed (nothing is then charged). At most once per call.
  std::optional<RpcStatus> take(std::string connection, uint64_t bytes) {
    uint64_t held = 0;
    if (!connections_.try_reserve(connection, bytes, held)) return connections_.refusal(held);
    if (!process_.try_reserve(bytes)) {
      connections_.release(connection, bytes);
      return process_.refusal();
    }
    connection_ = std::move(connection);
    bytes_ = bytes;
    return std::nullopt;
  }

  void release() {
    if (bytes_ == 0) return;
    process_.release(bytes_);
    connections_.release(connection_, bytes_);
    bytes_ = 0;
  }

 private:
  AnswersInFlight& process_;
  AnswersPerConnection& connections_;
  std::string connection_;
  uint64_t bytes_ = 0;
};

}  // namespace brivak::grpc
