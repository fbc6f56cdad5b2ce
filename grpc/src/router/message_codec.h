#pragma once
// MessageCodec: the system's Protocol Buffers rules on top of the generated code.
//
// Decoding: before protobuf parses a request, `validate` walks the wire bytes under the
// message's descriptor and reports the first fault with the exact text clients see
// (DecodeError). It accepts exactly what the rules allow: undeclared fields are skipped
// whatever their wire type (groups included), repeated numeric fields come packed or
// unpacked, the last occurrence of a singular field wins, string fields must be UTF-8, and
// nesting of messages and groups is limited to 100 levels. Every read is bounded by the
// end of the whole input; a nested message whose fields end elsewhere than its announced
// length fails with "delimited length exceeded".
//
// Encoding: fields in ascending number, fields at their default not written — which
// protobuf's own serializer does except in two places that `encode` mends: a singular
// float or double holding -0.0 is left out like +0.0, and inside a map entry a key or value
// at its default is left out (an entry of two empty strings is written with length 0).
//
// Thread safety: all functions may be called concurrently.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "grpc/src/router/decode_error.h"

namespace brivak::grpc {

class MessageCodec {
 public:
  // Nesting depth of messages and groups that decoding accepts.
  static constexpr int kRecursionLimit = 100;

  // Checks that `bytes` is a valid encoding of `type`.
  static Status<DecodeError> validate(const google::protobuf::Descriptor& type,
                                      std::string_view bytes);

  // validate, then parse into `out` (cleared first). A message that validates always
  // parses.
  static Status<DecodeError> decode(std::string_view bytes, google::protobuf::Message& out);

  // The encoding of `message` by the rules above. Precondition: its encoded size fits
  // protobuf's 2 GiB serialization limit (callers check `encoded_size_hint` first).
  static std::string encode(const google::protobuf::Message& message);

  // Whether encode() of every message of `type` equals protobuf's own serialization (no
  // map and no singular float or double without presence anywhere below it), so callers
  // may serialize such messages straight into a buffer of ByteSizeLong() bytes.
  static bool encodes_as_protobuf(const google::protobuf::Descriptor& type);

  // protobuf's size of `message`, an upper bound of encode(message).size().
  static uint64_t encoded_size_hint(const google::protobuf::Message& message) {
    return message.ByteSizeLong();
  }
};

}  // namespace brivak::grpc
