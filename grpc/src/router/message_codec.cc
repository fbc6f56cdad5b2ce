/*
 * Checks encoded requests against their descriptor before protobuf parses them, and adjusts
 * protobuf's output for responses. Decoding first walks the bytes with one forward-moving cursor,
 * which yields a precise error and field path, and only then fills the message. Encoding lets
 * protobuf serialize and makes a second pass over those bytes only for types whose output could
 * differ. That per-type answer is computed once from the descriptor and cached, shared and per
 * thread.
 */
#include "grpc/src/router/message_codec.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/src/unicode.h"

namespace brivak::grpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// For a repeated field this is the wire type of one element; the packed form is accepted
// separately in field().
WireType expected_wire_type(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return WireType::kVarint;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return WireType::kSixtyFourBit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return WireType::kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::kStartGroup;
  }
  return WireType::kLengthDelimited;
}

// The value matters only for the kinds whose description prints it.
Err<DecodeError> fail(DecodeErrorKind kind, uint64_t value = 0) {
  DecodeError e;
  e.kind = kind;
  e.value = value;
  return make_err(std::move(e));
}

Err<DecodeError> wrong_wire_type(WireType actual, WireType expected) {
  DecodeError e;
  e.kind = DecodeErrorKind::kInvalidWireType;
  e.actual = actual;
  e.expected = expected;
  return make_err(std::move(e));
}

// A field key split in two: the low three bits are the wire type, the rest the field number. Key
// 18 gives tag 2 and wire type 2, length-delimited.
struct Key {
  uint32_t tag;
  WireType wire_type;
};

// Walks one encoded message. Every read is bounded by the end of the whole input (n_);
// nested messages only bound the loop that reads their fields, so a field that runs past
// its message's end is caught by the position check after that loop.
class Walker {
 public:
  // Keeps a pointer into the caller's bytes, which must outlive the walk.
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), n_(bytes.size()) {}

  Status<DecodeError> message(const Descriptor& type) {
    return fields(type, n_, MessageCodec::kRecursionLimit, /*map_entry=*/false);
  }

 private:
  // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. Padded forms
  // such as 0x80 0x00 are accepted.
  Result<uint64_t, DecodeError> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      // Input that ends inside a varint is reported as an invalid varint, not as an underflow.
      if (pos_ >= n_) return fail(DecodeErrorKind::kInvalidVarint);
      const uint8_t b = p_[pos_++];
      value |= uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) {
        // The tenth byte holds the 64th bit only.
        if (i == 9 && b >= 0x02) return fail(DecodeErrorKind::kInvalidVarint);
        return value;
      }
    }
    return fail(DecodeErrorKind::kInvalidVarint);
  }

  // The order of the checks decides which error is reported: key 6 has field number 0 as well, but
  // fails for its wire type. The 32-bit bound keeps tags at 536870911 or below, so the later casts
  // to int are lossless.
  Result<Key, DecodeError> key() {
    auto v = varint();
    if (v.is_err()) return make_err(std::move(v).error());
    const uint64_t k = *v;
    if (k > std::numeric_limits<uint32_t>::max()) {
      return fail(DecodeErrorKind::kInvalidKeyValue, k);
    }
    const uint64_t wt = k & 0x07;
    if (wt > 5) return fail(DecodeErrorKind::kInvalidWireTypeValue, wt);
    const uint32_t tag = static_cast<uint32_t>(k >> 3);
    if (tag == 0) return fail(DecodeErrorKind::kInvalidTagZero);
    return Key{tag, static_cast<WireType>(wt)};
  }

  // Reads a length prefix and checks that that many bytes remain.
  Result<size_t, DecodeError> length() {
    auto len = varint();
    if (len.is_err()) return make_err(std::move(len).error());
    // Compared by subtraction because pos_ + len could overflow for a huge length, while pos_
    // never exceeds n_.
    if (*len > n_ - pos_) return fail(DecodeErrorKind::kBufferUnderflow);
    return static_cast<size_t>(*len);
  }

  Status<DecodeError> fixed(size_t width) {
    if (n_ - pos_ < width) return fail(DecodeErrorKind::kBufferUnderflow);
    pos_ += width;
    return ok_status<DecodeError>();
  }

  // The fields of one message (or map entry) up to `end`. `budget` is the number of
  // nesting levels still allowed below this message.
  Status<DecodeError> fields(const Descriptor& type, size_t end, int budget, bool map_entry) {
    // An empty message, with pos_ already at end, is valid.
    while (pos_ < end) {
      auto k = key();
      if (k.is_err()) return make_err(std::move(k).error());
      const FieldDescriptor* f =
          (map_entry && k->tag > 2) ? nullptr : type.FindFieldByNumber(static_cast<int>(k->tag));
      if (f == nullptr) {
        // A failure inside an undeclared field adds no path entry at this level, as there is no
        // field name to give.
        BRIVAK_TRY(skip(k->wire_type, k->tag, budget));
        continue;
      }
      auto r = field(*f, k->wire_type, budget);
      if (r.is_err()) {
        // Each enclosing level appends its own pair while the error returns, which produces the
        // innermost-first order.
        DecodeError e = std::move(r).error();
        // Map entries are not messages of their own in the failure path: the map field
        // names the level.
        if (!map_entry) e.path.emplace_back(type.name(), f->name());
        return make_err(std::move(e));
      }
    }
    // With a nested length of 2 and the content 0x08 0x80 0x01, the varint ends one byte past end
    // and is caught here. The top level cannot overshoot, as its end is the end of the input.
    if (pos_ != end) return fail(DecodeErrorKind::kDelimitedLengthExceeded);
    return ok_status<DecodeError>();
  }

  // The budget is checked before the length is read, so even an empty message fails at the limit.
  // Map entries use up a level like other messages. The sum pos_ + len cannot overflow, since
  // length() has bounded len by what remains.
  Status<DecodeError> nested(const Descriptor& type, int budget, bool map_entry) {
    if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
    auto len = length();
    if (len.is_err()) return make_err(std::move(len).error());
    return fields(type, pos_ + *len, budget - 1, map_entry);
  }

  Status<DecodeError> field(const FieldDescriptor& f, WireType wt, int budget) {
    const WireType expected = expected_wire_type(f);
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (wt != WireType::kLengthDelimited) return wrong_wire_type(wt, expected);
      return nested(*f.message_type(), budget, f.is_map());
    }
    if (f.type() == FieldDescriptor::TYPE_GROUP) {
      if (wt != WireType::kStartGroup) return wrong_wire_type(wt, expected);
      // A declared group is walked only for its structure; its fields are not checked against the
      // group's type.
      return skip(wt, static_cast<uint32_t>(f.number()), budget);
    }
    // Numeric repeated fields are accepted packed or one by one, whichever form the schema
    // declares.
    if (f.is_repeated() && f.is_packable() && wt == WireType::kLengthDelimited) {
      return packed(expected);
    }
    if (wt != expected) return wrong_wire_type(wt, expected);
    switch (wt) {
      case WireType::kVarint: {
        auto v = varint();
        if (v.is_err()) return make_err(std::move(v).error());
        return ok_status<DecodeError>();
      }
      case WireType::kThirtyTwoBit:
        return fixed(4);
      case WireType::kSixtyFourBit:
        return fixed(8);
      case WireType::kLengthDelimited: {
        auto len = length();
        if (len.is_err()) return make_err(std::move(len).error());
        const std::string_view data(reinterpret_cast<const char*>(p_ + pos_), *len);
        // Only string fields are checked; bytes fields may hold anything.
        if (f.type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(data)) {
          return fail(DecodeErrorKind::kInvalidUtf8);
        }
        pos_ += *len;
        return ok_status<DecodeError>();
      }
      // Groups returned above, so these cases only complete the switch.
      case WireType::kStartGroup:
      case WireType::kEndGroup:
        break;
    }
    return wrong_wire_type(wt, expected);
  }

  // Walks elements until the declared length is used up; length 0 is an empty list. With length 6
  // and 4-byte elements, the second element ends 2 bytes too far: that is a length error if the
  // input has those bytes, and a buffer underflow if not.
  Status<DecodeError> packed(WireType element) {
    auto len = length();
    if (len.is_err()) return make_err(std::move(len).error());
    const size_t end = pos_ + *len;
    while (pos_ < end) {
      switch (element) {
        case WireType::kVarint: {
          auto v = varint();
          if (v.is_err()) return make_err(std::move(v).error());
          break;
        }
        case WireType::kThirtyTwoBit:
          BRIVAK_TRY(fixed(4));
          break;
        case WireType::kSixtyFourBit:
          BRIVAK_TRY(fixed(8));
          break;
        // Packable fields are numeric, so no element type leads here.
        case WireType::kLengthDelimited:
        case WireType::kStartGroup:
        case WireType::kEndGroup:
          return fail(DecodeErrorKind::kDelimitedLengthExceeded);
      }
    }
    if (pos_ != end) return fail(DecodeErrorKind::kDelimitedLengthExceeded);
    return ok_status<DecodeError>();
  }

  // Skips an undeclared field, whatever its wire type.
  Status<DecodeError> skip(WireType wt, uint32_t tag, int budget) {
    // Checked before the wire type, so at the deepest allowed level an undeclared scalar is
    // refused too, although a declared one is accepted.
    if (budget == 0) return fail(DecodeErrorKind::kRecursionLimitReached);
    switch (wt) {
      case WireType::kVarint: {
        auto v = varint();
        if (v.is_err()) return make_err(std::move(v).error());
        return ok_status<DecodeError>();
      }
      case WireType::kThirtyTwoBit:
        return fixed(4);
      case WireType::kSixtyFourBit:
        return fixed(8);
      case WireType::kLengthDelimited: {
        auto len = length();
        if (len.is_err()) return make_err(std::move(len).error());
        // The content is passed over unread, since without a descriptor it could be a string,
        // bytes or a message.
        pos_ += *len;
        return ok_status<DecodeError>();
      }
      case WireType::kStartGroup:
        // A group has no length: it ends at the end key with its own number, and each field inside
        // has one level less. Input that stops early ends the loop through key(), as an invalid
        // varint.
        for (;;) {
          auto k = key();
          if (k.is_err()) return make_err(std::move(k).error());
          if (k->wire_type == WireType::kEndGroup) {
            if (k->tag != tag) return fail(DecodeErrorKind::kUnexpectedEndGroupTag);
            return ok_status<DecodeError>();
          }
          BRIVAK_TRY(skip(k->wire_type, k->tag, budget - 1));
        }
      case WireType::kEndGroup:
        return fail(DecodeErrorKind::kUnexpectedEndGroupTag);
    }
    return fail(DecodeErrorKind::kUnexpectedEndGroupTag);
  }

  const uint8_t* p_;
  size_t n_;
  // Only moves forward and stays at or below n_; the subtractions n_ - pos_ depend on that.
  size_t pos_ = 0;
};

// ---- encoding ----

// Whether protobuf's serialization of a type can differ from the system's rules: the type
// (or a message below it) has a map field or a singular float/double without presence.
class RewriteNeeds {
 public:
  // The answer depends on the type alone, so a thread's copy never goes stale. Descriptor pointers
  // are the keys and entries are not removed, so descriptors must live as long as the process.
  bool needs(const Descriptor* type) {
    // Every call encodes its response: a per-thread copy of the answers keeps the shared
    // lock off that path once a thread has seen the type.
    thread_local std::unordered_map<const Descriptor*, bool> seen;
    if (auto it = seen.find(type); it != seen.end()) return it->second;
    const bool result = shared_needs(type);
    seen.emplace(type, result);
    return result;
  }

 private:
  bool shared_needs(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      auto it = cache_.find(type);
      if (it != cache_.end()) return it->second;
    }
    // Computed without the lock; two threads may do the same work, and emplace keeps the first of
    // two equal results.
    std::unordered_set<const Descriptor*> visiting;
    const bool result = compute(type, visiting);
    std::unique_lock lock(mu_);
    cache_.emplace(type, result);
    return result;
  }

  static bool compute(const Descriptor* type, std::unordered_set<const Descriptor*>& visiting) {
    // Stops endless recursion on types that contain themselves. False here means only that the
    // type is already being covered by this search, so just the root's result is cached, never an
    // inner one.
    if (!visiting.insert(type).second) return false;
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      // protobuf writes the key and value of a map entry even when they are defaults; rewrite()
      // drops those.
      if (f->is_map()) return true;
      const bool floating = f->type() == FieldDescriptor::TYPE_FLOAT ||
                            f->type() == FieldDescriptor::TYPE_DOUBLE;
      // protobuf writes -0.0 for such a field because its bits are not all zero, while the rules
      // here treat it as a default.
      if (floating && !f->is_repeated() && !f->has_presence()) return true;
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && compute(f->message_type(), visiting)) {
        return true;
      }
    }
    return false;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, bool> cache_;
};

RewriteNeeds& rewrite_needs() {
  static RewriteNeeds needs;
  return needs;
}

// Readers over protobuf's own output, which is well formed.
uint64_t read_varint(const uint8_t* p, size_t& pos) {
  uint64_t value = 0;
  // Needs a complete varint at pos; the end of the buffer is not checked.
  for (int shift = 0;; shift += 7) {
    const uint8_t b = p[pos++];
    value |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return value;
  }
}

// Inverse of read_varint: 300 becomes 0xAC 0x02.
void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Compares bits because -0.0 == 0.0 holds for floating values. memcpy copes with unaligned input;
// reading the sign as the top bit assumes a little-endian host, like the wire format.
bool is_negative_zero_bits(const uint8_t* p, WireType wt) {
  if (wt == WireType::kThirtyTwoBit) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return bits == 0x80000000u;
  }
  uint64_t bits;
  std::memcpy(&bits, p, 8);
  return bits == 0x8000000000000000ull;
}

// The mask clears the sign bit, so both zeros count as zero.
bool is_zero_bits(const uint8_t* p, WireType wt) {
  if (wt == WireType::kThirtyTwoBit) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return (bits & 0x7fffffffu) == 0;
  }
  uint64_t bits;
  std::memcpy(&bits, p, 8);
  return (bits & 0x7fffffffffffffffull) == 0;
}

void rewrite(const Descriptor& type, std::string_view in, bool map_entry, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t start = pos;
    const uint64_t k = read_varint(p, pos);
    const auto wt = static_cast<WireType>(k & 7);
    const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(k >> 3));
    const size_t value_start = pos;
    size_t payload_start = pos;
    size_t payload_len = 0;
    bool is_default = false;
    switch (wt) {
      case WireType::kVarint:
        is_default = read_varint(p, pos) == 0;
        break;
      case WireType::kThirtyTwoBit:
      case WireType::kSixtyFourBit: {
        const size_t width = wt == WireType::kThirtyTwoBit ? 4 : 8;
        is_default = is_zero_bits(p + pos, wt);
        // Fields with presence and repeated elements keep their -0.0, as there it carries
        // information. Map entries are left to the default check after the switch.
        if (!map_entry && f != nullptr && !f->is_repeated() && !f->has_presence() &&
            is_negative_zero_bits(p + pos, wt)) {
          pos += width;
          continue;  // -0.0 is a default value: not written
        }
        pos += width;
        break;
      }
      case WireType::kLengthDelimited:
        payload_len = static_cast<size_t>(read_varint(p, pos));
        payload_start = pos;
        pos += payload_len;
        is_default = payload_len == 0;
        break;
      case WireType::kStartGroup:
      case WireType::kEndGroup:
        // protobuf writes no groups for proto3 types; copy the rest unchanged.
        out.append(in.substr(start));
        return;
    }
    // An entry with an empty string key and the value 5 arrives as 0A 00 10 05 and leaves as 10
    // 05.
    if (map_entry && is_default) continue;
    // Only message fields whose content may change are taken apart; others are copied whole below.
    if (f != nullptr && wt == WireType::kLengthDelimited &&
        f->type() == FieldDescriptor::TYPE_MESSAGE &&
        (f->is_map() || rewrite_needs().needs(f->message_type()))) {
      // Built first because the length prefix precedes the content and may shrink: as map field 1,
      // the entry above goes from 0A 04 0A 00 10 05 to 0A 02 10 05. The key bytes are copied and
      // the old length is replaced.
      std::string sub;
      rewrite(*f->message_type(), in.substr(payload_start, payload_len), f->is_map(), sub);
      out.append(in.substr(start, value_start - start));
      append_varint(out, sub.size());
      out.append(sub);
      continue;
    }
    out.append(in.substr(start, pos - start));
  }
}

}  // namespace

Status<DecodeError> MessageCodec::validate(const Descriptor& type, std::string_view bytes) {
  return Walker(bytes).message(type);
}

Status<DecodeError> MessageCodec::decode(std::string_view bytes, google::protobuf::Message& out) {
  BRIVAK_TRY(validate(*out.GetDescriptor(), bytes));
  // Cleared only after validation, so a message that fails the walk leaves out untouched.
  out.Clear();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // The walk above already bounded the nesting; protobuf must not refuse what it accepted.
  in.SetRecursionLimit(std::numeric_limits<int>::max());
  // The merge can stop early at an end-group or zero tag, so the second test confirms that it
  // stopped at the end of the input.
  if (!out.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return fail(DecodeErrorKind::kRejectedByParser);
  }
  return ok_status<DecodeError>();
}

// True means encode() returns protobuf's bytes unchanged for this type.
bool MessageCodec::encodes_as_protobuf(const google::protobuf::Descriptor& type) {
  return !rewrite_needs().needs(&type);
}

std::string MessageCodec::encode(const google::protobuf::Message& message) {
  std::string raw;
  message.SerializeToString(&raw);
  if (!rewrite_needs().needs(message.GetDescriptor())) return raw;
  std::string out;
  // The rewrite only drops bytes, so the raw size is enough.
  out.reserve(raw.size());
  rewrite(*message.GetDescriptor(), raw, /*map_entry=*/false, out);
  return out;
}

}  // namespace brivak::grpc
