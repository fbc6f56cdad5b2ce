/*
 * Turns a decode failure into the text a client sees. The message is built from a fixed prefix,
 * the field path and a description chosen by the failure kind; only some kinds read the value or
 * the two wire types.
 */
#include "grpc/src/router/decode_error.h"

#include <fmt/format.h>

namespace brivak::grpc {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators; a new wire type needs its own case above.
  return "Unknown";
}

std::string DecodeError::description() const {
  switch (kind) {
    case DecodeErrorKind::kInvalidVarint: return "invalid varint";
    case DecodeErrorKind::kBufferUnderflow: return "buffer underflow";
    case DecodeErrorKind::kDelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeErrorKind::kRecursionLimitReached: return "recursion limit reached";
    case DecodeErrorKind::kUnexpectedEndGroupTag: return "unexpected end group tag";
    case DecodeErrorKind::kInvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    case DecodeErrorKind::kInvalidTagZero: return "invalid tag value: 0";
    case DecodeErrorKind::kInvalidKeyValue: return fmt::format("invalid key value: {}", value);
    case DecodeErrorKind::kInvalidWireTypeValue:
      return fmt::format("invalid wire type value: {}", value);
    case DecodeErrorKind::kInvalidWireType:
      // The type that was sent comes first, the declared one second.
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                         wire_type_name(expected));
    case DecodeErrorKind::kRejectedByParser: return "invalid message";
  }
  return {};
}

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  // The path is printed in stored order, so the field nearest the failure leads and the outermost
  // message comes last. With an empty path, the description directly follows the prefix.
  for (const auto& [msg, field] : path) {
    out.append(msg);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out.append(description());
  return out;
}

}  // namespace brivak::grpc
