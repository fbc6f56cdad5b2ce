#include "grpc/src/collection_server.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/text_format.h"
#include "grpc/src/collection_server_scoring.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

constexpr std::string_view kService = "CollectionService";
constexpr std::string_view kTenantKey = "_tenant_id";
constexpr std::string_view kDefaultTenant = "default";

uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// A random (version 4) UUID in hyphenated lowercase text: 36 characters.
std::string random_uuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

uint32_t saturate_u32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

std::string collection_not_found(std::string_view name) {
  return fmt::format("Collection '{}' not found", echoed_name(name));
}

std::string document_not_found(std::string_view id) {
  return fmt::format("Document '{}' not found", echoed_name(id));
}

// The stored record with the current document count filled in.
v1::Collection describe(const CollectionData& data) {
  v1::Collection out = data.collection;
  out.set_document_count(data.document_count());
  return out;
}

// The principal after the capability and namespace checks every method starts with.
RpcResult<Principal> guard(const CallContext& ctx, Capability needed, std::string_view ns) {
  Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, needed));
  BRIVAK_TRY(require_namespace_access(principal, ns));
  return principal;
}

bool visible_to_tenant(const v1::Document& doc, bool admin, const std::string& tenant) {
  if (admin || tenant == kDefaultTenant) return true;
  auto it = doc.metadata().find(std::string(kTenantKey));
  return it == doc.metadata().end() || it->second == tenant;
}

bool matches_filter(const v1::Document& doc,
                    const google::protobuf::Map<std::string, std::string>& filter) {
  for (const auto& [key, value] : filter) {
    auto it = doc.metadata().find(key);
    if (it == doc.metadata().end() || it->second != value) return false;
  }
  return true;
}

// The ranking order of search results: numbers highest first, NaN after every number (a
// strict order even for NaN), ties by walk position.
bool ranks_before(float a, uint64_t a_seq, float b, uint64_t b_seq) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a != b) return a > b;
  return a_seq < b_seq;
}

uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

CollectionServer::CollectionServer(std::shared_ptr<NamespaceRegistry> registry)
    : registry_(std::move(registry)) {}

ScopedName CollectionServer::collection_key(std::string_view ns, std::string_view name) {
  return ScopedName{std::string(ns), std::string(name)};
}

RpcResult<v1::CreateCollectionResponse> CollectionServer::create_collection(
    const CallContext& ctx, const v1::CreateCollectionRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kManageCollections, req.namespace_()));
  // The quota is charged before the name is tested, so a full namespace answers the quota
  // status even for an existing name; a charge whose insert then fails is given back.
  if (registry_) BRIVAK_TRY(registry_->charge_collection(req.namespace_()));

  auto data = std::make_shared<CollectionData>();
  v1::Collection& record = data->collection;
  record.set_name(req.name());
  record.set_namespace_(req.namespace_());
  record.set_dimension(req.dimension());
  record.set_metric(req.metric());
  record.mutable_metadata()->insert(req.metadata().begin(), req.metadata().end());
  record.set_created_at(now_unix_seconds());
  v1::Collection copy = record;

  v1::CreateCollectionResponse resp;
  if (!collections_.try_emplace(collection_key(req.namespace_(), req.name()), std::move(data))) {
    if (registry_) registry_->release_collection(req.namespace_());
    resp.set_error(fmt::format("Collection '{}' already exists", echoed_name(req.name())));
    return resp;
  }
  resp.set_success(true);
  *resp.mutable_collection() = std::move(copy);
  return resp;
}

RpcResult<v1::GetCollectionResponse> CollectionServer::get_collection(
    const CallContext& ctx, const v1::GetCollectionRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  v1::GetCollectionResponse resp;
  collections_.with_read(collection_key(req.namespace_(), req.name()), [&](const Handle* h) {
    if (h == nullptr) {
      resp.set_error(collection_not_found(req.name()));
    } else {
      *resp.mutable_collection() = describe(**h);
    }
  });
  return resp;
}

RpcResult<v1::ListCollectionsResponse> CollectionServer::list_collections(
    const CallContext& ctx, const v1::ListCollectionsRequest& req) {
  auto principal = guard(ctx, Capability::kRead, req.namespace_());
  if (principal.is_err()) return make_err(std::move(principal).error());
  const std::string& wanted = req.namespace_();
  v1::ListCollectionsResponse resp;
  // Each descriptor is counted before it joins the answer: it stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kCollectionsField = 1;
  collections_.for_each([&](const ScopedName&, const Handle& h) {
    if (budget.exceeded()) return;
    const std::string& ns = h->collection.namespace_();
    const bool selected =
        wanted.empty() ? require_namespace_access(*principal, ns).is_ok() : ns == wanted;
    if (!selected) return;
    v1::Collection described = describe(*h);
    if (budget.add_field(kCollectionsField, described.ByteSizeLong())) {
      *resp.add_collections() = std::move(described);
    }
  });
  if (budget.exceeded()) return make_err(budget.too_large());
  return resp;
}

RpcResult<v1::DeleteCollectionResponse> CollectionServer::delete_collection(
    const CallContext& ctx, const v1::DeleteCollectionRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kManageCollections, req.namespace_()));
  v1::DeleteCollectionResponse resp;
  // Erasing waits for every method still working inside the collection; afterwards no one
  // can reach it, so its document count is final.
  std::optional<Handle> removed = collections_.erase(collection_key(req.namespace_(), req.name()));
  if (!removed) {
    resp.set_error(collection_not_found(req.name()));
    return resp;
  }
  if (registry_) {
    registry_->release_collection(req.namespace_());
    registry_->remove_vectors(req.namespace_(), (*removed)->document_count());
  }
  resp.set_success(true);
  return resp;
}

RpcResult<v1::AddDocumentsResponse> CollectionServer::add_documents(
    const CallContext& ctx, const v1::AddDocumentsRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  // Every document of the request counts against the limit, replacements included. The
  // test and the reservation of all N are one step under the registry shard's write lock,
  // so concurrent calls cannot together pass the limit; what adds no new document is
  // given back below.
  const auto n = static_cast<uint64_t>(req.documents_size());
  if (registry_) BRIVAK_TRY(registry_->charge_vectors(req.namespace_(), n));

  v1::AddDocumentsResponse resp;
  const ScopedName key = collection_key(req.namespace_(), req.collection_name());
  const bool found = collections_.with_read(key, [&](const Handle* h) {
    if (h == nullptr) return false;
    uint64_t added_new = 0;
    for (const v1::Document& in : req.documents()) {
      v1::Document doc = in;
      if (doc.id().empty()) doc.set_id(random_uuid());
      resp.add_document_ids(doc.id());
      std::string id = doc.id();
      if (!(*h)->documents.insert_or_assign(std::move(id), std::move(doc))) ++added_new;
    }
    // Given back while the collection is still held, so a DeleteCollection that follows
    // subtracts a count that already matches the stored documents. The registry lock is
    // the last one taken.
    if (registry_ && added_new < n) registry_->remove_vectors(req.namespace_(), n - added_new);
    resp.set_added_count(saturate_u32(static_cast<size_t>(resp.document_ids_size())));
    return true;
  });
  if (!found) {
    if (registry_ && n > 0) registry_->remove_vectors(req.namespace_(), n);
    resp.set_error(collection_not_found(req.collection_name()));
  }
  return resp;
}

RpcResult<v1::GetDocumentResponse> CollectionServer::get_document(
    const CallContext& ctx, const v1::GetDocumentRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kRead, req.namespace_()));
  v1::GetDocumentResponse resp;
  const ScopedName key = collection_key(req.namespace_(), req.collection_name());
  collections_.with_read(key, [&](const Handle* h) {
    if (h == nullptr) {
      resp.set_error(collection_not_found(req.collection_name()));
      return;
    }
    (*h)->documents.with_read(req.document_id(), [&](const v1::Document* doc) {
      if (doc == nullptr) {
        resp.set_error(document_not_found(req.document_id()));
      } else {
        *resp.mutable_document() = *doc;
      }
    });
  });
  return resp;
}

RpcResult<v1::DeleteDocumentResponse> CollectionServer::delete_document(
    const CallContext& ctx, const v1::DeleteDocumentRequest& req) {
  BRIVAK_TRY(guard(ctx, Capability::kWrite, req.namespace_()));
  v1::DeleteDocumentResponse resp;
  const ScopedName key = collection_key(req.namespace_(), req.collection_name());
  collections_.with_read(key, [&](const Handle* h) {
    if (h == nullptr) {
      resp.set_error(collection_not_found(req.collection_name()));
      return;
    }
    if (!(*h)->documents.erase(req.document_id())) {
      resp.set_error(document_not_found(req.document_id()));
      return;
    }
    if (registry_) registry_->remove_vectors(req.namespace_(), 1);
    resp.set_success(true);
  });
  return resp;
}

RpcResult<v1::SearchCollectionResponse> CollectionServer::search_collection(
    const CallContext& ctx, const v1::SearchCollectionRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  auto principal = guard(ctx, Capability::kRead, req.namespace_());
  if (principal.is_err()) return make_err(std::move(principal).error());
  const bool admin = principal->has_capability(Capability::kAdmin);
  const std::string& tenant = principal->tenant_id;
  const std::span<const float> query(req.query().data(), static_cast<size_t>(req.query_size()));

  const size_t k = req.k();
  v1::SearchCollectionResponse resp;
  std::optional<RpcStatus> refused;
  const ScopedName key = collection_key(req.namespace_(), req.collection_name());
  collections_.with_read(key, [&](const Handle* h) {
    if (h == nullptr) {
      resp.set_error(collection_not_found(req.collection_name()));
      return;
    }
    // The k best in a heap whose front is the worst kept: the result equals a stable sort
    // of every passing document by score, highest first, cut to k, while only documents
    // that enter the heap are copied. `seq` is the walk position that breaks ties.
    struct Scored {
      float score;
      uint64_t seq;
      v1::Document document;
      uint64_t encoded;  // size of its DocumentResult field in the answer
    };
    const auto before = [](const Scored& a, const Scored& b) {
      return ranks_before(a.score, a.seq, b.score, b.seq);
    };
    std::vector<Scored> best;
    uint64_t seq = 0;
    // The documents kept are counted as the answer they become (a document and a float
    // score each), and the final k best are checked against the encoding limit before the
    // answer is built. The scan is not cut short on the way: large early documents may
    // still be replaced by small better ones, so only the final set can be judged.
    uint64_t kept_bytes = 0;
    AnswerBudget budget;
    constexpr uint32_t kResultsField = 1;
    constexpr uint32_t kDocumentField = 1;
    constexpr uint32_t kScoreField = 2;
    const auto result_size = [&](const v1::Document& doc, float score) {
      // Proto3 leaves out a float whose bits are all zero.
      const uint64_t score_bytes =
          std::bit_cast<uint32_t>(score) != 0 ? AnswerBudget::fixed32_field_size(kScoreField) : 0;
      return AnswerBudget::field_size(
          kResultsField, AnswerBudget::field_size(kDocumentField, doc.ByteSizeLong()) + score_bytes);
    };
    (*h)->documents.for_each([&](const std::string&, const v1::Document& doc) {
      if (!visible_to_tenant(doc, admin, tenant) || !matches_filter(doc, req.filter())) return;
      const std::span<const float> embedding(doc.embedding().data(),
                                             static_cast<size_t>(doc.embedding_size()));
      const float score = cosine_similarity(query, embedding);
      const uint64_t pos = seq++;
      if (best.size() < k) {
        const uint64_t encoded = result_size(doc, score);
        kept_bytes += encoded;
        best.push_back(Scored{score, pos, doc, encoded});
        std::push_heap(best.begin(), best.end(), before);
      } else if (k > 0 && ranks_before(score, pos, best.front().score, best.front().seq)) {
        std::pop_heap(best.begin(), best.end(), before);
        const uint64_t encoded = result_size(doc, score);
        kept_bytes = kept_bytes - best.back().encoded + encoded;
        best.back() = Scored{score, pos, doc, encoded};
        std::push_heap(best.begin(), best.end(), before);
      }
    });
    if (!budget.add(kept_bytes)) {
      refused = budget.too_large();
      return;
    }
    std::sort_heap(best.begin(), best.end(), before);
    for (Scored& s : best) {
      v1::DocumentResult* out = resp.add_results();
      *out->mutable_document() = std::move(s.document);
      out->set_score(s.score);
    }
    resp.set_latency_us(elapsed_us(start));
  });
  if (refused) return make_err(std::move(*refused));
  return resp;
}

Status<RouteError> register_collection_service(RouteTable& routes,
                                               std::shared_ptr<CollectionServer> server) {
  // Methods wait on shard locks that a long search or insertion may hold: they all run on
  // the worker pool, never on grpc's threads.
  BRIVAK_TRY((routes.add_unary<v1::CreateCollectionRequest, v1::CreateCollectionResponse>(
      kService, "CreateCollection",
      [server](CallContext& ctx, const v1::CreateCollectionRequest& req) {
        return server->create_collection(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::GetCollectionRequest, v1::GetCollectionResponse>(
      kService, "GetCollection", [server](CallContext& ctx, const v1::GetCollectionRequest& req) {
        return server->get_collection(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::ListCollectionsRequest, v1::ListCollectionsResponse>(
      kService, "ListCollections",
      [server](CallContext& ctx, const v1::ListCollectionsRequest& req) {
        return server->list_collections(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::DeleteCollectionRequest, v1::DeleteCollectionResponse>(
      kService, "DeleteCollection",
      [server](CallContext& ctx, const v1::DeleteCollectionRequest& req) {
        return server->delete_collection(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::AddDocumentsRequest, v1::AddDocumentsResponse>(
      kService, "AddDocuments", [server](CallContext& ctx, const v1::AddDocumentsRequest& req) {
        return server->add_documents(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::SearchCollectionRequest, v1::SearchCollectionResponse>(
      kService, "SearchCollection",
      [server](CallContext& ctx, const v1::SearchCollectionRequest& req) {
        return server->search_collection(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::GetDocumentRequest, v1::GetDocumentResponse>(
      kService, "GetDocument", [server](CallContext& ctx, const v1::GetDocumentRequest& req) {
        return server->get_document(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::DeleteDocumentRequest, v1::DeleteDocumentResponse>(
      kService, "DeleteDocument",
      [server](CallContext& ctx, const v1::DeleteDocumentRequest& req) {
        return server->delete_document(ctx, req);
      })));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
