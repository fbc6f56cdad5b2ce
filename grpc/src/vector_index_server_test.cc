/*
 * Calls VectorIndexServer directly, without a network, and checks replies, status codes and
 * message texts. Each test builds a caller context and protobuf requests, creates and fills an
 * index where it needs one, then reads back through the service methods or through the index
 * handle from get_index_with_meta. Fixture tests share one server within a test, so creates,
 * inserts and drops must run in the written order. Static helpers such as parse_parent_id and
 * run_search are tested without a server, and run_sink plays the router's part for streamed
 * inserts.
 */
#include "grpc/src/vector_index_server.h"

#include "grpc/src/router/answer_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

using ::grpc::StatusCode;
using ::testing::ElementsAre;

// Builds the context of one call. An empty optional stands for a caller with no principal
// attached, and the shared flag is the cancellation signal, false here so that no call made
// through this helper counts as cancelled.
CallContext as(std::optional<Principal> p) {
  return CallContext(std::move(p), nullptr, std::make_shared<std::atomic<bool>>(false));
}

// The auth method is fixed because the tests vary only the id (echoed in denial texts), the tenant
// (part of the registry key) and the rights.
Principal principal(std::string id, std::string tenant, CapabilitySet caps) {
  Principal p;
  p.id = std::move(id);
  p.tenant_id = std::move(tenant);
  p.capabilities = std::move(caps);
  p.auth_method = AuthMethod::kApiKey;
  return p;
}

// GoogleTest builds a new fixture object for each test, so the registry starts empty every time
// and tests can reuse names such as "a" without colliding.
class VectorIndexServerTest : public ::testing::Test {
 protected:
  // With no principal attached, names are registered under the tenant "default", which is why
  // lookups in these tests use keys such as {"default", "a"}.
  CallContext anon_ = as(std::nullopt);
  VectorIndexServer server_;

  // Creates under the anonymous caller unless `ctx` is given; metric 1 is euclidean. A failed
  // ASSERT returns from this helper only, so the calling test carries on after it.
  void create(const std::string& name, uint32_t dim, int32_t metric = 1,
              const CallContext* ctx = nullptr) {
    v1::CreateIndexRequest req;
    req.set_name(name);
    req.set_dimension(dim);
    req.set_metric(metric);
    auto r = server_.create_index(ctx ? *ctx : anon_, req);
    ASSERT_TRUE(r.is_ok());
    // The call being ok is not enough: a duplicate name also comes back as an ok result, with
    // success false and the reason in the error field.
    ASSERT_TRUE(r->success()) << r->error();
  }

  // Inserts ids with vectors (back to back) and optional parents.
  void insert(const std::string& name, std::vector<uint64_t> ids, std::vector<float> vectors,
              std::vector<std::optional<uint64_t>> parents = {}) {
    v1::InsertBatchRequest req;
    req.set_index_name(name);
    for (uint64_t id : ids) req.add_ids(id);
    for (float v : vectors) req.add_vectors(v);
    // A missing parent still adds an empty metadata entry, because entries match ids by position
    // and a list that is neither empty nor as long as the ids is refused. Leaving `parents` empty
    // sends no metadata at all.
    for (const auto& p : parents) {
      v1::VectorMetadata* m = req.add_metadata();
      if (p) m->set_parent_id(*p);
    }
    auto r = server_.insert_batch(anon_, req);
    ASSERT_TRUE(r.is_ok()) << r.error().message;
    ASSERT_EQ(r->error(), "");
    ASSERT_EQ(r->inserted_count(), ids.size());
  }
};

// An error has two texts: the status message sent to a client and the display text. They differ
// for three kinds: a dimension mismatch changes its wording, while an invalid request and an
// internal error gain a prefix only in the display text.
TEST(GrpcError, StatusAndDisplayTexts) {
  struct Case {
    GrpcError error;
    StatusCode code;
    const char* status;
    const char* display;
  };
  const Case cases[] = {
      {{GrpcError::Kind::kIndexNotFound, "default:a"}, StatusCode::NOT_FOUND,
       "Index not found: default:a", "Index not found: default:a"},
      {{GrpcError::Kind::kIndexAlreadyExists, "a"}, StatusCode::ALREADY_EXISTS,
       "Index already exists: a", "Index already exists: a"},
      {{GrpcError::Kind::kDimensionMismatch, "", 3, 4}, StatusCode::INVALID_ARGUMENT,
       "Dimension mismatch: expected 3, got 4", "Invalid dimension: expected 3, got 4"},
      {{GrpcError::Kind::kInvalidRequest, "bad"}, StatusCode::INVALID_ARGUMENT, "bad",
       "Invalid request: bad"},
      {{GrpcError::Kind::kHnsw, "x"}, StatusCode::INTERNAL, "HNSW error: x", "HNSW error: x"},
      {{GrpcError::Kind::kInternal, "y"}, StatusCode::INTERNAL, "y", "Internal error: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const RpcStatus s = c.error.to_status();
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.status);
    EXPECT_TRUE(s.trailing_metadata.empty());
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(VectorIndexHelpers, ParentIdParsing) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The two long numbers straddle the unsigned 64-bit limit: 2^64 - 1 parses, and one more must
  // give no value rather than wrap to 0. One leading plus is accepted, but a sign without digits,
  // a second sign or any space is not.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VectorIndexServer::parse_parent_id(c.text), c.want);
  }
}

// The pairs are compared as an ordered list, so the parent must come before the view type. The
// number is stored as decimal text, the form parse_parent_id reads back.
TEST(VectorIndexHelpers, MetadataPairsKeepOnlyPresentFields) {
  v1::VectorMetadata both;
  both.set_parent_id(42);
  both.set_view_type("summary");
  EXPECT_THAT(VectorIndexServer::metadata_pairs(both),
              ElementsAre(std::pair<std::string, std::string>("parent_id", "42"),
                          std::pair<std::string, std::string>("view_type", "summary")));
  v1::VectorMetadata parent_only;
  parent_only.set_parent_id(42);
  EXPECT_THAT(VectorIndexServer::metadata_pairs(parent_only),
              ElementsAre(std::pair<std::string, std::string>("parent_id", "42")));
  v1::VectorMetadata empty_view;  // present but empty still counts
  empty_view.set_view_type("");
  EXPECT_EQ(VectorIndexServer::metadata_pairs(empty_view).size(), 1u);
  EXPECT_TRUE(VectorIndexServer::metadata_pairs(v1::VectorMetadata()).empty());
}

TEST(VectorIndexHelpers, RegistryKeyAndMetricNames) {
  EXPECT_EQ(VectorIndexServer::registry_key("default", "a"), (ScopedName{"default", "a"}));
  EXPECT_EQ(VectorIndexServer::registry_key("default", "a").display(), "default:a");
  EXPECT_EQ(VectorIndexServer::registry_key("", "a").display(), "a");
  // The parts stay apart: a colon in either never makes two pairs equal.
  EXPECT_NE(VectorIndexServer::registry_key("t:u", "x"), VectorIndexServer::registry_key("t", "u:x"));
  EXPECT_EQ(VectorIndexServer::metric_name(0), "unspecified");
  EXPECT_EQ(VectorIndexServer::metric_name(1), "euclidean");
  EXPECT_EQ(VectorIndexServer::metric_name(2), "cosine");
  EXPECT_EQ(VectorIndexServer::metric_name(3), "dot_product");
}

// Two views of one configuration are compared. The response repeats what was sent, so the unset
// layer-0 limit stays 0 there, while the built index holds 64 for it and 256 for ef_construction.
TEST_F(VectorIndexServerTest, CreateReportsConfigAsSentWhileIndexUsesDefaults) {
  v1::CreateIndexRequest req;
  req.set_name("a");
  req.set_dimension(3);
  req.mutable_config()->set_max_connections(16);
  req.mutable_config()->set_ef_search(100);
  auto r = server_.create_index(anon_, req);
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r->success());
  EXPECT_EQ(r->index().config().max_connections(), 16u);
  EXPECT_EQ(r->index().config().max_connections_layer0(), 0u);
  EXPECT_GT(r->index().created_at(), 0u);
  // The handle gives access to the live index, the only place where the filled-in values can be
  // seen.
  auto h = server_.get_index_with_meta({"default", "a"});
  ASSERT_TRUE(h.is_ok());
  const index::HnswIndexConfig& cfg = h->index->config();
  EXPECT_EQ(cfg.max_connections, 16u);
  EXPECT_EQ(cfg.max_connections_layer0, 64u);
  EXPECT_EQ(cfg.ef_construction, 256u);
  EXPECT_EQ(cfg.ef_search, 100u);
  EXPECT_TRUE(cfg.normalize_cosine);
  EXPECT_EQ(cfg.precision, 0);

  // Neither a dimension nor a config is set. Creation still succeeds with dimension 0, and the
  // response carries a config message that is present but encodes to zero bytes.
  v1::CreateIndexRequest bare;
  bare.set_name("b");
  r = server_.create_index(anon_, bare);
  ASSERT_TRUE(r->success());
  EXPECT_TRUE(r->index().has_config());
  EXPECT_EQ(r->index().config().ByteSizeLong(), 0u);
  // With nothing sent, ef_search falls back to 500; the first index kept the 100 it was given.
  EXPECT_EQ(server_.get_index_with_meta({"default", "b"})->index->config().ef_search, 500u);
}

TEST_F(VectorIndexServerTest, ProtocolMetricMapsToIndexMetric) {
  struct Case {
    int32_t sent;
    int32_t recorded;
    uint8_t index_metric;
  };
  // Columns are the number sent, the number recorded and the index's own number. The two
  // numberings differ: cosine is 2 in the protocol but 0 in the index, and dot product is 3
  // against 2. Numbers outside 0 to 3, such as 7 and -1, are recorded as 0.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 0}, {3, 3, 2}, {7, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Each case needs its own name, since a second create under the same one would be refused.
    const std::string name = "m" + std::to_string(c.sent);
    v1::CreateIndexRequest req;
    req.set_name(name);
    req.set_dimension(2);
    req.set_metric(c.sent);
    auto r = server_.create_index(anon_, req);
    ASSERT_TRUE(r->success());
    // The response echoes the raw number, even an unknown one: 7 comes back as 7 although the
    // registry recorded 0.
    EXPECT_EQ(r->index().metric(), c.sent);
    auto h = server_.get_index_with_meta({"default", name});
    EXPECT_EQ(h->metric, c.recorded);
    EXPECT_EQ(h->index->metric(), c.index_metric);
  }
}

TEST_F(VectorIndexServerTest, DuplicateCreateAndAbsentDropAnswerInTheResponse) {
  create("a", 2);
  insert("a", {1}, {1, 2});
  v1::CreateIndexRequest again;
  again.set_name("a");
  // The dimension differs from the first create so that an accidental replacement would show: the
  // lookup below must still find 2, not 5.
  again.set_dimension(5);
  auto r = server_.create_index(anon_, again);
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->error(), "Index 'a' already exists");
  EXPECT_FALSE(r->has_index());
  EXPECT_EQ(server_.get_index_with_meta({"default", "a"})->dimension, 2u);

  v1::DropIndexRequest drop;
  drop.set_name("nope");
  auto d = server_.drop_index(anon_, drop);
  ASSERT_TRUE(d.is_ok());
  EXPECT_FALSE(d->success());
  EXPECT_EQ(d->error(), "Index 'nope' not found");

  // The dropped index held one vector. A count of 0 after creating the name again shows that a new
  // index was built and the old contents did not return.
  drop.set_name("a");
  EXPECT_TRUE(server_.drop_index(anon_, drop)->success());
  create("a", 2);
  v1::GetStatsRequest stats;
  stats.set_index_name("a");
  EXPECT_EQ(server_.get_stats(anon_, stats)->stats().vector_count(), 0u);
}

// The name "a" exists twice, with dimension 2 for "default" and 3 for "t1", so the dimension alone
// tells which index a call reached.
TEST_F(VectorIndexServerTest, TenantsHaveSeparateIndexes) {
  const CallContext t1 = as(principal("u1", "t1", Role(Role::kEditor).capabilities()));
  // The admin right passes the capability guard but does not widen the lookup, which still uses
  // the admin's own tenant "ops".
  const CallContext admin = as(principal("root", "ops", {Capability::kAdmin}));
  create("a", 2);
  create("a", 3, 1, &t1);
  EXPECT_EQ(server_.get_index_with_meta({"t1", "a"})->dimension, 3u);
  EXPECT_EQ(server_.get_index_with_meta({"default", "a"})->dimension, 2u);

  // One id with three floats fits only the index of "t1". Against the two-dimensional "a" of
  // "default" it would be refused for its size, so the success also proves the lookup went to the
  // right tenant.
  v1::InsertBatchRequest ins;
  ins.set_index_name("a");
  ins.add_ids(1);
  ins.add_vectors(1);
  ins.add_vectors(2);
  ins.add_vectors(3);
  EXPECT_EQ(server_.insert_batch(t1, ins)->inserted_count(), 1u);
  // Admin names keys under its own tenant too.
  auto r = server_.insert_batch(admin, ins);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, StatusCode::NOT_FOUND);
  EXPECT_EQ(r.error().message, "Index not found: ops:a");

  v1::GetStatsRequest stats;
  stats.set_index_name("a");
  EXPECT_EQ(server_.get_stats(anon_, stats)->stats().vector_count(), 0u);
  EXPECT_EQ(server_.get_stats(t1, stats)->stats().vector_count(), 1u);
}

// Viewer and editor belong to "default", the tenant the anonymous caller also uses, so they all
// name the same index "a" and the outcomes differ by rights alone.
TEST_F(VectorIndexServerTest, CapabilityGuards) {
  const CallContext viewer = as(principal("v", "default", Role(Role::kViewer).capabilities()));
  const CallContext editor = as(principal("e", "default", Role(Role::kEditor).capabilities()));
  create("a", 1);
  v1::CreateIndexRequest c;
  c.set_name("b");
  auto denied = server_.create_index(viewer, c);
  ASSERT_TRUE(denied.is_err());
  EXPECT_EQ(denied.error().code, StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error().message,
            "Insufficient permissions. Required: ManageCollections, principal: v");
  v1::DropIndexRequest d;
  d.set_name("a");
  EXPECT_TRUE(server_.drop_index(viewer, d).is_err());
  // The request carries no ids, which a caller with the Write right may send. The refusal
  // therefore comes from the guard and not from the request's contents.
  v1::InsertBatchRequest ins;
  ins.set_index_name("a");
  auto w = server_.insert_batch(viewer, ins);
  ASSERT_TRUE(w.is_err());
  EXPECT_EQ(w.error().message, "Insufficient permissions. Required: Write, principal: v");
  v1::GetStatsRequest s;
  s.set_index_name("a");
  EXPECT_TRUE(server_.get_stats(viewer, s).is_ok());
  // The editor really creates "b" and drops "a" here. The search below names "b", an existing
  // index, so its refusal cannot be mistaken for a missing one.
  EXPECT_TRUE(server_.create_index(editor, c)->success());
  EXPECT_TRUE(server_.drop_index(editor, d)->success());

  // An empty capability set grants nothing, not even Read. The health check takes no caller
  // context, so it has no rights to check.
  const CallContext nobody = as(principal("n", "default", {}));
  v1::SearchRequest q;
  q.set_index_name("b");
  auto sr = server_.search(nobody, q);
  ASSERT_TRUE(sr.is_err());
  EXPECT_EQ(sr.error().message, "Insufficient permissions. Required: Read, principal: n");
  EXPECT_EQ(server_.health_check(v1::HealthCheckRequest()).version(), "2.0.12");
}

TEST_F(VectorIndexServerTest, StatsOfEmptyAndFilledIndex) {
  create("a", 2);
  v1::GetStatsRequest req;
  req.set_index_name("a");
  auto r = server_.get_stats(anon_, req);
  ASSERT_TRUE(r->has_stats());
  EXPECT_EQ(r->stats().vector_count(), 0u);
  EXPECT_EQ(r->stats().dimension(), 2u);
  EXPECT_EQ(r->stats().max_level(), 0u);
  // With no nodes there is nothing to average over; the answer must be a plain 0 and not the NaN
  // of a division by zero.
  EXPECT_EQ(r->stats().avg_connections(), 0.0f);

  // Six floats at dimension 2 make the points (0,0), (1,0) and (0,1).
  insert("a", {1, 2, 3}, {0, 0, 1, 0, 0, 1});
  r = server_.get_stats(anon_, req);
  EXPECT_EQ(r->stats().vector_count(), 3u);
  // Three mutually linked nodes: two layer-0 neighbours each at least.
  EXPECT_GE(r->stats().avg_connections(), 2.0f);

  // An absent index is reported inside an ok response here, unlike insert and search, which fail
  // the call. The stats field stays unset, so a client can tell this from an empty index.
  req.set_index_name("zz");
  r = server_.get_stats(anon_, req);
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(r->has_stats());
  EXPECT_EQ(r->error(), "Index 'zz' not found");
}

// Checks run in a fixed order: index lookup, then float count, then metadata count. A request with
// several faults reports the first of them.
TEST_F(VectorIndexServerTest, InsertBatchRefusesMalformedRequestsInOrder) {
  create("a", 3);
  struct Case {
    const char* name;
    const char* index;
    int ids;
    int values;
    int metadata;
    StatusCode code;
    const char* message;
  };
  // With dimension 3, two ids need 2 * 3 = 6 floats. The first case is wrong in all three ways and
  // must report only the missing index. In the last one, zero ids and zero floats agree, so the
  // single metadata entry is what gets refused.
  const Case cases[] = {
      {"absent index wins over sizes", "zz", 2, 5, 1, StatusCode::NOT_FOUND,
       "Index not found: default:zz"},
      {"values", "a", 2, 5, 0, StatusCode::INVALID_ARGUMENT,
       "Vector data size mismatch: expected 6 floats, got 5"},
      {"metadata", "a", 2, 6, 1, StatusCode::INVALID_ARGUMENT,
       "Metadata length mismatch: expected 2 entries, got 1"},
      {"metadata without ids", "a", 0, 0, 1, StatusCode::INVALID_ARGUMENT,
       "Metadata length mismatch: expected 0 entries, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::InsertBatchRequest req;
    req.set_index_name(c.index);
    for (int i = 0; i < c.ids; ++i) req.add_ids(i);
    for (int i = 0; i < c.values; ++i) req.add_vectors(1.0f);
    for (int i = 0; i < c.metadata; ++i) req.add_metadata();
    auto r = server_.insert_batch(anon_, req);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A batch with no ids, floats or metadata is valid and inserts nothing.
  v1::InsertBatchRequest empty;
  empty.set_index_name("a");
  auto r = server_.insert_batch(anon_, empty);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->inserted_count(), 0u);
  EXPECT_EQ(r->error(), "");
}

TEST_F(VectorIndexServerTest, InsertedMetadataComesBackInResults) {
  create("a", 2);
  v1::InsertBatchRequest req;
  req.set_index_name("a");
  req.add_ids(1);
  req.add_ids(2);
  // Back-to-back floats: id 1 is (1,0) and id 2 is (0,1).
  for (float v : {1.0f, 0.0f, 0.0f, 1.0f}) req.add_vectors(v);
  req.add_metadata()->set_parent_id(42);
  req.add_metadata();  // nothing stored for id 2
  ASSERT_EQ(server_.insert_batch(anon_, req)->inserted_count(), 2u);
  auto h = server_.get_index_with_meta({"default", "a"});
  // Reads the index directly to see what was stored. An entry with no fields set leaves the node
  // without metadata, not with an empty list.
  EXPECT_THAT(*h->index->get_metadata(1),
              ElementsAre(std::pair<std::string, std::string>("parent_id", "42")));
  EXPECT_FALSE(h->index->get_metadata(2).has_value());

  v1::SearchRequest q;
  q.set_index_name("a");
  // The query equals the vector of id 1, so that id is at distance 0 and must come first.
  q.add_query(1);
  q.add_query(0);
  q.set_k(2);
  auto r = server_.search(anon_, q);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->results_size(), 2);
  EXPECT_EQ(r->results(0).id(), 1u);
  EXPECT_EQ(r->results(0).parent_id(), 42u);
  EXPECT_FALSE(r->results(0).has_view_type());
  EXPECT_EQ(r->results(0).metric_name(), "euclidean");
  EXPECT_FALSE(r->results(1).has_parent_id());
  EXPECT_EQ(r->metric(), 1);
}

TEST_F(VectorIndexServerTest, SearchParametersAndRefusals) {
  create("a", 2);
  insert("a", {1, 2, 3}, {0, 0, 1, 0, 5, 5});
  // Builds and sends one query against "a", whose points are (0,0), (1,0) and (5,5). Grouping is
  // attached only when given, which keeps "no options" distinct from "options with group_by 0".
  const auto search = [&](uint32_t k, std::vector<float> query,
                          std::optional<v1::GroupingOptions> grouping = std::nullopt) {
    v1::SearchRequest q;
    q.set_index_name("a");
    for (float v : query) q.add_query(v);
    q.set_k(k);
    if (grouping) *q.mutable_grouping() = *grouping;
    return server_.search(anon_, q);
  };
  // A k of 0 counts as 1, and a k above the number of vectors returns them all: 10 gives 3 here.
  auto r = search(0, {0, 0});
  ASSERT_EQ(r->results_size(), 1);
  EXPECT_EQ(r->results(0).id(), 1u);
  r = search(10, {0, 0});
  ASSERT_EQ(r->results_size(), 3);
  EXPECT_EQ(r->results(2).id(), 3u);
  EXPECT_FALSE(r->has_grouping());

  auto bad = search(1, {0, 0, 0});
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().code, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.error().message, "Query dimension mismatch: expected 2, got 3");

  // Grouping picks from a pool of candidate_k hits, so a pool smaller than k is refused: 5 is
  // below 6.
  v1::GroupingOptions g;
  g.set_group_by(1);
  g.set_candidate_k(5);
  bad = search(6, {0, 0}, g);
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().message, "candidate_k (5) must be >= k (6) when grouping is active");
  // The dimension is checked before grouping.
  bad = search(6, {0}, g);
  EXPECT_EQ(bad.error().message, "Query dimension mismatch: expected 2, got 1");
  // The same candidate_k passes here because the comparison uses k after 0 has become 1, and 5 is
  // at least 1.
  EXPECT_TRUE(search(0, {0, 0}, g).is_ok());

  // A candidate_k of 0 asks the server to choose the pool size: k 3 gives 12 here, and k 2 gives 8
  // in the batch test.
  g.set_candidate_k(0);
  r = search(3, {0, 0}, g);
  ASSERT_TRUE(r->has_grouping());
  EXPECT_EQ(r->grouping().effective_k(), 3u);
  EXPECT_EQ(r->grouping().effective_candidate_k(), 12u);

  // Options with group_by 0 leave grouping off: three plain hits and no grouping statistics,
  // although the message was sent.
  g.set_group_by(0);
  r = search(3, {0, 0}, g);
  EXPECT_FALSE(r->has_grouping());
  EXPECT_EQ(r->results_size(), 3);

  // Searching an index without vectors is a success with no results, not an error.
  create("empty", 2);
  v1::SearchRequest q;
  q.set_index_name("empty");
  q.add_query(0);
  q.add_query(0);
  r = server_.search(anon_, q);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->results_size(), 0);
  EXPECT_EQ(r->error(), "");
}

TEST_F(VectorIndexServerTest, GroupingCapsHitsPerParent) {
  create("g", 1);
  // Three children of parent 7 at 0.1, 0.2, 0.3 and one without parent at 0.15.
  insert("g", {1, 2, 3, 4}, {0.1f, 0.2f, 0.3f, 0.15f}, {7, 7, 7, std::nullopt});
  v1::SearchRequest q;
  q.set_index_name("g");
  q.add_query(0);
  q.set_k(10);
  q.mutable_grouping()->set_group_by(1);
  // By distance the hits are 1 (0.1), 4 (0.15), 2 (0.2) and 3 (0.3). Parent 7 fills its two places
  // with 1 and 2, so 3 is dropped, while 4 has no parent and forms its own group. The result is 1,
  // 4, 2: four candidates found, three returned.
  q.mutable_grouping()->set_max_per_group(2);
  auto r = server_.search(anon_, q);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->results_size(), 3);
  EXPECT_EQ(r->results(0).id(), 1u);
  EXPECT_EQ(r->results(1).id(), 4u);
  EXPECT_FALSE(r->results(1).has_parent_id());
  EXPECT_EQ(r->results(2).id(), 2u);
  EXPECT_EQ(r->grouping().applied_group_by(), 1);
  EXPECT_EQ(r->grouping().candidates_found(), 4u);
  EXPECT_EQ(r->grouping().results_returned(), 3u);

  // A node whose id equals a parent id shares that parent's group.
  insert("g", {7}, {0.05f});
  // Node 7 has no parent, so its own id is its group, the same number as the parent of 1, 2 and 3.
  // At 0.05 it is nearest and takes the group's single place, leaving only 7 and 4.
  q.mutable_grouping()->set_max_per_group(1);
  r = server_.search(anon_, q);
  ASSERT_EQ(r->results_size(), 2);
  EXPECT_EQ(r->results(0).id(), 7u);
  EXPECT_EQ(r->results(1).id(), 4u);
}

TEST(VectorIndexGrouping, NanDistancesKeepRankOrder) {
  // The index stays empty, so no hit has metadata and each id is a group of its own.
  index::HnswIndex idx(1, index::HnswIndexConfig{});
  // NaN compares false with everything, which breaks the ordering a sort relies on. The expected
  // rule is numbers first, then NaN, with ties in input order: 2, 4, 1, 3.
  std::vector<index::SearchCandidate> hits = {
      {1, NAN}, {2, 0.5f}, {3, NAN}, {4, 0.5f}};
  v1::GroupingStats stats;
  // A max_per_group of 0 must not discard the hits: all four come back.
  auto out = VectorIndexServer::grouped_results(idx, hits, 10, 0, 4, "cosine", stats);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id(), 2u);
  EXPECT_EQ(out[1].id(), 4u);
  EXPECT_EQ(out[2].id(), 1u);
  EXPECT_EQ(out[3].id(), 3u);
}

// The server's own layer schedule (ef > 0) on an index searched through its graph: 16-bit
// storage never takes the exact path.
TEST(VectorIndexRunSearch, GraphPathFindsStoredVectors) {
  index::HnswIndexConfig cfg;
  cfg.precision = 1;
  cfg.metric = 1;
  index::HnswIndex idx(4, cfg);
  const int n = 300;
  std::vector<index::NodeId> ids;
  std::vector<float> data;
  for (int i = 0; i < n; ++i) {
    ids.push_back(static_cast<index::NodeId>(i + 1));
    // The first component is the loop index, so no two vectors are equal and a stored vector used
    // as the query has exactly one match at distance 0.
    for (float v : {static_cast<float>(i), static_cast<float>(i % 17), static_cast<float>(i % 5), 3.0f}) {
      data.push_back(v);
    }
  }
  ASSERT_TRUE(idx.insert_batch_contiguous(ids, data, 4).is_ok());
  // 0 selects the index's own search. 1 is below k, so the base-layer list holds max(1, 5) = 5
  // entries. 2^40 far exceeds the 300 stored vectors and must still work, which rules out
  // reserving memory for that many entries up front.
  for (uint64_t ef : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{1} << 40}) {
    SCOPED_TRACE(ef);
    for (int probe : {0, 123, 299}) {
      // The query is a view of the stored row, four floats from probe * 4. Ids start at 1, so row
      // 123 must be found as id 124.
      std::span<const float> q(data.data() + probe * 4, 4);
      auto hits = VectorIndexServer::run_search(idx, q, ef, 5);
      ASSERT_TRUE(hits.is_ok());
      ASSERT_EQ(hits->size(), 5u);
      // A search this narrow is approximate: only a wide one must find the stored vector.
      if (ef >= 100) {
        EXPECT_EQ((*hits)[0].id, static_cast<index::NodeId>(probe + 1));
      }
      // Ascending distance is required at every ef, including the narrow searches that may miss
      // the best match.
      for (size_t i = 1; i < hits->size(); ++i) {
        EXPECT_LE((*hits)[i - 1].distance, (*hits)[i].distance);
      }
    }
  }
  // run_search checks the query length itself, so a caller that skips the server's own check gets
  // an error and not a read past the end of the span.
  std::vector<float> short_query(3, 0.0f);
  auto bad = VectorIndexServer::run_search(idx, short_query, 10, 5);
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().message(), "Query dimension mismatch: expected 4, got 3");
}

// Drives a sink as the router does: messages in order, each step's work before the next
// message, then the failure if any, then the answer. `reads` counts the messages taken.
struct SinkRun {
  // Starts as an error only to hold something; run_sink overwrites it whether or not the sink
  // opens.
  RpcResult<v1::InsertStreamResponse> response = make_err(RpcStatus{});
  size_t reads = 0;
};
SinkRun run_sink(VectorIndexServer& server, const CallContext& ctx,
                 const std::vector<v1::InsertStreamRequest>& messages,
                 const std::optional<std::string>& failure) {
  SinkRun run;
  auto sink = server.open_insert_stream(ctx);
  // A refused caller never gets a sink, so the refusal itself becomes the response and no message
  // is read.
  if (sink.is_err()) {
    run.response = make_err(sink.error());
    return run;
  }
  bool stopped = false;
  for (const auto& m : messages) {
    // The sink receives its own copy, so the case's messages stay as built whatever it does with
    // them.
    v1::InsertStreamRequest copy = m;
    // Counted before the sink sees the message, so the one that makes it stop is included.
    ++run.reads;
    SinkStep step = (*sink)->on_message(copy);
    // Runs the step's work at once and in this thread. A full batch is therefore inserted before
    // the next message is read, which keeps the errors and counts in a fixed order.
    if (step.work) step.work();
    if (step.stop) {
      stopped = true;
      break;
    }
  }
  // A stream that stopped early reads no further, so a later transport failure would never reach
  // the sink. finish() is called in both cases and yields the answer.
  if (!stopped && failure) (*sink)->on_error(RpcStatus::make(StatusCode::INTERNAL, *failure));
  run.response = (*sink)->finish();
  return run;
}

// An empty index name imitates follow-up messages that omit it, and `dim` sets how many floats are
// sent, so a test can make a vector too short or too long. Id 12 with dim 2 gives the floats 1 and
// 2.
v1::InsertStreamRequest stream_msg(const std::string& index, uint64_t id, int dim) {
  v1::InsertStreamRequest m;
  m.set_index_name(index);
  m.set_id(id);
  for (int d = 0; d < dim; ++d) m.add_vector(static_cast<float>(id % 11) + d);
  return m;
}

// The cases run in order against the same index "s". A batch holds 128 messages: at dimension 2
// that is the 256 floats named in the expected texts.
TEST_F(VectorIndexServerTest, InsertStreamBatchesAndReportsTexts) {
  create("s", 2);
  create("other", 2);
  struct Case {
    const char* name;
    std::vector<v1::InsertStreamRequest> messages;
    std::optional<std::string> failure;
    uint32_t inserted;
    std::vector<std::string> errors;
    size_t max_reads;  // 0: all
  };
  std::vector<Case> cases;
  {
    // Only the first message names the index. The 300 vectors go in as 128 + 128 + 44, the last
    // group being written when the stream ends.
    Case c{"300 valid messages", {}, std::nullopt, 300, {}, 0};
    for (int i = 0; i < 300; ++i) c.messages.push_back(stream_msg(i == 0 ? "s" : "", i + 1, 2));
    cases.push_back(std::move(c));
  }
  {
    // The nameless message is reported and skipped, and the stream goes on. The first name to
    // arrive binds the stream, so id 3 goes into "s" despite naming "other". Ids 2 and 3 are
    // already there from the previous case and still count as inserted.
    Case c{"first message without name", {}, std::nullopt, 2, {"First message must include index_name"}, 0};
    c.messages.push_back(stream_msg("", 1, 2));
    c.messages.push_back(stream_msg("s", 2, 2));
    c.messages.push_back(stream_msg("other", 3, 2));  // still goes into s
    cases.push_back(std::move(c));
  }
  {
    // Without an index nothing later could be stored, so the sink stops after one message and the
    // valid second one is never taken.
    Case c{"absent index stops reading", {}, std::nullopt, 0, {"Index not found: default:zz"}, 1};
    c.messages.push_back(stream_msg("zz", 1, 2));
    c.messages.push_back(stream_msg("s", 2, 2));
    cases.push_back(std::move(c));
  }
  {
    // Message 9 has one float, so the first batch holds 127 * 2 + 1 = 255 floats and is refused
    // whole. The remaining 200 - 128 = 72 messages form a good batch and are inserted.
    Case c{"short vector fails its batch", {}, std::nullopt, 72,
           {"Vector data size mismatch: expected 256 floats, got 255"}, 0};
    for (int i = 0; i < 200; ++i) c.messages.push_back(stream_msg("s", 1000 + i, i == 9 ? 1 : 2));
    cases.push_back(std::move(c));
  }
  {
    // Three messages do not fill a batch, so they are still pending when the failure arrives. They
    // must be written all the same, and the failure is reported beside the count.
    Case c{"transport failure keeps flushed batches", {}, std::string("boom"), 3,
           {"Stream error: boom"}, 0};
    for (int i = 0; i < 3; ++i) c.messages.push_back(stream_msg("s", 5000 + i, 2));
    cases.push_back(std::move(c));
  }
  cases.push_back(Case{"empty stream", {}, std::nullopt, 0, {}, 0});
  {
    // Floats past a full batch are counted, not kept, and the text stays exact.
    Case c{"oversized vectors counted", {}, std::nullopt, 1,
           {"Vector data size mismatch: expected 256 floats, got 100254"}, 0};
    // The batch totals 127 * 2 + 100000 = 100254 floats and is refused. The next message starts a
    // new batch, which gives the single insert and shows that nothing of the bad batch carried
    // over.
    for (int i = 0; i < 128; ++i) c.messages.push_back(stream_msg("s", 7000 + i, i == 5 ? 100000 : 2));
    c.messages.push_back(stream_msg("s", 8000, 2));
    cases.push_back(std::move(c));
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRun run = run_sink(server_, anon_, c.messages, c.failure);
    auto& r = run.response;
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->inserted_count(), c.inserted);
    EXPECT_EQ(std::vector<std::string>(r->errors().begin(), r->errors().end()), c.errors);
    if (c.max_reads != 0) {
      EXPECT_EQ(run.reads, c.max_reads);
    }
  }
  // Proves the claim of the second case: the message naming "other" left nothing in that index.
  v1::GetStatsRequest other;
  other.set_index_name("other");
  EXPECT_EQ(server_.get_stats(anon_, other)->stats().vector_count(), 0u);
}

TEST_F(VectorIndexServerTest, SearchBatchAnswersInQueryOrder) {
  create("b", 1);
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(i + 1);
    values.push_back(static_cast<float>(i));
  }
  insert("b", ids, values);

  v1::SearchBatchRequest req;
  req.set_index_name("b");
  req.set_num_queries(50);
  // The queries run from 49 down to 0 while ids follow rising values. Query i asks for value 49 -
  // i, stored under id 50 - i, so lists returned out of order would not match.
  for (int i = 49; i >= 0; --i) req.add_queries(static_cast<float>(i));
  auto r = server_.search_batch(anon_, req);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->results_size(), 50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(r->results(i).results_size(), 1);  // k 0 counts as 1
    EXPECT_EQ(r->results(i).results(0).id(), static_cast<uint64_t>(50 - i));
    EXPECT_FALSE(r->results(i).has_grouping());
  }
  // A nonzero ef takes the other search path and must agree: query 3 asks for value 46, which is
  // id 47.
  req.set_ef(77);
  EXPECT_EQ(server_.search_batch(anon_, req)->results(3).results(0).id(), 47u);

  // One set of grouping options applies to the whole batch, yet each list carries its own
  // statistics.
  req.mutable_grouping()->set_group_by(1);
  req.set_k(2);
  r = server_.search_batch(anon_, req);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->results(0).has_grouping());
  EXPECT_EQ(r->results(0).grouping().effective_candidate_k(), 8u);

  // The 50 floats stay in the request, so the declared count no longer fits: 2 queries at
  // dimension 1 need 2 floats.
  req.set_num_queries(2);
  auto bad = server_.search_batch(anon_, req);
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().message, "Query data size mismatch: expected 2 floats, got 50");

  // Zero queries with zero floats agree, so the answer is an empty success.
  v1::SearchBatchRequest none;
  none.set_index_name("b");
  r = server_.search_batch(anon_, none);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->results_size(), 0);
}

TEST_F(VectorIndexServerTest, ColonInATenantOrNameReachesNoOtherTenant) {
  // Tenant "t" owns "u:x"; tenant "t:u" asking for "x" must not reach it.
  const auto editor = Role(Role::kEditor).capabilities();
  const CallContext t = as(principal("a", "t", editor));
  const CallContext tu = as(principal("b", "t:u", editor));
  // Read, insert-free and destructive calls of the other tenant follow; the index must be neither
  // found nor dropped by them.
  create("u:x", 1, 1, &t);

  v1::SearchRequest search;
  search.set_index_name("x");
  search.add_query(1.0f);
  auto found = server_.search(tu, search);
  ASSERT_TRUE(found.is_err());
  EXPECT_EQ(found.error().code, StatusCode::NOT_FOUND);
  // The text is the same one that the other tenant's existing key would display, so this lookup
  // cannot be matching on the joined form.
  EXPECT_EQ(found.error().message, "Index not found: t:u:x");

  v1::GetStatsRequest stats;
  stats.set_index_name("x");
  EXPECT_EQ(server_.get_stats(tu, stats)->error(), "Index 'x' not found");
  v1::DropIndexRequest drop;
  drop.set_name("x");
  EXPECT_FALSE(server_.drop_index(tu, drop)->success());
  EXPECT_TRUE(server_.get_index_with_meta({"t", "u:x"}).is_ok());
}

// The size is computed without building a message, so it has to match protobuf's encoding byte for
// byte; otherwise the limit on batch answers would be measured wrongly.
TEST(VectorIndexHelpers, ResultSizeMatchesTheEncodedMessage) {
  struct Case {
    uint64_t id;
    float score;
    const char* metric;
    std::optional<uint64_t> parent;
    std::optional<std::string> view;
  };
  // The values sit on encoding edges. Plain fields at 0 or empty take no bytes, whereas a parent
  // of 0 or an empty view that is present does. 127 fits one varint byte, 128 and 300 need two,
  // and the largest ids need ten. A 200-byte view also needs a two-byte length, and -0.0 equals 0
  // but has different bits.
  const Case cases[] = {
      {0, 0.0f, "", std::nullopt, std::nullopt},
      {1, 0.5f, "euclidean", std::nullopt, std::nullopt},
      {300, -0.0f, "cosine", 0, std::string()},
      {~uint64_t{0}, std::nanf(""), "dot_product", ~uint64_t{0}, std::string(200, 'v')},
      {127, 1e30f, "unspecified", 128, "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    v1::SearchResult r;
    r.set_id(c.id);
    r.set_score(c.score);
    r.set_metric_name(c.metric);
    ResultMetadata meta{c.parent, c.view};
    if (c.parent) r.set_parent_id(*c.parent);
    if (c.view) r.set_view_type(*c.view);
    EXPECT_EQ(VectorIndexServer::result_size(c.id, c.score, c.metric, &meta), r.ByteSizeLong());
  }
}

TEST(VectorIndexSearchBatch, AnswersOverTheLimitAreRefusedWhileBuilt) {
  // 1,000 one-dimensional vectors; every query asks for all of them, about 21 KB each.
  constexpr uint64_t kLimit = 1'000'000;
  // The small limit keeps the test cheap: at about 21 KB a list, 1,000,000 bytes are passed after
  // some 48 of the 700 queries.
  VectorIndexServer server(nullptr, kLimit);
  const CallContext anon = as(std::nullopt);
  v1::CreateIndexRequest create;
  create.set_name("big");
  create.set_dimension(1);
  create.set_metric(1);
  ASSERT_TRUE(server.create_index(anon, create)->success());
  v1::InsertBatchRequest ins;
  ins.set_index_name("big");
  for (int i = 0; i < 1000; ++i) {
    ins.add_ids(i + 1);
    ins.add_vectors(static_cast<float>(i));
  }
  ASSERT_EQ(server.insert_batch(anon, ins)->inserted_count(), 1000u);

  v1::SearchBatchRequest req;
  req.set_index_name("big");
  req.set_k(1000);
  req.set_num_queries(700);
  for (int i = 0; i < 700; ++i) req.add_queries(static_cast<float>(i));
  auto r = server.search_batch(anon, req);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, StatusCode::OUT_OF_RANGE);
  EXPECT_THAT(r.error().message,
              ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                      "bytes, the limit is: 1000000 bytes"));
  const std::string& text = r.error().message;
  // The 6 skips the word "found " so that the number can be read from the text.
  const uint64_t found = std::stoull(text.substr(text.find("found ") + 6));

  // The size reached is that of the answer's first lists, in query order, up to the one
  // that passed the limit, each list measured alone.
  uint64_t lists = 0;
  for (uint64_t n = 1; n <= 700; ++n) {
    // Repeats one query of the batch alone, with the same k, to learn the exact size of its list.
    v1::SearchBatchRequest one = req;
    one.set_num_queries(1);
    one.mutable_queries()->Truncate(0);
    one.add_queries(static_cast<float>(n - 1));
    auto single = server.search_batch(anon, one);
    ASSERT_TRUE(single.is_ok());
    const uint64_t list_size = single->results(0).ByteSizeLong();
    // A list nested in the answer costs one tag byte, the varint of its length and then its
    // contents.
    lists += 1 + AnswerBudget::varint_size(list_size) + list_size;
    // The metric field (euclidean, 1) is counted first: two bytes.
    if (lists + 2 > kLimit) break;
  }
  // An exact match shows that the count stopped at the first list to pass the limit, in query
  // order, even though the searches themselves are spread over a pool.
  EXPECT_EQ(found, lists + 2);

  // Fewer queries fit, and the answer is whole.
  req.set_num_queries(40);
  // The floats must shrink together with num_queries, or the size check would refuse the request.
  // Forty lists come to roughly 840 KB, below the limit.
  req.mutable_queries()->Truncate(40);
  r = server.search_batch(anon, req);
  ASSERT_TRUE(r.is_ok()) << r.error().message;
  ASSERT_EQ(r->results_size(), 40);
  EXPECT_EQ(r->results(39).results_size(), 1000);
  EXPECT_LE(r->ByteSizeLong(), kLimit);
}

TEST_F(VectorIndexServerTest, DimensionZeroIndexAnswersEveryStoredVector) {
  create("z", 0);
  // No floats are sent: three ids at dimension 0 need 3 * 0 = 0 of them, so the size check passes.
  insert("z", {1, 2, 3}, {});
  v1::SearchRequest search;
  search.set_index_name("z");
  search.set_k(10);
  auto r = server_.search(anon_, search);
  ASSERT_TRUE(r.is_ok());
  std::vector<uint64_t> got;
  for (const auto& hit : r->results()) got.push_back(hit.id());
  // Vectors without components give nothing to rank by, so the ids are sorted and only their
  // presence is checked.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(1u, 2u, 3u));

  // No query floats, so the count alone sizes the batch: 100,000 lists of one hit.
  v1::SearchBatchRequest batch;
  batch.set_index_name("z");
  batch.set_num_queries(100000);
  batch.set_k(1);
  auto b = server_.search_batch(anon_, batch);
  ASSERT_TRUE(b.is_ok()) << b.error().message;
  ASSERT_EQ(b->results_size(), 100000);
  for (const auto& list : b->results()) ASSERT_EQ(list.results_size(), 1);
}

TEST_F(VectorIndexServerTest, SearchBatchStopsWhenTheCallIsCancelled) {
  create("c", 1);
  insert("c", {1}, {1.0f});
  // The flag is set before the call, so the outcome does not depend on timing between threads.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  const CallContext gone(std::nullopt, nullptr, flag);
  v1::SearchBatchRequest req;
  req.set_index_name("c");
  req.set_num_queries(3);
  for (int i = 0; i < 3; ++i) req.add_queries(1.0f);
  auto r = server_.search_batch(gone, req);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, StatusCode::CANCELLED);
}

TEST_F(VectorIndexServerTest, HugeNamesAreCutInEveryEchoedText) {
  const std::string huge(300 * 1024, 'v');
  // Echoed names keep their first 1024 bytes and gain three dots, which stops a 300 KiB name from
  // being sent back in full.
  const std::string cut = std::string(1024, 'v') + "...";
  create(huge, 2);
  // Differs from the created name only in its last byte, far beyond the cut. The not-found answers
  // below therefore also show that lookups use the whole name and that only the texts are
  // shortened.
  const std::string absent = huge + "x";
  v1::CreateIndexRequest again;
  again.set_name(huge);
  v1::DropIndexRequest drop;
  drop.set_name(absent);
  v1::GetStatsRequest stats;
  stats.set_index_name(absent);
  v1::InsertBatchRequest insert_req;
  insert_req.set_index_name(absent);
  v1::SearchRequest search_req;
  search_req.set_index_name(absent);
  // The key's parts are cut one by one: a huge tenant id leaves the index name whole.
  const CallContext big_tenant =
      as(principal("p", std::string(300 * 1024, 't'), {Capability::kRead, Capability::kWrite}));
  v1::InsertBatchRequest tenant_insert;
  tenant_insert.set_index_name("a");
  // Folds the code and the message into one string so that all cases compare alike; the leading 5
  // in the expected texts is the number of NOT_FOUND.
  const auto status_text = [](const auto& r) {
    return r.is_ok() ? std::string("ok")
                     : std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
  };
  // The stream reports the absent index as a text in an ok response. Anything but exactly one such
  // text becomes "?", which matches no expected value and fails the case.
  const auto stream_errors = [&](const std::string& name) {
    SinkRun run = run_sink(server_, anon_, {stream_msg(name, 1, 2)}, std::nullopt);
    return run.response.is_ok() && run.response->errors_size() == 1 ? run.response->errors(0)
                                                                     : std::string("?");
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"create", server_.create_index(anon_, again)->error(), "Index '" + cut + "' already exists"},
      {"drop", server_.drop_index(anon_, drop)->error(), "Index '" + cut + "' not found"},
      {"stats", server_.get_stats(anon_, stats)->error(), "Index '" + cut + "' not found"},
      {"insert", status_text(server_.insert_batch(anon_, insert_req)),
       "5 Index not found: default:" + cut},
      {"search", status_text(server_.search(anon_, search_req)), "5 Index not found: default:" + cut},
      {"stream", stream_errors(absent), "Index not found: default:" + cut},
      {"tenant", status_text(server_.insert_batch(big_tenant, tenant_insert)),
       "5 Index not found: " + std::string(1024, 't') + "...:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
