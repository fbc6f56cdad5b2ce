/*
 * Drives CollectionServer by direct method calls and checks both its answers and the usage it
 * leaves in the NamespaceRegistry. The fixture holds the registry that the server shares, so a
 * test can set quotas or preset counts, act through the server and read the counts back. The
 * request helpers call as the anonymous principal, except search, which takes a context; tests of
 * access build their own. A refused call is an error status, while a missing or duplicate
 * collection is a text inside an ok result, so the two are asserted differently.
 */
#include "grpc/src/collection_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc {
namespace {

// Folds a result into one comparable string: "ok", or the numeric status code, a space and the
// message. It looks at the status alone, so a response that carries a not-found text still reads
// "ok".
template <typename T>
std::string status_of(const RpcResult<T>& r) {
  if (r.is_ok()) return "ok";
  return std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
}

// Passing std::nullopt attaches no principal, which the server treats as the anonymous one. Each
// context gets a flag of its own, initially false.
CallContext as(std::optional<Principal> p) {
  return CallContext(std::move(p), nullptr, std::make_shared<std::atomic<bool>>(false));
}

Principal principal(std::string id, std::string tenant, CapabilitySet caps) {
  Principal p;
  p.id = std::move(id);
  p.tenant_id = std::move(tenant);
  p.capabilities = std::move(caps);
  return p;
}

// The tenant "ops" matches no namespace used in these tests, so whatever this principal may reach
// comes from the Admin capability alone.
Principal admin() { return principal("root", "ops", {Capability::kAdmin}); }

v1::Document doc(std::string id, std::vector<float> embedding,
                 std::map<std::string, std::string> metadata = {}) {
  v1::Document d;
  d.set_id(std::move(id));
  d.mutable_embedding()->Add(embedding.begin(), embedding.end());
  // The text is built from the stored id, because the parameter was moved from above. Setting the
  // id therefore has to come first.
  d.set_content("text of " + d.id());
  d.mutable_metadata()->insert(metadata.begin(), metadata.end());
  return d;
}

class CollectionServerTest : public ::testing::Test {
 protected:
  // A namespace record with usage and the given limits (0: none).
  void make_namespace(const std::string& name, uint64_t max_vectors, uint64_t max_collections,
                      uint64_t vectors = 0) {
    // The vector count can be preset without storing a document, which lets a test start close to
    // a limit. Usage then differs from the number of documents really held.
    v1::Namespace r;
    r.set_name(name);
    r.mutable_quota()->set_max_vectors(max_vectors);
    r.mutable_quota()->set_max_collections(max_collections);
    r.mutable_usage()->set_vector_count(vectors);
    // A fatal assertion in a helper leaves only the helper, so after a failure here the calling
    // test still runs on.
    ASSERT_TRUE(registry->create(r));
  }
  // Dereferences the record directly, so the namespace must have been given one with
  // make_namespace first.
  v1::NamespaceUsage usage(const std::string& ns) { return registry->get(ns)->usage(); }

  // Goes out as the anonymous principal, so `ns` has to be a namespace that principal may use,
  // such as "default" or the empty one. Callers that apply -> to the result rely on an ok status.
  RpcResult<v1::CreateCollectionResponse> create(const std::string& name,
                                                 const std::string& ns = "default") {
    v1::CreateCollectionRequest req;
    req.set_name(name);
    req.set_namespace_(ns);
    return server.create_collection(ctx, req);
  }
  RpcResult<v1::AddDocumentsResponse> add(const std::string& name, std::vector<v1::Document> docs,
                                          const std::string& ns = "default") {
    v1::AddDocumentsRequest req;
    req.set_collection_name(name);
    req.set_namespace_(ns);
    // Keeps the order of `docs`, on which the tests of returned ids and of repeated ids depend.
    for (auto& d : docs) *req.add_documents() = std::move(d);
    return server.add_documents(ctx, req);
  }
  RpcResult<v1::DeleteCollectionResponse> drop(const std::string& name,
                                               const std::string& ns = "default") {
    v1::DeleteCollectionRequest req;
    req.set_name(name);
    req.set_namespace_(ns);
    return server.delete_collection(ctx, req);
  }
  // Reads the count through get_collection, where it is filled in per call. A missing collection
  // leaves the message field unset and so also reads as 0: a 0 does not prove that the collection
  // exists.
  uint64_t count_of(const std::string& name, const std::string& ns = "default") {
    v1::GetCollectionRequest req;
    req.set_name(name);
    req.set_namespace_(ns);
    return server.get_collection(ctx, req)->collection().document_count();
  }
  // Searches "docs" in "default" only. An error status is recorded as a non-fatal failure and
  // replaced by an empty response, so the caller's own checks still run without dereferencing an
  // error.
  v1::SearchCollectionResponse search(const CallContext& c, std::vector<float> query, uint32_t k,
                                      std::map<std::string, std::string> filter = {}) {
    v1::SearchCollectionRequest req;
    req.set_collection_name("docs");
    req.set_namespace_("default");
    req.mutable_query()->Add(query.begin(), query.end());
    req.set_k(k);
    req.mutable_filter()->insert(filter.begin(), filter.end());
    auto r = server.search_collection(c, req);
    EXPECT_TRUE(r.is_ok()) << status_of(r);
    return r.is_ok() ? *r : v1::SearchCollectionResponse();
  }
  // Keeps the order of the results, so the returned ids can be compared as a ranking.
  static std::vector<std::string> ids_of(const v1::SearchCollectionResponse& r) {
    std::vector<std::string> out;
    for (const auto& res : r.results()) out.push_back(res.document().id());
    return out;
  }

  // Members are initialised in the order of declaration, so the registry has to stand before the
  // server that is built from it.
  std::shared_ptr<NamespaceRegistry> registry = std::make_shared<NamespaceRegistry>();
  CollectionServer server{registry};
  CallContext ctx = as(std::nullopt);
};

TEST_F(CollectionServerTest, EveryMethodChecksItsCapabilityThenTheNamespace) {
  const CallContext reader = as(principal("r", "acme", {Capability::kRead}));
  const CallContext writer = as(principal("w", "acme", {Capability::kWrite}));
  // Each call is kept as a closure and runs in the loop below, under the trace of its own case.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string expected;
  };
  const auto create_in = [&](const CallContext& c, std::string ns) {
    v1::CreateCollectionRequest req;
    req.set_name("x");
    req.set_namespace_(std::move(ns));
    return status_of(server.create_collection(c, req));
  };
  // Code 7 is PERMISSION_DENIED. The writer creates in "acme", its own tenant's namespace, so only
  // the missing capability can refuse it. The "other" cases turn this round: the reader does hold
  // Read, and the namespace rule refuses. The anonymous pair shows that its capability suffices
  // while its reach ends at "default".
  const std::vector<Case> cases = {
      {"create needs ManageCollections", [&] { return create_in(writer, "acme"); },
       "7 Insufficient permissions. Required: ManageCollections, principal: w"},
      {"delete needs ManageCollections",
       [&] {
         // The request names no collection at all, yet the answer is the refusal: the capability
         // is checked before the request is put to use.
         v1::DeleteCollectionRequest req;
         return status_of(server.delete_collection(reader, req));
       },
       "7 Insufficient permissions. Required: ManageCollections, principal: r"},
      {"add needs Write",
       [&] {
         v1::AddDocumentsRequest req;
         return status_of(server.add_documents(reader, req));
       },
       "7 Insufficient permissions. Required: Write, principal: r"},
      {"delete document needs Write",
       [&] {
         v1::DeleteDocumentRequest req;
         return status_of(server.delete_document(reader, req));
       },
       "7 Insufficient permissions. Required: Write, principal: r"},
      {"search needs Read",
       [&] {
         v1::SearchCollectionRequest req;
         return status_of(server.search_collection(writer, req));
       },
       "7 Insufficient permissions. Required: Read, principal: w"},
      {"get needs Read",
       [&] {
         v1::GetCollectionRequest req;
         return status_of(server.get_collection(writer, req));
       },
       "7 Insufficient permissions. Required: Read, principal: w"},
      {"list applies the namespace rule",
       [&] {
         v1::ListCollectionsRequest req;
         req.set_namespace_("other");
         return status_of(server.list_collections(reader, req));
       },
       "7 Access denied to namespace 'other' for tenant 'acme'"},
      {"get document applies the namespace rule",
       [&] {
         v1::GetDocumentRequest req;
         req.set_namespace_("other");
         return status_of(server.get_document(reader, req));
       },
       "7 Access denied to namespace 'other' for tenant 'acme'"},
      {"anonymous may create in default", [&] { return create_in(ctx, "default"); }, "ok"},
      {"anonymous may not create in acme", [&] { return create_in(ctx, "acme"); },
       "7 Access denied to namespace 'acme' for tenant 'default'"},
      {"admin may create anywhere", [&] { return create_in(as(admin()), "acme"); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
}

TEST_F(CollectionServerTest, CollectionQuotaComesBeforeTheNameTestAndIsGivenBackOnDuplicates) {
  // A limit of 0 means none, so only the two collection slots are bounded here.
  make_namespace("default", 0, 2);
  ASSERT_TRUE(create("a")->success());
  // One of two slots is taken, so the quota lets this call through and the name decides. The
  // result is ok as a status, with the failure in its text.
  auto dup = create("a");
  ASSERT_TRUE(dup.is_ok());
  EXPECT_FALSE(dup->success());
  EXPECT_FALSE(dup->has_collection());
  EXPECT_EQ(dup->error(), "Collection 'a' already exists");
  EXPECT_EQ(usage("default").collection_count(), 1u);  // the failed create is not counted

  ASSERT_TRUE(create("b")->success());
  // Code 8 is RESOURCE_EXHAUSTED.
  EXPECT_EQ(status_of(create("c")),
            "8 Namespace 'default' collection quota exceeded (2/2)");
  // The name exists, but with both slots taken the quota answers first, so the text "already
  // exists" is not reached.
  EXPECT_EQ(status_of(create("a")),
            "8 Namespace 'default' collection quota exceeded (2/2)");
  // Dropping "b" takes the count from 2 to 1, which is what lets "c" in below.
  ASSERT_TRUE(drop("b")->success());
  EXPECT_EQ(usage("default").collection_count(), 1u);
  EXPECT_TRUE(create("c")->success());
}

TEST_F(CollectionServerTest, VectorQuotaCountsEveryDocumentButUsageOnlyNewOnes) {
  // Starts at 8 counted vectors with no document stored, so 8 + 3 = 11 is too many and 8 + 2 = 10
  // fits exactly.
  make_namespace("default", 10, 0, 8);
  ASSERT_TRUE(create("docs")->success());
  EXPECT_EQ(status_of(add("docs", {doc("a", {1}), doc("b", {1}), doc("c", {1})})),
            "8 Namespace 'default' vector quota exceeded (8 + 3 > 10)");
  // The refusal covers the whole request: the two documents that would have fitted are not stored
  // either.
  EXPECT_EQ(count_of("docs"), 0u);

  auto two = add("docs", {doc("a", {1}), doc("b", {1})});
  ASSERT_TRUE(two.is_ok());
  EXPECT_EQ(two->added_count(), 2u);
  EXPECT_EQ(usage("default").vector_count(), 10u);

  // Replacements are tested as 2 more (10 + 2 > 10) even though they would add nothing.
  EXPECT_EQ(status_of(add("docs", {doc("a", {2}), doc("b", {2})})),
            "8 Namespace 'default' vector quota exceeded (10 + 2 > 10)");
  // An empty request still fails once the count is above a lowered limit.
  v1::NamespaceQuota lowered;
  // The limit may be set below the present count. Nothing is removed for that; 10 vectors stay
  // counted against 5.
  lowered.set_max_vectors(5);
  ASSERT_TRUE(registry->set_quota("default", &lowered));
  EXPECT_EQ(status_of(add("docs", {})),
            "8 Namespace 'default' vector quota exceeded (10 + 0 > 5)");

  // Without a limit, replacements leave the count alone.
  ASSERT_TRUE(registry->set_quota("default", nullptr));
  auto replaced = add("docs", {doc("a", {3}), doc("b", {3})});
  ASSERT_TRUE(replaced.is_ok());
  // added_count is the number of documents accepted, replacements included, so it says 2 although
  // the usage does not move.
  EXPECT_EQ(replaced->added_count(), 2u);
  EXPECT_EQ(usage("default").vector_count(), 10u);
  // The collection holds 2 documents while the namespace counts 10; the other 8 are the preset
  // ones.
  EXPECT_EQ(count_of("docs"), 2u);
}

TEST_F(CollectionServerTest, DocumentsWithoutIdsGetDistinctVersionFourUuidsInRequestOrder) {
  ASSERT_TRUE(create("docs")->success());
  // Positions 0 and 2 have no id and need one made; positions 1 and 3 share an id, so four
  // documents leave three stored.
  auto r = add("docs", {doc("", {1}), doc("fixed", {1}), doc("", {1}), doc("fixed", {2})});
  ASSERT_TRUE(r.is_ok());
  // One id comes back per document sent, even for the repeated one, so a caller can match ids to
  // its documents by position.
  ASSERT_EQ(r->document_ids_size(), 4);
  EXPECT_EQ(r->added_count(), 4u);
  EXPECT_EQ(r->document_ids(1), "fixed");
  EXPECT_EQ(r->document_ids(3), "fixed");
  for (int i : {0, 2}) {
    const std::string& id = r->document_ids(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    // In the 36-character form, index 14 is the version digit and index 19 carries the variant,
    // which is 8, 9, a or b for a random UUID.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    // Compares the id with a lower-cased copy of itself, so any upper-case hex digit would fail.
    EXPECT_EQ(id, [&] {
      std::string lower = id;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
  }
  EXPECT_NE(r->document_ids(0), r->document_ids(2));
  // The later of two documents with one id is the one stored.
  EXPECT_EQ(count_of("docs"), 3u);
  v1::GetDocumentRequest get;
  get.set_collection_name("docs");
  get.set_namespace_("default");
  get.set_document_id("fixed");
  auto got = server.get_document(ctx, get);
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(got->document().embedding(0), 2.0f);
  // The made-up id must be written into the stored document too, not just returned, since a
  // document's id equals its key.
  get.set_document_id(r->document_ids(0));
  EXPECT_EQ(server.get_document(ctx, get)->document().id(), r->document_ids(0));
}

TEST_F(CollectionServerTest, CountsAndUsageFollowAddsAndDeletes) {
  // Both limits are 0, but the record has to exist: without one the namespace's usage would not be
  // counted at all.
  make_namespace("default", 0, 0);
  auto created = create("docs");
  ASSERT_TRUE(created.is_ok());
  EXPECT_EQ(created->collection().document_count(), 0u);
  EXPECT_EQ(count_of("docs"), 0u);
  ASSERT_TRUE(add("docs", {doc("1", {1}), doc("2", {1}), doc("3", {1})}).is_ok());
  EXPECT_EQ(count_of("docs"), 3u);
  ASSERT_TRUE(add("docs", {doc("4", {1}), doc("5", {1})}).is_ok());
  EXPECT_EQ(usage("default").vector_count(), 5u);

  v1::DeleteDocumentRequest del;
  del.set_collection_name("docs");
  del.set_namespace_("default");
  // A delete that finds nothing must leave the usage alone, so the count is read again after it.
  del.set_document_id("nope");
  auto missing = server.delete_document(ctx, del);
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->error(), "Document 'nope' not found");
  EXPECT_EQ(usage("default").vector_count(), 5u);
  del.set_document_id("5");
  EXPECT_TRUE(server.delete_document(ctx, del)->success());
  EXPECT_EQ(usage("default").vector_count(), 4u);
  // An id that was deleted counts as new when it is added again: 4 goes back to 5.
  ASSERT_TRUE(add("docs", {doc("5", {1})}).is_ok());

  // Deleting the collection gives back its 5 documents and its slot, never below 0.
  ASSERT_TRUE(registry->set_quota("default", nullptr));
  // The quota was removed just above, and the counts still go down: counting depends on the
  // record, not on a limit.
  EXPECT_TRUE(drop("docs")->success());
  EXPECT_EQ(usage("default").vector_count(), 0u);
  EXPECT_EQ(usage("default").collection_count(), 0u);
  auto again = drop("docs");
  EXPECT_FALSE(again->success());
  EXPECT_EQ(again->error(), "Collection 'docs' not found");
}

TEST_F(CollectionServerTest, DeleteNeverLowersCountsBelowZero) {
  // The collection exists before its namespace record, so nothing of it was counted.
  ASSERT_TRUE(create("docs")->success());
  ASSERT_TRUE(add("docs", {doc("1", {1}), doc("2", {1})}).is_ok());
  // The new record says 1 vector and 0 collections, while the drop has 2 documents and 1
  // collection to give back. The counts are unsigned, so a plain subtraction would wrap round to a
  // huge number instead of stopping at 0.
  make_namespace("default", 0, 0, 1);
  EXPECT_TRUE(drop("docs")->success());
  EXPECT_EQ(usage("default").vector_count(), 0u);
  EXPECT_EQ(usage("default").collection_count(), 0u);
}

TEST_F(CollectionServerTest, MissingCollectionsAnswerTextsPerMethod) {
  ASSERT_TRUE(create("docs", "default")->success());
  // The right name in another namespace is another collection.
  v1::GetCollectionRequest get;
  get.set_name("docs");
  // The empty namespace is a namespace of its own and is not read as "default", so the pair ("",
  // "docs") finds nothing.
  get.set_namespace_("");
  auto got = server.get_collection(ctx, get);
  EXPECT_FALSE(got->has_collection());
  EXPECT_EQ(got->error(), "Collection 'docs' not found");

  auto added = add("docs", {doc("1", {1})}, "");
  EXPECT_EQ(added->added_count(), 0u);
  EXPECT_EQ(added->document_ids_size(), 0);
  EXPECT_EQ(added->error(), "Collection 'docs' not found");

  v1::GetDocumentRequest gd;
  gd.set_collection_name("nope");
  gd.set_namespace_("default");
  gd.set_document_id("1");
  EXPECT_EQ(server.get_document(ctx, gd)->error(), "Collection 'nope' not found");
  // With an existing collection the lookup gets one step further, and the text now names the
  // document instead.
  gd.set_collection_name("docs");
  auto no_doc = server.get_document(ctx, gd);
  EXPECT_FALSE(no_doc->has_document());
  EXPECT_EQ(no_doc->error(), "Document '1' not found");

  v1::DeleteDocumentRequest dd;
  // No document id is set; the collection is looked up first, so the text is about the collection.
  dd.set_collection_name("nope");
  dd.set_namespace_("default");
  EXPECT_EQ(server.delete_document(ctx, dd)->error(), "Collection 'nope' not found");

  v1::SearchCollectionRequest sr;
  sr.set_collection_name("nope");
  sr.set_namespace_("default");
  sr.set_k(10);
  auto searched = server.search_collection(ctx, sr);
  EXPECT_EQ(searched->error(), "Collection 'nope' not found");
  // No latency is reported when there was no collection to search.
  EXPECT_EQ(searched->latency_us(), 0u);
  EXPECT_EQ(searched->results_size(), 0);
}

TEST_F(CollectionServerTest, ListingSelectsByNamespaceOrByAccessWhenEmpty) {
  const CallContext acme = as(principal("a", "acme", {Capability::kRead}));
  // Created as admin because no other principal here may reach all four namespaces. They share the
  // name "c", so the namespace alone tells them apart.
  for (const char* ns : {"default", "", "acme", "other"}) {
    v1::CreateCollectionRequest req;
    req.set_name("c");
    req.set_namespace_(ns);
    ASSERT_TRUE(server.create_collection(as(admin()), req)->success());
  }
  struct Case {
    std::string name;
    const CallContext* who;
    std::string ns;
    // A multiset ignores the order of the listing but would still show a collection that was
    // listed twice.
    std::multiset<std::string> expected;
  };
  const CallContext root = as(admin());
  // An empty namespace in the request means every namespace the caller may access, not the one
  // whose name is empty. That is why acme's answer also holds "default" and "", which are open to
  // it beside its own.
  const std::vector<Case> cases = {
      {"default only", &acme, "default", {"default"}},
      {"tenant acme, all it may see", &acme, "", {"default", "", "acme"}},
      {"anonymous", &ctx, "", {"default", ""}},
      {"admin sees all", &root, "", {"default", "", "acme", "other"}},
      {"admin, one namespace", &root, "other", {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ListCollectionsRequest req;
    req.set_namespace_(c.ns);
    auto r = server.list_collections(*c.who, req);
    ASSERT_TRUE(r.is_ok()) << status_of(r);
    std::multiset<std::string> got;
    for (const auto& col : r->collections()) got.insert(col.namespace_());
    EXPECT_EQ(got, c.expected);
  }
}

// Descriptors and search results are counted as the answer grows: a list or a search
// whose answer would pass the encoding limit is refused, while one that fits is answered.
TEST_F(CollectionServerTest, ListAndSearchAreRefusedOnceTheirAnswerPassesTheLimit) {
  // Code 11 is OUT_OF_RANGE, and 67108864 bytes are 64 MiB. The size found is matched by pattern,
  // since the test does not fix the point at which the growing answer is refused.
  const std::string too_large =
      "11 Error, encoded message length too large: found [0-9]+ bytes, the limit is: 67108864 bytes";
  const CallContext root = as(admin());
  ASSERT_TRUE(create("docs")->success());
  // Each round adds 4 MiB of metadata to the listing of "big" and a 4 MiB document to "docs".
  // After 17 rounds both stand at 68 MiB, above the 64 MiB limit.
  for (int i = 0; i < 17; ++i) {
    v1::CreateCollectionRequest req;
    req.set_name("big" + std::to_string(i));
    req.set_namespace_("big");
    (*req.mutable_metadata())["blob"] = std::string(4 << 20, 'm');
    ASSERT_TRUE(server.create_collection(root, req)->success());
    ASSERT_EQ(add("docs", {doc("d" + std::to_string(i), {1, 0}, {{"blob", std::string(4 << 20, 'x')}})})
                  ->added_count(),
              1u);
  }
  v1::ListCollectionsRequest big;
  big.set_namespace_("big");
  EXPECT_THAT(status_of(server.list_collections(root, big)), ::testing::MatchesRegex(too_large));
  v1::ListCollectionsRequest small;
  small.set_namespace_("default");
  // "docs" holds 68 MiB of documents, yet its listing fits: a descriptor carries only their count.
  auto fits = server.list_collections(ctx, small);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_EQ(fits->collections_size(), 1);

  v1::SearchCollectionRequest req;
  req.set_collection_name("docs");
  req.set_namespace_("default");
  req.mutable_query()->Add(1.0f);
  req.mutable_query()->Add(0.0f);
  // Far above the 17 documents stored, so all of them belong to the answer.
  req.set_k(1000000);
  EXPECT_THAT(status_of(server.search_collection(ctx, req)), ::testing::MatchesRegex(too_large));
  // Only the results returned count towards the limit: 3 of about 4 MiB make some 12 MiB, though
  // all 17 documents were candidates.
  EXPECT_EQ(search(ctx, {1, 0}, 3).results_size(), 3);
}

TEST_F(CollectionServerTest, CreateStoresTheRequestAndGetFillsTheCount) {
  v1::CreateCollectionRequest req;
  req.set_name("docs");
  req.set_namespace_("default");
  // The dimension is stored but not enforced: embeddings of length 4 and 0 are accepted further
  // down.
  req.set_dimension(7);
  req.set_metric(99);  // stored as sent, never interpreted
  (*req.mutable_metadata())["k"] = "v";
  // Taken before the call and in whole seconds, so created_at cannot be earlier; the 5 seconds of
  // slack allow for a slow run.
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  auto r = server.create_collection(ctx, req);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->error(), "");
  // A reference into `r`, so it stays valid only as long as `r` does.
  const v1::Collection& c = r->collection();
  EXPECT_EQ(c.name(), "docs");
  EXPECT_EQ(c.namespace_(), "default");
  EXPECT_EQ(c.dimension(), 7u);
  EXPECT_EQ(c.metric(), 99);
  EXPECT_EQ(c.metadata().at("k"), "v");
  EXPECT_GE(c.created_at(), before);
  EXPECT_LE(c.created_at(), before + 5);
  // Embeddings of any length are stored.
  ASSERT_TRUE(add("docs", {doc("1", {1, 2, 3, 4}), doc("2", {})}).is_ok());
  v1::GetCollectionRequest get;
  get.set_name("docs");
  get.set_namespace_("default");
  // The answer to the create, with only the count changed, must equal the later answer byte for
  // byte, which covers every field at once. The metadata has a single entry, so the order of map
  // entries cannot upset the comparison.
  v1::Collection expected = c;
  expected.set_document_count(2);
  EXPECT_EQ(server.get_collection(ctx, get)->collection().SerializeAsString(),
            expected.SerializeAsString());
}

TEST_F(CollectionServerTest, SearchRanksByCosineHighestFirstAndCutsAtK) {
  ASSERT_TRUE(create("docs")->success());
  ASSERT_TRUE(add("docs", {doc("same", {1, 0}), doc("orth", {0, 1}), doc("opp", {-1, 0}),
                           doc("short", {1}), doc("zero", {0, 0})})
                  .is_ok());
  auto r = search(ctx, {1, 0}, 10);
  // All five come back, the negative and the zero scores too: a low score does not exclude a
  // document, only k does.
  ASSERT_EQ(r.results_size(), 5);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.results(0).document().id(), "same");
  EXPECT_EQ(r.results(0).score(), 1.0f);
  EXPECT_EQ(r.results(0).document().content(), "text of same");
  // orth, short (other length) and zero all score 0: between the positive and the negative.
  std::set<std::string> middle;
  // The three tie at 0 and stand in walk order, which this test does not know, so they are
  // collected into a set.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.results(i).score(), 0.0f);
    middle.insert(r.results(i).document().id());
  }
  EXPECT_EQ(middle, (std::set<std::string>{"orth", "short", "zero"}));
  EXPECT_EQ(r.results(4).document().id(), "opp");
  EXPECT_EQ(r.results(4).score(), -1.0f);

  EXPECT_EQ(search(ctx, {1, 0}, 0).results_size(), 0);
  EXPECT_EQ(ids_of(search(ctx, {1, 0}, 1)), std::vector<std::string>{"same"});
  // An empty query scores everything 0: walk order, cut at k.
  auto empty = search(ctx, {}, 3);
  ASSERT_EQ(empty.results_size(), 3);
  for (const auto& res : empty.results()) EXPECT_EQ(res.score(), 0.0f);
  // Equal scores keep walk order: the stable tie order equals the empty-query order.
  auto all_zero = search(ctx, {0, 0}, 10);
  auto walk = search(ctx, {}, 10);
  EXPECT_EQ(ids_of(all_zero), ids_of(walk));
}

TEST_F(CollectionServerTest, NanScoresRankLastWithoutDisturbingTheOthers) {
  ASSERT_TRUE(create("docs")->success());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<v1::Document> docs;
  // The p documents score 1/sqrt(1 + i*i), which falls as i grows: 1 for p0, about 0.71 for p1,
  // about 0.03 for p39. Alternating them with the NaN documents in the request keeps the input
  // from being sorted already.
  for (int i = 0; i < 40; ++i) {
    docs.push_back(doc("n" + std::to_string(i), {nan, 1}));
    docs.push_back(doc("p" + std::to_string(i), {1, static_cast<float>(i)}));
  }
  ASSERT_TRUE(add("docs", docs).is_ok());
  auto r = search(ctx, {1, 0}, 100);
  ASSERT_EQ(r.results_size(), 80);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.results(i).document().id(), "p" + std::to_string(i));
    // Under a plain "greater than", NaN would tie with every score, which is no consistent order
    // to sort by. NaN therefore needs a fixed place, here ranks 40 to 79.
    EXPECT_TRUE(std::isnan(r.results(40 + i).score()));
  }
}

TEST_F(CollectionServerTest, EveryKGivesThePrefixOfTheStableRankingOfWalkOrder) {
  ASSERT_TRUE(create("docs")->success());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Against the query {1, 0} these score 1, 0, -1, about 0.71, NaN, 0 (other length), 1 and about
  // 0.45, so the ranking has ties between different shapes as well as within one.
  const std::vector<std::vector<float>> shapes = {{1, 0}, {0, 1}, {-1, 0}, {1, 1},
                                                  {nan, 1}, {1}, {2, 0}, {0.5f, -1}};
  std::vector<v1::Document> docs;
  std::map<std::string, std::vector<float>> embedding_of;
  for (int i = 0; i < 64; ++i) {
    // 5 and 8 share no factor, so i * 5 % 8 visits all eight shapes, 0, 5, 2, 7, 4, 1, 6, 3,
    // before it repeats. Each shape is used by 8 of the 64 documents.
    const auto& e = shapes[static_cast<size_t>(i * 5 % 8)];
    docs.push_back(doc("d" + std::to_string(i), e));
    embedding_of["d" + std::to_string(i)] = e;
  }
  ASSERT_TRUE(add("docs", docs).is_ok());
  // An empty query scores everything 0, so its answer is the walk order itself.
  const std::vector<std::string> walk = ids_of(search(ctx, {}, 100));
  ASSERT_EQ(walk.size(), 64u);
  const std::vector<float> query = {1, 0};
  std::vector<std::pair<float, std::string>> expected;
  for (const auto& id : walk) {
    // Works the score out apart from the server's function. The query has length 1, hence the
    // factor 1.0f, and a different length gives 0 as it does there.
    const float score = [&] {
      const auto& e = embedding_of[id];
      if (e.size() != query.size()) return 0.0f;
      const float dot = query[0] * e[0] + query[1] * e[1];
      const float ee = e[0] * e[0] + e[1] * e[1];
      return dot / (std::sqrt(ee) * 1.0f);
    }();
    expected.emplace_back(score, id);
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    // This test has to come first: two NaN scores then give false both ways round and count as
    // equal, so stable_sort keeps them in walk order. The other way round, each would claim to
    // precede the other.
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first > b.first;
  });
  // Runs from an empty answer past the 64 stored documents, so a cut inside a group of ties is
  // covered, as are k equal to and above the number of candidates.
  for (uint32_t k = 0; k <= 66; ++k) {
    SCOPED_TRACE(k);
    const auto r = search(ctx, query, k);
    ASSERT_EQ(r.results_size(), static_cast<int>(std::min<uint32_t>(k, 64)));
    for (int i = 0; i < r.results_size(); ++i) {
      EXPECT_EQ(r.results(i).document().id(), expected[static_cast<size_t>(i)].second);
    }
  }
}

TEST_F(CollectionServerTest, SearchAppliesTheTenantMarkerAndTheMetadataFilter) {
  ASSERT_TRUE(create("docs")->success());
  // The five cover a marker for the tenant, for another tenant and for "default", and no marker
  // with and without other metadata.
  ASSERT_TRUE(add("docs", {doc("mine", {1}, {{"_tenant_id", "t"}, {"a", "1"}}),
                           doc("theirs", {1}, {{"_tenant_id", "u"}, {"a", "1"}}),
                           doc("default", {1}, {{"_tenant_id", "default"}}),
                           doc("unmarked", {1}, {{"a", "2"}}), doc("bare", {1})})
                  .is_ok());
  const CallContext tenant_t = as(principal("t1", "t", {Capability::kRead}));
  const CallContext root = as(admin());
  using Ids = std::set<std::string>;
  struct Case {
    std::string name;
    const CallContext* who;
    std::map<std::string, std::string> filter;
    Ids expected;
  };
  // A marker of "default" is an ordinary foreign marker to tenant t, so that document is hidden
  // from it. The filter only narrows what the tenant rule lets through. In the last case the
  // filter value is empty, but no document has the key: an absent key does not count as an empty
  // value.
  const std::vector<Case> cases = {
      {"tenant t", &tenant_t, {}, {"mine", "unmarked", "bare"}},
      {"anonymous (tenant default)", &ctx, {}, {"mine", "theirs", "default", "unmarked", "bare"}},
      {"admin", &root, {}, {"mine", "theirs", "default", "unmarked", "bare"}},
      {"filter a=1", &ctx, {{"a", "1"}}, {"mine", "theirs"}},
      {"filter a=1 as tenant t", &tenant_t, {{"a", "1"}}, {"mine"}},
      {"filter a=2", &ctx, {{"a", "2"}}, {"unmarked"}},
      {"filter two keys", &ctx, {{"a", "1"}, {"_tenant_id", "u"}}, {"theirs"}},
      {"filter on a missing key", &ctx, {{"zz", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = ids_of(search(*c.who, {1}, 100, c.filter));
    EXPECT_EQ(Ids(ids.begin(), ids.end()), c.expected);
  }
}

TEST_F(CollectionServerTest, ConcurrentCreatesOfOneNameLetExactlyOneSucceed) {
  // No limit is set, so no thread can be refused by the quota; each result is ok and may be
  // dereferenced, and the losers fail on the name. The record is needed for the count at the end.
  make_namespace("default", 0, 0);
  constexpr int kThreads = 8;
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (create("race")->success()) successes.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(successes.load(), 1);
  // A losing create gives its charge back, so of eight attempts only the winner's remains.
  EXPECT_EQ(usage("default").collection_count(), 1u);
}

TEST_F(CollectionServerTest, UsageStaysExactWhenAddsRaceWithCollectionDeletes) {
  // Adds count their documents while still holding the collection, so a delete that wins
  // the race afterwards subtracts them again: the namespace ends at 0 either way.
  make_namespace("default", 0, 0);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(create("c")->success());
    // Four separate requests, so the drop can fall before, between or after them. Adds that come
    // after it find no collection and must leave nothing counted; their results are ignored on
    // purpose.
    std::thread adder([&] {
      for (int i = 0; i < 4; ++i) {
        (void)add("c", {doc("d" + std::to_string(round) + "-" + std::to_string(i), {1})});
      }
    });
    std::thread dropper([&] { (void)drop("c"); });
    adder.join();
    dropper.join();
    (void)drop("c");
    // Read only after both threads have been joined. Any add counted without being subtracted
    // again would remain here and also fail the following rounds.
    ASSERT_EQ(usage("default").vector_count(), 0u) << "round " << round;
    ASSERT_EQ(usage("default").collection_count(), 0u) << "round " << round;
  }
}

TEST_F(CollectionServerTest, ColonInANamespaceOrNameReachesNoOtherNamespace) {
  // Namespace "t" holds "u:x"; tenant "t:u" may use its own namespace "t:u", and its "x"
  // there must be a different collection.
  const auto editor = Role(Role::kEditor).capabilities();
  const CallContext t = as(principal("a", "t", editor));
  const CallContext tu = as(principal("b", "t:u", editor));
  v1::CreateCollectionRequest create_req;
  // Joined by a colon, ("t", "u:x") and ("t:u", "x") would both read "t:u:x". These two pairs are
  // the ones that would collide if the key were a single string.
  create_req.set_name("u:x");
  create_req.set_namespace_("t");
  ASSERT_TRUE(server.create_collection(t, create_req)->success());
  v1::AddDocumentsRequest add_req;
  add_req.set_collection_name("u:x");
  add_req.set_namespace_("t");
  *add_req.add_documents() = doc("secret", {1});
  ASSERT_EQ(server.add_documents(t, add_req)->added_count(), 1u);

  v1::GetCollectionRequest get;
  get.set_namespace_("t:u");
  get.set_name("x");
  // The answer is not-found and not a refusal: "t:u" is this principal's own namespace, so the
  // guards pass and only the key keeps the two apart.
  EXPECT_EQ(server.get_collection(tu, get)->error(), "Collection 'x' not found");
  v1::GetDocumentRequest get_doc;
  get_doc.set_namespace_("t:u");
  get_doc.set_collection_name("x");
  get_doc.set_document_id("secret");
  EXPECT_EQ(server.get_document(tu, get_doc)->error(), "Collection 'x' not found");
  v1::SearchCollectionRequest find;
  find.set_namespace_("t:u");
  find.set_collection_name("x");
  find.set_k(10);
  EXPECT_EQ(server.search_collection(tu, find)->error(), "Collection 'x' not found");
  v1::DeleteCollectionRequest del;
  del.set_namespace_("t:u");
  del.set_name("x");
  EXPECT_FALSE(server.delete_collection(tu, del)->success());

  // Looks at the first collection once more, to show that the delete sent for the other pair did
  // not touch it.
  get.set_namespace_("t");
  get.set_name("u:x");
  EXPECT_EQ(server.get_collection(t, get)->collection().document_count(), 1u);
}

TEST_F(CollectionServerTest, ConcurrentAddsStayWithinTheVectorQuota) {
  // 40 requests of 200 new documents against a limit of 2000: exactly 10 fit, every round.
  make_namespace("default", 2000, 0);
  constexpr int kCallers = 40;
  constexpr int kDocs = 200;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(create("q")->success());
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    // Holds the callers back until every thread has been started, so that their adds overlap as
    // much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      // `c` is captured by value because the loop changes it while the threads run; the shared
      // counters are captured by reference.
      callers.emplace_back([&, c] {
        std::vector<v1::Document> docs;
        for (int i = 0; i < kDocs; ++i) {
          // Round, caller and index make every id unique, so no document is a replacement and each
          // accepted request uses up its full 200.
          docs.push_back(doc(std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i), {1}));
        }
        while (!go.load()) std::this_thread::yield();
        auto r = add("q", std::move(docs));
        if (r.is_ok()) {
          ok.fetch_add(1);
        } else if (r.error().code == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
          refused.fetch_add(1);
        }
      });
    }
    go.store(true);
    for (auto& th : callers) th.join();
    // 10 * 200 fills the 2000 exactly. If the limit were tested apart from the increase, several
    // callers could pass on the same old count and more than 10 would get in.
    EXPECT_EQ(ok.load(), 10);
    EXPECT_EQ(refused.load(), 30);
    EXPECT_EQ(count_of("q"), 2000u);
    EXPECT_EQ(usage("default").vector_count(), 2000u);
    ASSERT_TRUE(drop("q")->success());
    // The next round needs the whole quota again, so a remainder here would spoil its totals.
    ASSERT_EQ(usage("default").vector_count(), 0u);
  }
}

TEST_F(CollectionServerTest, ReservedVectorsAreGivenBackWhenNothingNewIsStored) {
  make_namespace("default", 10, 0);
  ASSERT_TRUE(create("docs")->success());
  struct Case {
    const char* what;
    const char* collection;
    std::vector<v1::Document> docs;
    // A running total, since the cases build on each other and must stay in this order. Two new
    // documents make 2; replacing them adds nothing; "c" sent twice stores one document and makes
    // 3; the missing collection stores nothing and leaves 3.
    uint64_t vectors_after;
  };
  const Case cases[] = {
      {"new documents", "docs", {doc("a", {1}), doc("b", {1})}, 2},
      {"replacements", "docs", {doc("a", {2}), doc("b", {2})}, 2},
      {"one id twice", "docs", {doc("c", {1}), doc("c", {2})}, 3},
      {"missing collection", "nope", {doc("x", {1}), doc("y", {1})}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = add(c.collection, c.docs);
    // The missing collection is an ok status as well, with its failure in the response text.
    ASSERT_TRUE(r.is_ok()) << status_of(r);
    EXPECT_EQ(usage("default").vector_count(), c.vectors_after);
  }
  // What was given back can be used again: 3 stored, 7 more fit.
  std::vector<v1::Document> seven;
  // 3 + 7 = 10 meets the limit exactly, so even one vector not given back by the cases above would
  // have this request refused.
  for (int i = 0; i < 7; ++i) seven.push_back(doc("n" + std::to_string(i), {1}));
  EXPECT_EQ(status_of(add("docs", seven)), "ok");
  EXPECT_EQ(usage("default").vector_count(), 10u);
}

TEST_F(CollectionServerTest, HugeNamesAreCutInEveryEchoedText) {
  const std::string huge(300 * 1024, 'c');
  // A long name is echoed as its first 1024 characters followed by three dots.
  const std::string cut = std::string(1024, 'c') + "...";
  ASSERT_TRUE(create(huge)->success());
  ASSERT_TRUE(create("docs")->success());
  v1::GetCollectionRequest get;
  // Differs from the stored name only in its last character, far beyond the cut. The echoed texts
  // look the same for both, but the lookup uses the full name and finds nothing.
  get.set_name(huge + "x");
  get.set_namespace_("default");
  v1::GetDocumentRequest get_doc;
  // This collection exists, so the text is about the document and it is the document id that gets
  // cut.
  get_doc.set_collection_name("docs");
  get_doc.set_namespace_("default");
  get_doc.set_document_id(huge);
  v1::DeleteDocumentRequest del_doc;
  del_doc.set_collection_name(huge + "x");
  del_doc.set_namespace_("default");
  del_doc.set_document_id("1");
  v1::SearchCollectionRequest search_req;
  search_req.set_collection_name(huge + "x");
  search_req.set_namespace_("default");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The calls run while the table is being built, so the trace in the loop covers only the
  // comparison of texts.
  const std::vector<Case> cases = {
      {"create", create(huge)->error(), "Collection '" + cut + "' already exists"},
      {"get", server.get_collection(ctx, get)->error(), "Collection '" + cut + "' not found"},
      {"delete", drop(huge + "x")->error(), "Collection '" + cut + "' not found"},
      {"add", add(huge + "x", {doc("1", {1})})->error(), "Collection '" + cut + "' not found"},
      {"get document", server.get_document(ctx, get_doc)->error(),
       "Document '" + std::string(1024, 'c') + "...' not found"},
      {"delete document", server.delete_document(ctx, del_doc)->error(),
       "Collection '" + cut + "' not found"},
      {"search", server.search_collection(ctx, search_req)->error(),
       "Collection '" + cut + "' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
