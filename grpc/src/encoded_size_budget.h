#pragma once
// EncodedSizeBudget: the encoded length of an answer, added up while the answer is built,
// so that a small request cannot make the server hold a huge one. A handler adds the
// encoded size of each part before (or instead of) materialising it; once the total passes
// the limit it stops and answers `too_large()`, the router's own text for an answer over
// its service's encoding limit:
//
//   EncodedSizeBudget budget(kLimit);
//   for (const Item& item : items) {
//     if (!budget.add_message(kItemsField, item.ByteSizeLong())) return make_err(budget.too_large());
//     *resp.add_items() = item;
//   }
//
// Sizes follow the Protocol Buffers encoding the router sends, so the total equals the
// answer's encoded length when every field is counted once. Counting saturates.
// Thread safety: a plain value, used by one handler.

#include <grpcpp/support/status.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

class EncodedSizeBudget {
 public:
  explicit EncodedSizeBudget(uint64_t limit) : limit_(limit) {}

  // Adds `bytes` of whole encoded fields; false once the total exceeds the limit.
  bool add(uint64_t bytes) {
    used_ = bytes > kMax - used_ ? kMax : used_ + bytes;
    return !exceeded();
  }

  // Adds one length-delimited field (a nested message, a string, one element of a
  // repeated message or string) of `field_number` with a payload of `payload_bytes`.
  bool add_message(uint32_t field_number, uint64_t payload_bytes) {
    return add(length_delimited_size(field_number, payload_bytes));
  }

  bool exceeded() const { return used_ > limit_; }
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

  // OUT_OF_RANGE "Error, encoded message length too large: found {} bytes, the limit is:
  // {} bytes" with the bytes counted so far.
  RpcStatus too_large() const {
    return RpcStatus::make(
        ::grpc::StatusCode::OUT_OF_RANGE,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    used_, limit_));
  }

  static constexpr uint64_t varint_size(uint64_t v) {
    uint64_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  // Key of a field: the field number shifted past the three wire-type bits, as a varint.
  static constexpr uint64_t key_size(uint32_t field_number) {
    return varint_size(static_cast<uint64_t>(field_number) << 3);
  }

  // A length-delimited field: key, length prefix and payload.
  static constexpr uint64_t length_delimited_size(uint32_t field_number, uint64_t payload_bytes) {
    return key_size(field_number) + varint_size(payload_bytes) + payload_bytes;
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

 private:
  static constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

  const uint64_t limit_;
  uint64_t used_ = 0;
};

}  // namespace brivak::grpc
