/*
 * Pins down MessageCodec's behaviour against wire bytes written out by hand. The malformed-input
 * table goes through validate alone and compares the resulting text, the decoding test goes
 * through decode and reads the parsed fields back, and the encoding table builds messages, encodes
 * them and compares bytes. The last test feeds random and mutated bytes to decode and checks that
 * validation and protobuf's parser agree on what is acceptable. The tests share only small
 * stateless helpers, so their order does not matter.
 */
#include "grpc/src/router/message_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proto/collection.pb.h"
#include "proto/context.pb.h"
#include "proto/kv.pb.h"
#include "proto/namespace.pb.h"
#include "proto/policy.pb.h"
#include "proto/semantic_cache.pb.h"
#include "proto/vector_index.pb.h"

namespace brivak::grpc {
namespace {

namespace pb = ::brivak::v1;
using google::protobuf::Descriptor;

// Taking ints lets the tables write bytes such as 0xff without a cast, since a braced list of char
// would reject them as narrowing where char is signed. Zero bytes are kept because the string
// grows by push_back, not from a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string repeat(int byte, int n) { return std::string(static_cast<size_t>(n), static_cast<char>(byte)); }

// The loop variable has to be unsigned: with a signed char, a byte of 0x80 or more would give a
// negative index into kDigits. For example 0x96 splits into 9 and 6 and prints as "96".
std::string hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Folds both outcomes into one string so that accepted and rejected inputs fit the same table. It
// calls validate only, so protobuf's parser plays no part in these cases.
std::string decode_text(const Descriptor* type, const std::string& wire) {
  auto r = MessageCodec::validate(*type, wire);
  return r.is_ok() ? "ok" : r.error().message();
}

// Error texts name the innermost field first and then each enclosing one. In the first case 0x12
// opens field 2 (quota) with length 11, 0x10 starts field 2 inside it (max_vectors), and the ten
// 0xff bytes never end the varint, hence "NamespaceQuota.max_vectors: SetQuotaRequest.quota".
TEST(MessageCodec, MalformedEncodingsAnswerTheirExactText) {
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
    std::string text;
  };
  // A key is the field number times 8 plus the wire type: 0x4b is 9 * 8 + 3, a group start for
  // field 9, 0x4c is its end, and 0x54 ends field 10 instead. The key above 32 bits carries 0x10
  // in its fifth byte, 16 << 28 = 4294967296. Two packed-float cases announce five bytes and
  // differ only in what follows: with nothing after them the second float hits the end of the
  // input (underflow), while with more bytes it reads eight in total and overruns the announced
  // five (length exceeded).
  const std::vector<Case> cases = {
      {"bad varint inside a nested quota", pb::SetQuotaRequest::descriptor(),
       bytes({0x12, 0x0b, 0x10}) + repeat(0xff, 10),
       p + "NamespaceQuota.max_vectors: SetQuotaRequest.quota: invalid varint"},
      {"tenth varint byte above 1", pb::KvPutRequest::descriptor(),
       bytes({0x20}) + repeat(0xff, 9) + bytes({0x02}), p + "KvPutRequest.ttl_seconds: invalid varint"},
      {"varint cut by the end of the input", pb::KvPutRequest::descriptor(), bytes({0x20, 0x96}),
       p + "KvPutRequest.ttl_seconds: invalid varint"},
      {"non-UTF-8 namespace", pb::KvPutRequest::descriptor(), bytes({0x0a, 0x02, 0xc3, 0x28}),
       p + "KvPutRequest.namespace: invalid string value: data is not UTF-8 encoded"},
      {"bytes fields are not checked for UTF-8", pb::KvPutRequest::descriptor(),
       bytes({0x12, 0x02, 0xc3, 0x28}), "ok"},
      {"wrong wire type in the second batch entry", pb::KvBatchPutRequest::descriptor(),
       bytes({0x12, 0x00, 0x12, 0x02, 0x1a, 0x00}),
       p + "KvPutEntry.ttl_seconds: KvBatchPutRequest.entries: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {"field number 0", pb::KvGetRequest::descriptor(), bytes({0x00}), p + "invalid tag value: 0"},
      {"wire type 6", pb::KvGetRequest::descriptor(), bytes({0x0e}), p + "invalid wire type value: 6"},
      {"key above 32 bits", pb::KvGetRequest::descriptor(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       p + "invalid key value: 4294967296"},
      {"length past the end", pb::KvGetRequest::descriptor(), bytes({0x0a, 0x05, 0x61}),
       p + "KvGetRequest.namespace: buffer underflow"},
      {"nested fields past the nested length", pb::SetQuotaRequest::descriptor(),
       bytes({0x12, 0x01, 0x08, 0x96, 0x01}), p + "SetQuotaRequest.quota: delimited length exceeded"},
      {"nested length past the end", pb::SetQuotaRequest::descriptor(), bytes({0x12, 0x09, 0x08}),
       p + "SetQuotaRequest.quota: buffer underflow"},
      {"declared field sent as end group", pb::KvGetRequest::descriptor(), bytes({0x0c}),
       p + "KvGetRequest.namespace: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"lone end group of an undeclared field", pb::KvGetRequest::descriptor(), bytes({0x4c}),
       p + "unexpected end group tag"},
      {"group closed by another field's end", pb::KvGetRequest::descriptor(), bytes({0x4b, 0x54}),
       p + "unexpected end group tag"},
      {"group never closed", pb::KvGetRequest::descriptor(), bytes({0x4b, 0x08, 0x01}),
       p + "invalid varint"},
      {"100 nested undeclared groups", pb::KvGetRequest::descriptor(),
       repeat(0x4b, 100) + repeat(0x4c, 100), "ok"},
      {"101 nested undeclared groups", pb::KvGetRequest::descriptor(),
       repeat(0x4b, 101) + repeat(0x4c, 101), p + "recursion limit reached"},
      {"bad UTF-8 in a context section name", pb::ContextQueryRequest::descriptor(),
       bytes({0x1a, 0x04, 0x0a, 0x02, 0xc3, 0x28}),
       p + "ContextSection.name: ContextQueryRequest.sections: invalid string value: data is not "
           "UTF-8 encoded"},
      {"bad varint in an index config", pb::CreateIndexRequest::descriptor(),
       bytes({0x1a, 0x0b, 0x20}) + repeat(0xff, 10),
       p + "HnswConfig.ef_search: CreateIndexRequest.config: invalid varint"},
      {"packed floats cut at the end", pb::InsertBatchRequest::descriptor(),
       bytes({0x1a, 0x05, 0x00, 0x00, 0x80, 0x3f, 0x00}), p + "InsertBatchRequest.vectors: buffer underflow"},
      {"packed floats not a multiple of four", pb::InsertBatchRequest::descriptor(),
       bytes({0x1a, 0x05, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x0a, 0x01, 0x61, 0x00}),
       p + "InsertBatchRequest.vectors: delimited length exceeded"},
      {"float sent as varint", pb::InsertBatchRequest::descriptor(), bytes({0x18, 0x01}),
       p + "InsertBatchRequest.vectors: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"float threshold sent as varint", pb::SemanticCacheGetRequest::descriptor(), bytes({0x20, 0x01}),
       p + "SemanticCacheGetRequest.similarity_threshold: invalid wire type: Varint (expected "
           "ThirtyTwoBit)"},
      {"bad embedding in a document", pb::AddDocumentsRequest::descriptor(),
       bytes({0x1a, 0x02, 0x15, 0x00}),
       p + "Document.embedding: AddDocumentsRequest.documents: buffer underflow"},
      {"non-UTF-8 map value", pb::CreateNamespaceRequest::descriptor(),
       bytes({0x22, 0x04, 0x12, 0x02, 0xc3, 0x28}),
       p + "CreateNamespaceRequest.metadata: invalid string value: data is not UTF-8 encoded"},
      {"map entry sent as varint", pb::CreateNamespaceRequest::descriptor(), bytes({0x20, 0x01}),
       p + "CreateNamespaceRequest.metadata: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key with a wrong wire type", pb::EvaluatePolicyRequest::descriptor(),
       bytes({0x32, 0x02, 0x08, 0x01}),
       p + "EvaluatePolicyRequest.context: invalid wire type: Varint (expected LengthDelimited)"},
      {"sixty-four-bit undeclared field cut short", pb::KvGetRequest::descriptor(),
       bytes({0x49, 0x00, 0x00}), p + "buffer underflow"},
      {"undeclared fields of every wire type", pb::KvGetRequest::descriptor(),
       bytes({0x48, 0x96, 0x01, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 0x5a, 0x01, 0xff, 0x65, 1, 2, 3, 4,
              0x6b, 0x08, 0x01, 0x6c}),
       "ok"},
      {"unpacked floats", pb::InsertBatchRequest::descriptor(),
       bytes({0x1d, 0x00, 0x00, 0x80, 0x3f, 0x1d, 0x00, 0x00, 0x00, 0x40}), "ok"},
      {"empty message", pb::ListNamespacesRequest::descriptor(), "", "ok"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace adds
  // the case name to the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.type, c.wire), c.text) << hex(c.wire);
  }
}

// Covers the step after validation: the values protobuf stores for encodings that are legal but
// unusual.
TEST(MessageCodec, DecodeParsesWhatValidates) {
  // Unknown fields are skipped, packed and unpacked floats mix, the last scalar wins and a
  // nested message given twice merges.
  pb::InsertBatchRequest batch;
  // Field 1 arrives as "a" and then "b". Field 3 comes once unpacked (0x1d, 1.0) and once packed
  // (0x1a with length 4, 2.0), and both append to the same list in wire order. 0x78 0x05 is field
  // 15 as a varint, which the message does not declare.
  ASSERT_TRUE(MessageCodec::decode(bytes({0x0a, 0x01, 0x61, 0x0a, 0x01, 0x62, 0x1d, 0x00, 0x00,
                                          0x80, 0x3f, 0x1a, 0x04, 0x00, 0x00, 0x00, 0x40, 0x78,
                                          0x05}),
                                   batch)
                  .is_ok());
  EXPECT_EQ(batch.index_name(), "b");
  // Stops the test here on a wrong size, because the element reads below would otherwise index
  // past the end.
  ASSERT_EQ(batch.vectors_size(), 2);
  EXPECT_EQ(batch.vectors(0), 1.0f);
  EXPECT_EQ(batch.vectors(1), 2.0f);

  pb::SetQuotaRequest quota;
  // The first quota sets only field 1 to 5 and the second only field 2 to 7. If the second
  // replaced the first instead of merging, max_storage_bytes would read 0.
  ASSERT_TRUE(MessageCodec::decode(bytes({0x12, 0x02, 0x08, 0x05, 0x12, 0x02, 0x10, 0x07}), quota)
                  .is_ok());
  EXPECT_EQ(quota.quota().max_storage_bytes(), 5u);
  EXPECT_EQ(quota.quota().max_vectors(), 7u);

  pb::SetQuotaRequest empty_quota;
  // A nested message of length 0 carries no fields but still counts as present, which is different
  // from a request without the field.
  ASSERT_TRUE(MessageCodec::decode(bytes({0x12, 0x00}), empty_quota).is_ok());
  EXPECT_TRUE(empty_quota.has_quota());

  // A map entry without key or value gives empty strings; a later entry replaces.
  pb::CreateNamespaceRequest create;
  // Three entries go in: an empty one, "k" without a value, and "k" with "v". The last two share a
  // key, so two elements remain.
  ASSERT_TRUE(MessageCodec::decode(bytes({0x22, 0x00, 0x22, 0x03, 0x0a, 0x01, 0x6b, 0x22, 0x06,
                                          0x0a, 0x01, 0x6b, 0x12, 0x01, 0x76}),
                                   create)
                  .is_ok());
  EXPECT_EQ(create.metadata().size(), 2u);
  EXPECT_EQ(create.metadata().at(""), "");
  EXPECT_EQ(create.metadata().at("k"), "v");

  // 100 nested groups validate, so protobuf must parse them too.
  pb::KvGetRequest get;
  EXPECT_TRUE(MessageCodec::decode(repeat(0x4b, 100) + repeat(0x4c, 100), get).is_ok());
}

// Messages are built through the generated setters, and the expected bytes show which fields leave
// a trace on the wire. Presence matters as much as value: a zero in a field that tracks presence
// is written, and a zero in one that does not is dropped.
TEST(MessageCodec, EncodingLeavesDefaultsOut) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  pb::DeleteNamespaceResponse ok_status;
  ok_status.set_success(true);
  pb::DeleteNamespaceResponse failed_silently;

  pb::SearchResult negative_zero;
  // -0.0f compares equal to zero but has its sign bit set, so a serializer that tests the bits
  // would write it. The id is set as well to show that the neighbouring field survives the
  // omission.
  negative_zero.set_score(-0.0f);
  negative_zero.set_id(3);
  pb::SearchResult nan_score;
  // NaN is unequal to everything, itself included, and must be written. Its bits 0x7fc00000 appear
  // in little-endian order as 00 00 c0 7f.
  nan_score.set_score(std::numeric_limits<float>::quiet_NaN());
  pb::SearchBatchResponse nested_zero;
  // Dropping the innermost score must also shrink every enclosing length. Written out, the float
  // takes five bytes and the lengths would be 7 and 5; without it they are 2 and 0.
  nested_zero.add_results()->add_results()->set_score(-0.0f);

  pb::Namespace empty_entry;
  (*empty_entry.mutable_metadata())[""] = "";
  // Only the value is at its default, so the entry keeps its key alone: three bytes, with no 0x12
  // 0x00 for the empty value.
  pb::Namespace key_only;
  (*key_only.mutable_metadata())["a"] = "";
  pb::Namespace fresh;
  fresh.set_name("n");
  // Calling the mutable accessor is enough to mark usage as present, so it is written as 0x2a 0x00
  // although nothing inside it is set.
  fresh.mutable_usage();

  pb::KvBatchGetResponse batch;
  auto* e1 = batch.add_entries();
  e1->set_key("k");
  e1->set_value("v");
  e1->set_found(true);
  batch.add_entries()->set_key("x");
  pb::KvBatchGetResponse empty_element;
  empty_element.add_entries();

  pb::GetStatsResponse stats;
  // 128 is the smallest value that needs two varint bytes (0x80 0x01), so the nested length is 3
  // rather than 2.
  stats.mutable_stats()->set_dimension(128);
  pb::HealthCheckResponse health;
  health.set_status(1);
  health.set_version("2.0.12");
  pb::VectorMetadata zero_parent;
  // parent_id tracks presence, so an explicit zero differs from an unset field and has to appear
  // as 0x08 0x00.
  zero_parent.set_parent_id(0);

  const std::vector<Case> cases = {
      {"success true, empty error", MessageCodec::encode(ok_status), bytes({0x08, 0x01})},
      {"success false, empty error", MessageCodec::encode(failed_silently), ""},
      {"-0.0 score", MessageCodec::encode(negative_zero), bytes({0x08, 0x03})},
      {"NaN score", MessageCodec::encode(nan_score), bytes({0x15, 0x00, 0x00, 0xc0, 0x7f})},
      {"-0.0 deep inside", MessageCodec::encode(nested_zero), bytes({0x0a, 0x02, 0x0a, 0x00})},
      {"map entry of two empty strings", MessageCodec::encode(empty_entry), bytes({0x32, 0x00})},
      {"map entry with an empty value", MessageCodec::encode(key_only),
       bytes({0x32, 0x03, 0x0a, 0x01, 0x61})},
      {"present usage of zeros", MessageCodec::encode(fresh), bytes({0x0a, 0x01, 0x6e, 0x2a, 0x00})},
      {"batch get", MessageCodec::encode(batch),
       bytes({0x0a, 0x08, 0x0a, 0x01, 0x6b, 0x12, 0x01, 0x76, 0x18, 0x01, 0x0a, 0x03, 0x0a, 0x01, 0x78})},
      {"empty batch element", MessageCodec::encode(empty_element), bytes({0x0a, 0x00})},
      {"stats with only a dimension", MessageCodec::encode(stats),
       bytes({0x0a, 0x03, 0x10, 0x80, 0x01})},
      {"health", MessageCodec::encode(health),
       bytes({0x08, 0x01, 0x12, 0x06}) + "2.0.12"},
      {"optional zero is written", MessageCodec::encode(zero_parent), bytes({0x08, 0x00})},
  };
  // Comparing hex text loses nothing, since each byte becomes two digits, and it keeps failures
  // readable when the bytes are unprintable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encoded), hex(c.expected));
  }
}

// Every message type of the schema, for the randomized tests.
std::vector<const Descriptor*> all_message_types() {
  // One message is enough to reach its whole file through the descriptor. message_type lists
  // top-level messages only, so nested types and the generated map entry types are not returned
  // and are reached just as fields of their parents.
  std::vector<const Descriptor*> types;
  const Descriptor* anchors[] = {
      pb::SetQuotaRequest::descriptor(), pb::KvPutRequest::descriptor(),
      pb::InsertBatchRequest::descriptor(), pb::AddDocumentsRequest::descriptor(),
      pb::SemanticCacheGetRequest::descriptor(), pb::ContextQueryRequest::descriptor(),
      pb::EvaluatePolicyRequest::descriptor()};
  for (const Descriptor* anchor : anchors) {
    const auto* file = anchor->file();
    for (int i = 0; i < file->message_type_count(); ++i) types.push_back(file->message_type(i));
  }
  return types;
}

// Rejection is a normal outcome here. The failure looked for is an input that validate accepts and
// protobuf's parser then refuses.
TEST(MessageCodec, ArbitraryBytesNeitherCrashNorSlipPastTheParser) {
  // Bounded in count and time. Whatever validates must parse, and parsing what validates
  // must consume every byte.
  std::mt19937_64 rng(20240611);
  // The fixed generator seed above replays the same inputs on each run, so a failure can be
  // reproduced. Reordering the types or the seeds changes which inputs are drawn.
  const auto types = all_message_types();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  // Starting points shaped like nested messages, packed floats, map entries and groups. Mutating
  // them gets past the first key far more often than purely random bytes do.
  const std::string seeds[] = {
      bytes({0x12, 0x0b, 0x10, 0x01, 0x08, 0x02}), bytes({0x0a, 0x02, 0x61, 0x62, 0x1a, 0x04, 0, 0, 0x80, 0x3f}),
      bytes({0x1a, 0x06, 0x0a, 0x01, 0x61, 0x2a, 0x01, 0x0a}), bytes({0x22, 0x04, 0x0a, 0x00, 0x12, 0x00}),
      repeat(0x4b, 3) + repeat(0x4c, 3)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int accepted = 0;
  // Reaching the deadline ends the loop without failing, so a slow machine simply tries fewer
  // inputs.
  for (int i = 0; i < 60000 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string wire;
    // Even rounds use random bytes of length 0 to 23, and odd rounds use an edited seed.
    if (i % 2 == 0) {
      wire.resize(rng() % 24);
      for (auto& c : wire) c = static_cast<char>(rng());
    } else {
      wire = seeds[rng() % std::size(seeds)];
      const int edits = 1 + static_cast<int>(rng() % 3);
      // The emptiness check protects the modulo below from a zero divisor. The shortest seed has
      // six bytes and at most three edits are made, so it matters only if a shorter seed is added.
      for (int e = 0; e < edits && !wire.empty(); ++e) {
        const size_t at = rng() % wire.size();
        switch (rng() % 3) {
          case 0: wire[at] = static_cast<char>(rng()); break;
          case 1: wire.erase(at, 1); break;
          default: wire.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
    }
    // The type is drawn independently of the bytes, so a seed shaped for one message is also tried
    // against unrelated ones.
    const Descriptor* type = types[rng() % types.size()];
    std::unique_ptr<google::protobuf::Message> msg(factory->GetPrototype(type)->New());
    auto r = MessageCodec::decode(wire, *msg);
    if (r.is_ok()) ++accepted;
    // kRejectedByParser would mean that validation passed and parsing then failed. Any other error
    // kind is an ordinary rejection and lets the loop go on.
    ASSERT_TRUE(r.is_ok() || r.error().kind != DecodeErrorKind::kRejectedByParser)
        << type->name() << ": " << hex(wire);
  }
  // Without an accepted input the agreement with the parser would never have been exercised, and
  // the loop would pass while proving nothing.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace brivak::grpc
