#pragma once
// DecodeError: why a request message is not a valid encoding of its message type, with the
// nesting path of fields the failure passed through (innermost first).
// message() gives the status text the router answers with, e.g.
//   "failed to decode Protobuf message: NamespaceQuota.max_vectors: SetQuotaRequest.quota:
//    invalid varint".
// Thread safety: a plain value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivak::grpc {

// Wire types as the Protocol Buffers encoding numbers them (never renumber).
enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType t);

enum class DecodeErrorKind : uint8_t {
  kInvalidVarint,            // a varint longer than 10 bytes, overflowing, or cut short
  kBufferUnderflow,          // a length or fixed-width value runs past the end of the data
  kDelimitedLengthExceeded,  // a nested message's fields run past its own length
  kRecursionLimitReached,    // nesting of messages or groups reached 100 levels
  kUnexpectedEndGroupTag,    // an end-group key without its start
  kInvalidUtf8,              // a string field that is not UTF-8
  kInvalidTagZero,           // field number 0
  kInvalidKeyValue,          // a key above 4294967295 (`value`)
  kInvalidWireTypeValue,     // a wire type above 5 (`value`)
  kInvalidWireType,          // a declared field sent with another wire type
  kRejectedByParser,         // protobuf refused what the walk accepted (never expected)
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kInvalidVarint;
  uint64_t value = 0;                           // kInvalidKeyValue, kInvalidWireTypeValue
  WireType actual = WireType::kVarint;          // kInvalidWireType
  WireType expected = WireType::kVarint;        // kInvalidWireType
  // (message name, field name) per level, innermost first. The names point into the
  // descriptor pool, which lives as long as the process.
  std::vector<std::pair<std::string_view, std::string_view>> path;

  // The description alone, e.g. "invalid wire type: LengthDelimited (expected Varint)".
  std::string description() const;
  // "failed to decode Protobuf message: " + "{message}.{field}: " per level + description.
  std::string message() const;
};

}  // namespace brivak::grpc
