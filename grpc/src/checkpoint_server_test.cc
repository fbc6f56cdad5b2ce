/*
 * Calls CheckpointServer directly, without a transport or route table, and compares payloads and
 * error texts exactly. The helpers create() and export_data() cover the common path and record a
 * failure themselves when the server reports an error. Each test builds its own server, so no
 * records carry over from one to the next.
 */
#include "grpc/src/checkpoint_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/src/encoding.h"

namespace brivak::grpc {
namespace {

// Every record made here carries the metadata entry m=1, which lets a test see whether metadata
// was kept. EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
// result.
v1::Checkpoint create(CheckpointServer& s, const std::string& name, const std::string& ns,
                      std::vector<std::string> patterns = {}) {
  v1::CreateCheckpointRequest req;
  req.set_name(name);
  req.set_namespace_(ns);
  for (auto& p : patterns) req.add_include_patterns(p);
  (*req.mutable_metadata())["m"] = "1";
  auto r = s.create_checkpoint(req);
  EXPECT_TRUE(r->success());
  return r->checkpoint();
}

// `format` is a plain int so that tests can also send numbers the service gives no special
// meaning.
std::string export_data(const CheckpointServer& s, const std::string& id, int format) {
  v1::ExportCheckpointRequest req;
  req.set_checkpoint_id(id);
  req.set_format(format);
  auto r = s.export_checkpoint(req);
  EXPECT_EQ(r->error(), "");
  return r->data();
}

TEST(CheckpointServer, ManifestAndExportForms) {
  CheckpointServer s;
  // The quotes in the name force the envelope to escape them, which the format 1 comparison below
  // checks.
  v1::Checkpoint cp = create(s, "snap \"1\"", "ns", {"a*", "b"});
  // A hyphenated UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(cp.id().size(), 36u);
  EXPECT_EQ(cp.metadata().at("m"), "1");
  // The time is taken from the returned record, so the whole manifest can be compared without
  // knowing the clock. This works only while the record and the manifest share one timestamp.
  const std::string manifest = R"({"patterns":["a*","b"],"namespace":"ns","created_at":)" +
                               std::to_string(cp.created_at()) + "}";
  EXPECT_EQ(export_data(s, cp.id(), 0), manifest);
  // 7 stands for any unknown format: it gets the raw payload, not an error.
  EXPECT_EQ(export_data(s, cp.id(), 7), manifest);
  EXPECT_EQ(cp.size_bytes(), manifest.size());
  EXPECT_EQ(export_data(s, cp.id(), 1),
            R"({"checkpoint":{"id":")" + cp.id() +
                R"(","name":"snap \"1\"","namespace":"ns"},"data":")" +
                base64_encode(manifest) + R"("})");

  // With no patterns and no namespace, both keys must still appear, as an empty array and an empty
  // string.
  v1::Checkpoint empty = create(s, "e", "");
  EXPECT_EQ(export_data(s, empty.id(), 0),
            R"({"patterns":[],"namespace":"","created_at":)" +
                std::to_string(empty.created_at()) + "}");
}

TEST(CheckpointServer, ImportStoresBytesUnparsed) {
  CheckpointServer s;
  v1::Checkpoint cp = create(s, "a", "ns", {"x"});
  // The envelope serves as import data because it is the input most likely to be unwrapped by
  // mistake.
  const std::string envelope = export_data(s, cp.id(), 1);

  v1::ImportCheckpointRequest imp;
  imp.set_data(envelope);
  imp.set_name("copy");
  imp.set_namespace_("other");
  auto r = s.import_checkpoint(imp);
  ASSERT_TRUE(r->success());
  EXPECT_NE(r->checkpoint().id(), cp.id());
  EXPECT_EQ(r->checkpoint().size_bytes(), envelope.size());
  EXPECT_TRUE(r->checkpoint().metadata().empty());
  // Getting the envelope back whole shows that the import neither decoded it nor took the inner
  // payload out.
  EXPECT_EQ(export_data(s, r->checkpoint().id(), 0), envelope);

  // The explicit length matters: built from the literal alone, the string would end at the zero
  // byte and be empty.
  imp.set_data(std::string("\0\xff", 2));  // any bytes, also not UTF-8
  auto bin = s.import_checkpoint(imp);
  EXPECT_EQ(export_data(s, bin->checkpoint().id(), 0), std::string("\0\xff", 2));

  // An empty payload is a valid import. Its envelope must still have the data key, with empty
  // Base64 text.
  imp.clear_data();
  auto none = s.import_checkpoint(imp);
  EXPECT_EQ(none->checkpoint().size_bytes(), 0u);
  const std::string wrapped = export_data(s, none->checkpoint().id(), 1);
  EXPECT_NE(wrapped.find(R"("data":"")"), std::string::npos) << wrapped;
}

TEST(CheckpointServer, MissingIdAnswersNotFoundInEveryMethod) {
  CheckpointServer s;
  v1::Checkpoint cp = create(s, "a", "ns");
  const std::string expected = "Checkpoint 'nope' not found";

  v1::RestoreCheckpointRequest rs;
  rs.set_checkpoint_id("nope");
  auto r1 = s.restore_checkpoint(rs);
  EXPECT_FALSE(r1->success());
  EXPECT_EQ(r1->restored_count(), 0u);
  EXPECT_EQ(r1->error(), expected);
  // The same request now names an existing record: success changes, while the restored count stays
  // 0.
  rs.set_checkpoint_id(cp.id());
  auto r2 = s.restore_checkpoint(rs);
  EXPECT_TRUE(r2->success());
  EXPECT_EQ(r2->restored_count(), 0u);
  // Nothing is restored, so the answer is success alone: 08 01.
  EXPECT_EQ(r2->SerializeAsString(), std::string("\x08\x01"));

  v1::ExportCheckpointRequest ex;
  ex.set_checkpoint_id("nope");
  ex.set_format(1);
  auto r3 = s.export_checkpoint(ex);
  EXPECT_EQ(r3->data(), "");
  EXPECT_EQ(r3->error(), expected);

  v1::DeleteCheckpointRequest del;
  del.set_checkpoint_id(cp.id());
  EXPECT_TRUE(s.delete_checkpoint(del)->success());
  // The second delete of the same id must fail, which shows that the first one really removed the
  // record.
  auto r4 = s.delete_checkpoint(del);
  EXPECT_FALSE(r4->success());
  EXPECT_EQ(r4->error(), "Checkpoint '" + cp.id() + "' not found");
}

TEST(CheckpointServer, ListFiltersByExactNamespace) {
  CheckpointServer s;
  create(s, "1", "x");
  // "X" differs from "x" only in case and "x2" only by a suffix, so a case-blind or prefix
  // comparison would return extra names.
  create(s, "2", "X");
  create(s, "3", "x2");
  create(s, "4", "x");
  struct Case {
    std::string ns;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{{"", {"1", "2", "3", "4"}}, {"x", {"1", "4"}},
                                         {"X", {"2"}}, {"y", {}}}) {
    SCOPED_TRACE(c.ns);
    v1::ListCheckpointsRequest req;
    req.set_namespace_(c.ns);
    std::vector<std::string> names;
    // The result needs a name of its own: looping over a member of a temporary would leave the
    // loop reading a destroyed response.
    auto listed = s.list_checkpoints(req);
    for (const auto& cp : listed->checkpoints()) names.push_back(cp.name());
    // The order in which the map is walked is not part of what is tested, so the names are sorted
    // before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

// Records are counted as they are copied: a list whose answer would pass the encoding
// limit is refused, while a namespace whose list fits is answered in full.
TEST(CheckpointServer, ListIsRefusedOnceItsAnswerPassesTheLimit) {
  CheckpointServer s;
  create(s, "small", "small");
  // The limit of 67108864 bytes is 16 times 4 MiB. Seventeen blobs make 71303168 bytes, so the
  // list must pass it. The bulk sits in the metadata because a listing carries the records but not
  // their payloads.
  for (int i = 0; i < 17; ++i) {
    v1::CreateCheckpointRequest req;
    req.set_namespace_("big");
    (*req.mutable_metadata())["blob"] = std::string(4 << 20, 'b');
    ASSERT_TRUE(s.create_checkpoint(req).is_ok());
  }
  // The empty namespace selects the big records too, so both requests must be refused.
  for (const char* ns : {"", "big"}) {
    SCOPED_TRACE(ns);
    v1::ListCheckpointsRequest req;
    req.set_namespace_(ns);
    auto over = s.list_checkpoints(req);
    ASSERT_TRUE(over.is_err());
    EXPECT_EQ(over.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_THAT(over.error().message,
                ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                        "bytes, the limit is: 67108864 bytes"));
  }
  // The big records are still stored, so this shows that only selected records count against the
  // limit.
  v1::ListCheckpointsRequest small;
  small.set_namespace_("small");
  auto fits = s.list_checkpoints(small);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_EQ(fits->checkpoints_size(), 1);
}

TEST(CheckpointServer, HugeIdsAreCutInEveryEchoedText) {
  CheckpointServer s;
  // This is 307200 characters, of which the error text may echo only the first 1024.
  const std::string huge(300 * 1024, 'i');
  const std::string expected = "Checkpoint '" + std::string(1024, 'i') + "...' not found";
  v1::RestoreCheckpointRequest restore;
  restore.set_checkpoint_id(huge);
  v1::ExportCheckpointRequest exported;
  exported.set_checkpoint_id(huge);
  v1::DeleteCheckpointRequest del;
  del.set_checkpoint_id(huge);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"restore", s.restore_checkpoint(restore)->error()},
      {"export", s.export_checkpoint(exported)->error()},
      {"delete", s.delete_checkpoint(del)->error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
