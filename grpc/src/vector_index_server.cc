/*
 * Serves HNSW vector indexes over gRPC, with one registry shared by all tenants and keyed by
 * tenant id plus index name. Every call except the health check resolves the caller's principal
 * and checks a capability before it touches an index. Insert and search calls copy a handle out of
 * the registry and then work without its lock, while the stats call reads under it. Malformed
 * sizes and exceptions end a unary insert or search with a non-OK status, whereas errors the index
 * itself returns travel in the response's error field. A batch search adds up its encoded size in
 * compact rows first and builds the protobuf messages only once the whole answer fits.
 */
#include "grpc/src/vector_index_server.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"
#include "grpc/src/logging.h"
#include "index/src/hnsw_metrics.h"
#include "index/src/quantized_vector.h"

namespace brivak::grpc {
namespace {

// The service half of every route registered at the end, so changing it moves all the methods at
// once.
constexpr std::string_view kService = "VectorIndexService";
constexpr std::string_view kVersion = "2.0.12";
// InsertStream hands vectors to the index in groups of this many.
constexpr size_t kStreamBatch = 128;
// A batch answer is built about this many compact result rows (4 MiB), and at most
// kBatchChunkQueries queries, at a time before its size is added up, so a refused batch
// never holds much more than the limit.
constexpr uint64_t kBatchChunkRows = uint64_t{1} << 18;
constexpr uint64_t kBatchChunkQueries = 4096;

spdlog::logger& log() { return logger("brivak_grpc::server"); }

using Clock = std::chrono::steady_clock;

// Whole microseconds, rounded down. Equal clock readings give 0 before any cast to unsigned takes
// place.
uint64_t micros_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now <= start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// A system clock set before 1970 gives 0; casting the negative count directly would wrap to a huge
// timestamp.
uint64_t now_unix_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Caps a count at the width of its protobuf field: 2^32 becomes 4294967295, where a plain cast
// would report 0.
uint32_t saturate_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

RpcStatus invalid(std::string message) {
  return RpcStatus::make(::grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

// For exceptions that escape index code. The stream sink builds the same text in its flush, but
// records it as one of the stream's errors instead of ending the call.
RpcStatus task_failed(std::string_view what) {
  return RpcStatus::make(::grpc::StatusCode::INTERNAL, fmt::format("Task join error: {}", what));
}

// The index is asked for at most as many hits as it has ever held nodes: no search can
// return more, and a client-given k or ef then cannot size the candidate lists beyond that.
uint64_t bounded_by_index(const index::HnswIndex& idx, uint64_t n) {
  // The inner max keeps the request at 1 or more on an empty index. With 10 as the next dense id,
  // n = 1000 becomes 10 and n = 5 stays 5.
  return std::min<uint64_t>(n, std::max<uint64_t>(1, idx.next_dense_id()));
}

// Effective search parameters shared by Search and SearchBatch.
struct SearchParams {
  uint64_t k = 1;
  // True only when the client sent grouping options and their group_by is 1; any other value
  // searches ungrouped.
  bool grouping = false;
  // How many hits to ask the index for. It equals k without grouping and is at least k with it,
  // since grouping discards hits.
  uint64_t candidates = 1;
  // Read only when grouping is on; a 0 sent by the client is turned into 1 by grouped_hits.
  uint32_t max_per_group = 1;
};

// Turns the raw request numbers into the values both searches use. A k of 0 counts as 1, and the
// grouping fields are looked at only when grouping is active, so an odd candidate_k is ignored
// otherwise.
Result<SearchParams, RpcStatus> search_params(uint32_t k, bool has_grouping,
                                              const v1::GroupingOptions& grouping) {
  SearchParams p;
  p.k = k >= 1 ? k : 1;
  p.grouping = has_grouping && grouping.group_by() == 1;
  if (!p.grouping) {
    p.candidates = p.k;
    return p;
  }
  const uint32_t candidate_k = grouping.candidate_k();
  // A candidate_k of 0 means unset and skips this test. Fewer candidates than k could never fill
  // the answer, so the request is refused: k = 10 with candidate_k = 5 fails, with candidate_k =
  // 10 it passes.
  if (candidate_k != 0 && k > candidate_k) {
    return make_err(invalid(fmt::format(
        "candidate_k ({}) must be >= k ({}) when grouping is active", candidate_k, p.k)));
  }
  // Without a client value, four candidates are fetched per wanted result (k = 10 asks for 40),
  // which leaves spare hits for the groups to discard.
  p.candidates = candidate_k != 0 ? candidate_k : 4 * p.k;
  p.max_per_group = grouping.max_per_group();
  return p;
}

// Results of one query's hits, grouped or not.
void fill_results(const index::HnswIndex& idx, std::vector<index::SearchCandidate> hits,
                  const SearchParams& p, std::string_view metric,
                  google::protobuf::RepeatedPtrField<v1::SearchResult>* out,
                  v1::GroupingStats* stats) {
  // `stats` is dereferenced here, so it must be non-null whenever grouping is on; search passes
  // null only when it is off.
  if (p.grouping) {
    for (auto& r : VectorIndexServer::grouped_results(idx, std::move(hits), p.k,
                                                      p.max_per_group,
                                                      static_cast<uint32_t>(p.candidates),
                                                      metric, *stats)) {
      *out->Add() = std::move(r);
    }
    return;
  }
  // The hits keep the order the index gave them.
  out->Reserve(static_cast<int>(hits.size()));
  for (const auto& h : hits) {
    *out->Add() = VectorIndexServer::search_result(idx, h.id, metric, h.distance);
  }
}

}  // namespace

// The limit is compared with the encoded size of a batch answer in search_batch.
VectorIndexServer::VectorIndexServer(std::shared_ptr<NamespaceRegistry> registry,
                                     uint64_t batch_answer_limit)
    : registry_(std::move(registry)), batch_answer_limit_(batch_answer_limit) {}

// Tenant and name stay separate parts, which lets the not-found error shorten each one on its own.
ScopedName VectorIndexServer::registry_key(std::string_view tenant_id, std::string_view name) {
  return ScopedName{std::string(tenant_id), std::string(name)};
}

// Takes the protocol's metric number, as stored in the entry, and not the index's own: 2 is cosine
// here but dot product in the index configuration. The views point at literals, so callers may
// keep them for as long as they like.
std::string_view VectorIndexServer::metric_name(int32_t metric) {
  switch (metric) {
    case 1:
      return "euclidean";
    case 2:
      return "cosine";
    case 3:
      return "dot_product";
    default:
      return "unspecified";
  }
}

// Turns only the fields the client set into pairs, so a message with neither gives an empty list,
// which the insert paths skip. The parent id is stored as decimal text and read back by
// parse_parent_id.
index::MetadataPairs VectorIndexServer::metadata_pairs(const v1::VectorMetadata& meta) {
  index::MetadataPairs pairs;
  if (meta.has_parent_id()) pairs.emplace_back("parent_id", std::to_string(meta.parent_id()));
  if (meta.has_view_type()) pairs.emplace_back("view_type", meta.view_type());
  return pairs;
}

// Accepts decimal digits with at most one leading plus sign. Empty text, a minus sign, spaces, any
// other character or a number above 2^64 - 1 gives nullopt, so stored text that is no number
// counts as having no parent.
std::optional<uint64_t> VectorIndexServer::parse_parent_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as empty text; without this the loop would be skipped and the
  // result would be 0.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit of 5 gives
    // exactly the largest uint64 and passes, while a digit of 6 lowers the bound to
    // 1844674407370955160 and is rejected.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<IndexHandle, GrpcError> VectorIndexServer::get_index_with_meta(
    const ScopedName& key) const {
  // The handle is copied out while the read lock is held. Its shared pointer keeps the index alive
  // afterwards, so a call already running can finish on an index that is dropped meanwhile.
  std::optional<IndexHandle> found =
      indexes_.with_read(key, [](const std::shared_ptr<const IndexEntry>* e) {
        // A null pointer stands for an absent key and becomes an empty optional, so the error text
        // is built after the lookup is over.
        return e == nullptr
                   ? std::optional<IndexHandle>()
                   : std::optional<IndexHandle>(IndexHandle{(*e)->index, (*e)->dimension,
                                                            (*e)->metric});
      });
  // Each part is cut on its own, so the text keeps every name of up to 1 KiB whole.
  if (!found) {
    return make_err(GrpcError::index_not_found(
        ScopedName{echoed_name(key.scope), echoed_name(key.name)}.display()));
  }
  return std::move(*found);
}

// ---- registry ----------------------------------------------------------------------------

RpcResult<v1::CreateIndexResponse> VectorIndexServer::create_index(
    const CallContext& ctx, const v1::CreateIndexRequest& req) {
  // A taken name is reported in an ordinary response with success false; only a missing capability
  // ends the call with an error status.
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kManageCollections));
  ScopedName key = registry_key(principal.tenant_id, req.name());

  v1::CreateIndexResponse resp;
  const auto already_exists = [&] {
    resp.set_success(false);
    resp.set_error(fmt::format("Index '{}' already exists", echoed_name(req.name())));
    return resp;
  };
  // A shortcut that saves building an index for a name already taken. It decides nothing under
  // concurrency, because another call can insert the key right after it; the try_emplace below
  // settles that.
  if (indexes_.contains(key)) return already_exists();

  // Protocol metric 0 unspecified, 1 euclidean, 2 cosine, 3 dot product; the index numbers
  // 0 cosine, 1 euclidean, 2 dot product. Numbers outside 0..3 count as 0.
  static constexpr uint8_t kIndexMetric[4] = {0, 1, 0, 2};
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and is treated
  // like any number above 3. The result is 0..3, which the table lookup below relies on.
  const uint32_t wire_metric = static_cast<uint32_t>(req.metric());
  const int32_t metric = wire_metric <= 3 ? req.metric() : 0;
  const v1::HnswConfig& sent = req.config();
  // A proto3 number the client leaves out reads as 0, so 0 selects the default and cannot be
  // requested as a value.
  const auto or_default = [](uint32_t v, uint64_t d) { return v == 0 ? d : uint64_t{v}; };

  index::HnswIndexConfig config;
  config.max_connections = or_default(sent.max_connections(), 32);
  config.max_connections_layer0 = or_default(sent.max_connections_layer0(), 64);
  config.ef_construction = or_default(sent.ef_construction(), 256);
  config.ef_search = or_default(sent.ef_search(), 500);
  config.pq_segments = 8;
  config.pq_bits = 8;
  config.pq_training_threshold = 50000;
  config.switch_1 = config.switch_2 = config.switch_3 = true;
  // run_search checks this flag together with the cosine metric to choose how it prepares the
  // query and computes the first distance.
  config.normalize_cosine = true;
  config.switch_5 = config.switch_6 = config.use_pq = false;
  config.level_multiplier = 0.28853902f;
  // run_search takes its small-index path only at precision 0.
  config.precision = 0;
  config.metric = kIndexMetric[metric];

  auto entry = std::make_shared<IndexEntry>();
  // Built before the key is inserted, so no registry lock is held for it. If another creation of
  // the same name wins, this index is simply discarded with its entry.
  entry->index = std::make_shared<index::HnswIndex>(req.dimension(), config);
  entry->name = req.name();
  entry->dimension = req.dimension();
  entry->metric = metric;
  // Keeps the configuration as the client sent it, zeros included, not the defaults filled in
  // above.
  entry->config = sent;
  entry->created_at = now_unix_seconds();
  // Read now because the entry is moved into the map next and the pointer can't be used
  // afterwards.
  const uint64_t created_at = entry->created_at;
  // The presence test and the insertion are one step under the shard's write lock: of two
  // concurrent creations of one key exactly one wins.
  if (!indexes_.try_emplace(std::move(key), std::move(entry))) return already_exists();

  log().info("Created index '{}' with dimension {}", echoed_name(req.name()), req.dimension());
  resp.set_success(true);
  v1::IndexInfo* info = resp.mutable_index();
  info->set_name(req.name());
  info->set_dimension(req.dimension());
  info->set_metric(req.metric());
  *info->mutable_config() = sent;
  info->set_created_at(created_at);
  return resp;
}

// Takes the entry out of the registry, after which new lookups miss it. Calls that already hold a
// handle keep working on the index, and its memory goes with the last of them.
RpcResult<v1::DropIndexResponse> VectorIndexServer::drop_index(const CallContext& ctx,
                                                               const v1::DropIndexRequest& req) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kManageCollections));
  v1::DropIndexResponse resp;
  std::optional<std::shared_ptr<const IndexEntry>> removed =
      indexes_.erase(registry_key(principal.tenant_id, req.name()));
  if (!removed) {
    // success keeps its protobuf default of false here.
    resp.set_error(fmt::format("Index '{}' not found", echoed_name(req.name())));
    return resp;
  }
  log().info("Dropped index '{}'", echoed_name(req.name()));
  // Gives up this call's reference once erase has returned. If no other call holds a handle, the
  // index is destroyed at this point, before the answer is sent.
  removed.reset();
  resp.set_success(true);
  return resp;
}

RpcResult<v1::GetStatsResponse> VectorIndexServer::get_stats(const CallContext& ctx,
                                                             const v1::GetStatsRequest& req) {
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kRead));
  v1::GetStatsResponse resp;
  // The entry's shard stays read-locked for the walk; inside it one node-map shard lock and
  // one neighbour-list lock are held at a time.
  const bool found = indexes_.with_read(
      registry_key(principal.tenant_id, req.index_name()),
      [&](const std::shared_ptr<const IndexEntry>* e) {
        if (e == nullptr) return false;
        const IndexEntry& entry = **e;
        const index::HnswIndex& idx = *entry.index;
        uint64_t max_level = 0;
        uint64_t total = 0;
        // Inserts need only a handle and can run during this walk, so the link total and the node
        // count read after it may belong to slightly different moments.
        idx.nodes().for_each([&](const index::HnswNode& node) {
          max_level = std::max<uint64_t>(max_level, node.level);
          // Level 0 is included, so a node of level 2 contributes three lists.
          for (uint64_t l = 0; l <= node.level; ++l) {
            const index::VersionedNeighbors& list = node.layer(l);
            // The list can change under a concurrent insert, so even its size is read under its
            // lock.
            std::shared_lock<index::ListLock> lock(list.lock);
            total += list.neighbors.size();
          }
        });
        const uint64_t count = idx.node_count();
        v1::IndexStats* stats = resp.mutable_stats();
        stats->set_vector_count(idx.node_count());
        stats->set_dimension(static_cast<uint32_t>(entry.dimension));
        stats->set_max_level(saturate_u32(max_level));
        stats->set_spare(0);
        // Averages each node's links summed over all its layers: lists totalling 14 links on 3
        // nodes give about 4.67. An empty index reports 0 instead of dividing 0 by 0, which would
        // give NaN.
        stats->set_avg_connections(
            count == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(count));
        return true;
      });
  if (!found) resp.set_error(fmt::format("Index '{}' not found", echoed_name(req.index_name())));
  return resp;
}

// Takes no call context and so checks no capability. It touches neither the registry nor an index,
// so it can't be held up by their locks.
v1::HealthCheckResponse VectorIndexServer::health_check(const v1::HealthCheckRequest&) const {
  v1::HealthCheckResponse resp;
  resp.set_status(1);
  resp.set_version(std::string(kVersion));
  return resp;
}

// ---- inserts -----------------------------------------------------------------------------

RpcResult<v1::InsertBatchResponse> VectorIndexServer::insert_batch(
    const CallContext& ctx, const v1::InsertBatchRequest& req) {
  // Taken first, so the reported duration includes the permission check, the lookup and the
  // validation.
  const Clock::time_point start = Clock::now();
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kWrite));
  auto handle = get_index_with_dim(registry_key(principal.tenant_id, req.index_name()));
  if (handle.is_err()) return make_err(handle.error().to_status());
  const uint64_t n = static_cast<uint64_t>(req.ids_size());
  // At most 2^24 ids fit a message and the dimension is 32-bit, so the product fits.
  const uint64_t expected = n * handle->dimension;
  // All size checks come before the index is touched, so a malformed request stores nothing. Three
  // ids at dimension 4 need exactly 12 floats.
  if (static_cast<uint64_t>(req.vectors_size()) != expected) {
    return make_err(invalid(fmt::format("Vector data size mismatch: expected {} floats, got {}",
                                        expected, req.vectors_size())));
  }
  // Metadata is all or nothing: either none, or one entry per id in the same order. Ids without
  // metadata need an empty entry to hold their place.
  if (req.metadata_size() != 0 && req.metadata_size() != req.ids_size()) {
    return make_err(invalid(fmt::format("Metadata length mismatch: expected {} entries, got {}",
                                        req.ids_size(), req.metadata_size())));
  }

  std::vector<index::NodeId> ids(req.ids().begin(), req.ids().end());
  std::vector<index::MetadataItem> metadata;
  // Entry i belongs to ids[i], which the length check above keeps in range. Entries with no field
  // set are left out.
  for (int i = 0; i < req.metadata_size(); ++i) {
    index::MetadataPairs pairs = metadata_pairs(req.metadata(i));
    if (!pairs.empty()) metadata.push_back(index::MetadataItem{ids[i], std::move(pairs)});
  }

  // Starts as a success with 0 inserted, which is the answer for a request without ids; the index
  // is not called then.
  index::HnswResult<uint64_t> inserted = uint64_t{0};
  if (!ids.empty()) {
    try {
      inserted = handle->index->insert_batch_contiguous(
          ids, std::span<const float>(req.vectors().data(), req.vectors_size()),
          handle->dimension);
    } catch (const std::exception& e) {
      return make_err(task_failed(e.what()));
    }
  }
  v1::InsertBatchResponse resp;
  // Measured before the metadata is written, so that step is not part of the reported duration.
  const uint64_t duration_us = micros_since(start);
  resp.set_duration_us(duration_us);
  // An error returned by the index goes out in an OK response, and its metadata is not written.
  // Only an exception becomes an INTERNAL status.
  if (inserted.is_err()) {
    resp.set_error(inserted.error().message());
    return resp;
  }
  // Follows the vectors, so a failed insert leaves no metadata behind. Until it is done, a
  // concurrent search may return one of the new ids without its parent id or view type.
  if (!metadata.empty()) handle->index->set_metadata_batch(metadata);
  log().info("Inserted {} vectors into '{}' in {}µs ({}ms)", *inserted, echoed_name(req.index_name()),
             duration_us, duration_us / 1000);
  resp.set_inserted_count(saturate_u32(*inserted));
  return resp;
}

// The state of one InsertStream call. Messages arrive one at a time; each full batch and
// the final flush run as one pool task, and the router reads the next message only after
// that task has run, so a stream holds one batch at most. A batch stores at most
// kStreamBatch x dimension floats; floats beyond that are only counted, so an oversized
// batch still fails with its exact count without the server holding its floats.
class VectorIndexServer::InsertStreamSink final
    : public RequestSink<v1::InsertStreamRequest, v1::InsertStreamResponse> {
 public:
  // The principal is kept because the registry key needs its tenant id, and the index name comes
  // only with a message.
  InsertStreamSink(const VectorIndexServer& server, Principal principal)
      : server_(server), principal_(std::move(principal)), start_(Clock::now()) {
    pending_ids_.reserve(kStreamBatch);
  }

  // The first message that names an index picks it for the whole stream; names in later messages
  // are not read.
  SinkStep on_message(v1::InsertStreamRequest& msg) override {
    if (!handle_) {
      if (msg.index_name().empty()) {
        // The message is dropped with its vector and the stream goes on, so each nameless message
        // before the first named one adds one such error.
        errors_.emplace_back("First message must include index_name");
        return {};
      }
      // Stored before the lookup, so finish also logs a stream whose index was not found.
      stream_index_name_ = msg.index_name();
      auto found =
          server_.get_index_with_dim(registry_key(principal_.tenant_id, msg.index_name()));
      if (found.is_err()) {
        // handle_ stays empty after a failed lookup, so finish has nothing to flush and reports
        // this error with a count of 0.
        errors_.push_back(found.error().display());
        return SinkStep{nullptr, true};
      }
      handle_ = std::move(*found);
      // At dimension 768 a batch may store 128 x 768 = 98304 floats.
      batch_floats_ = kStreamBatch * handle_->dimension;  // dimension is 32-bit: no overflow
    }
    const index::NodeId id = msg.id();
    pending_ids_.push_back(id);
    const uint64_t n = static_cast<uint64_t>(msg.vector_size());
    // The min keeps the unsigned subtraction from wrapping. At dimension 4 the cap is 512: a first
    // message of 600 floats stores 512 and counts 600, and every later message of that batch
    // stores none.
    const uint64_t room = batch_floats_ - std::min<uint64_t>(pending_vectors_.size(), batch_floats_);
    const uint64_t stored = std::min(n, room);
    pending_vectors_.insert(pending_vectors_.end(), msg.vector().begin(),
                            msg.vector().begin() + static_cast<ptrdiff_t>(stored));
    // Counts the whole message, including what was cut off above; flush compares this number and
    // not the stored size.
    pending_floats_ += n;
    if (msg.has_metadata()) {
      index::MetadataPairs pairs = metadata_pairs(msg.metadata());
      if (!pairs.empty()) pending_metadata_.push_back(index::MetadataItem{id, std::move(pairs)});
    }
    // The task captures this sink, which therefore has to stay alive until the task has run.
    if (pending_ids_.size() >= kStreamBatch) return SinkStep{[this] { flush(); }, false};
    return {};
  }

  // Only records the text. Vectors already pending are left in place, so finish still flushes
  // them.
  void on_error(const RpcStatus& error) override {
    errors_.push_back(fmt::format("Stream error: {}", error.message));
  }

  // Flushes the last, partly filled batch and reports the whole stream. Of 300 valid messages, two
  // batches of 128 went in earlier and the remaining 44 go in here. The error texts are moved out,
  // so it is meant to run once.
  RpcResult<v1::InsertStreamResponse> finish() override {
    // flush dereferences handle_, hence the test.
    if (handle_ && !pending_ids_.empty()) flush();
    const uint64_t duration_us = micros_since(start_);
    if (stream_index_name_) {
      log().debug("Stream inserted {} vectors into '{}' in {}µs", total_, echoed_name(*stream_index_name_),
                  duration_us);
    }
    v1::InsertStreamResponse resp;
    resp.set_inserted_count(saturate_u32(total_));
    for (auto& e : errors_) resp.add_errors(std::move(e));
    resp.set_duration_us(duration_us);
    return resp;
  }

 private:
  // One batch into the index; a failed batch is dropped whole, its metadata included.
  void flush() {
    const uint64_t expected = pending_ids_.size() * handle_->dimension;
    // Equality also proves that nothing was cut off: a batch has at most kStreamBatch ids, so the
    // expected number never exceeds the storage cap, and only floats beyond the cap go unstored.
    if (pending_floats_ != expected) {
      errors_.push_back(fmt::format("Vector data size mismatch: expected {} floats, got {}",
                                    expected, pending_floats_));
    } else {
      try {
        auto inserted = handle_->index->insert_batch_contiguous(pending_ids_, pending_vectors_,
                                                                handle_->dimension);
        if (inserted.is_ok()) {
          // Written only for a batch the index accepted, so ids of a failed batch get no metadata
          // from it.
          if (!pending_metadata_.empty()) handle_->index->set_metadata_batch(pending_metadata_);
          total_ += *inserted;
        } else {
          errors_.push_back(inserted.error().message());
        }
      } catch (const std::exception& e) {
        // Caught here so that the clearing below still happens and later batches can go on.
        errors_.push_back(fmt::format("Task join error: {}", e.what()));
      }
    }
    // Reached on success and on failure alike. Anything left over would make the size check of the
    // next batch fail.
    pending_ids_.clear();
    pending_vectors_.clear();
    pending_floats_ = 0;
    pending_metadata_.clear();
  }

  // Held by reference, so the server has to outlive the sink.
  const VectorIndexServer& server_;
  const Principal principal_;
  const Clock::time_point start_;
  std::optional<std::string> stream_index_name_;
  // Empty until a named index has been found, then kept to the end. If the index is dropped during
  // the stream, later batches still go into that removed index.
  std::optional<IndexHandle> handle_;
  uint64_t batch_floats_ = 0;
  std::vector<std::string> errors_;
  std::vector<index::NodeId> pending_ids_;
  std::vector<float> pending_vectors_;  // at most batch_floats_
  uint64_t pending_floats_ = 0;         // every float of the batch, stored or not
  std::vector<index::MetadataItem> pending_metadata_;
  // Sum of the counts the index returned for accepted batches; it is capped to 32 bits only in the
  // response.
  uint64_t total_ = 0;
};

// Checks the capability once, before any message is read. The index name isn't known yet, so an
// unknown index shows up among the stream's errors and not as a failed call.
RpcResult<std::unique_ptr<RequestSink<v1::InsertStreamRequest, v1::InsertStreamResponse>>>
VectorIndexServer::open_insert_stream(const CallContext& ctx) const {
  Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kWrite));
  return std::unique_ptr<RequestSink<v1::InsertStreamRequest, v1::InsertStreamResponse>>(
      std::make_unique<InsertStreamSink>(*this, std::move(principal)));
}

// ---- search ------------------------------------------------------------------------------

ResultMetadata VectorIndexServer::result_metadata(const index::HnswIndex& idx, index::NodeId id) {
  // Only the first pair of each key counts, and other keys are skipped. A field stays empty when
  // the id has no metadata or lacks that key.
  ResultMetadata out;
  if (std::optional<index::MetadataPairs> meta = idx.get_metadata(id)) {
    bool parent_seen = false;
    bool view_seen = false;
    for (auto& [k, v] : *meta) {
      if (!parent_seen && k == "parent_id") {
        // Set before parsing, so a first parent_id that is no number hides any later one.
        // grouped_hits follows the same rule, which keeps a hit's group and its reported parent in
        // agreement.
        parent_seen = true;
        out.parent_id = parse_parent_id(v);
      } else if (!view_seen && k == "view_type") {
        view_seen = true;
        // The pairs are this call's own copy, so moving the text out leaves the index untouched.
        out.view_type = std::move(v);
      }
    }
  }
  return out;
}

// The score is the distance exactly as passed in. The fields set here must stay in step with
// result_size and BatchAnswer::build, or the batch size count and the two searches would drift
// apart.
v1::SearchResult VectorIndexServer::search_result(const index::HnswIndex& idx,
                                                  index::NodeId id, std::string_view metric,
                                                  float score) {
  v1::SearchResult r;
  r.set_id(static_cast<uint64_t>(id));
  r.set_score(score);
  r.set_metric_name(std::string(metric));
  ResultMetadata meta = result_metadata(idx, id);
  if (meta.parent_id) r.set_parent_id(*meta.parent_id);
  if (meta.view_type) r.set_view_type(std::move(*meta.view_type));
  return r;
}

// Groups hits by parent id, keeps the nearest max_per_group of each group, then returns the
// nearest k of those. With k = 2 and one per group, hits A (0.1, parent 7), B (0.2, parent 7) and
// C (0.3, no parent) give A and C.
std::vector<index::SearchCandidate> VectorIndexServer::grouped_hits(
    const index::HnswIndex& idx, const std::vector<index::SearchCandidate>& hits, uint64_t k,
    uint32_t max_per_group) {
  // A limit of 0 would empty every group.
  if (max_per_group == 0) max_per_group = 1;
  struct Ranked {
    index::NodeId id;
    float distance;
    size_t rank;
  };
  // Distance ascending (NaN last), then rank: a strict weak order whatever the distances.
  const auto before = [](const Ranked& a, const Ranked& b) {
    if (index::distance_less(a.distance, b.distance)) return true;
    if (index::distance_less(b.distance, a.distance)) return false;
    return a.rank < b.rank;
  };
  // The map's iteration order is arbitrary. It doesn't reach the answer, because the final sort
  // orders by distance and then by rank, which is unique.
  std::unordered_map<index::NodeId, std::vector<Ranked>, index::NodeIdHash> groups;
  for (size_t rank = 0; rank < hits.size(); ++rank) {
    const index::SearchCandidate& h = hits[rank];
    // A hit without a usable parent id is grouped under its own id. A vector with id 7 therefore
    // shares a group with the hits whose parent id is 7.
    index::NodeId group = h.id;
    if (std::optional<index::MetadataPairs> meta = idx.get_metadata(h.id)) {
      for (const auto& [key, value] : *meta) {
        if (key != "parent_id") continue;
        if (auto p = parse_parent_id(value)) group = *p;
        // Stops at the first parent_id whether or not it parsed.
        break;
      }
    }
    groups[group].push_back(Ranked{h.id, h.distance, rank});
  }
  std::vector<Ranked> kept;
  for (auto& [group, members] : groups) {
    std::sort(members.begin(), members.end(), before);
    const size_t keep = std::min<size_t>(members.size(), max_per_group);
    kept.insert(kept.end(), members.begin(), members.begin() + static_cast<ptrdiff_t>(keep));
  }
  std::sort(kept.begin(), kept.end(), before);
  // May be below k when the hits fall into too few groups; no further search is made to fill the
  // gap.
  const size_t answer = static_cast<size_t>(std::min<uint64_t>(k, kept.size()));
  std::vector<index::SearchCandidate> out;
  out.reserve(answer);
  for (size_t i = 0; i < answer; ++i) out.push_back(index::SearchCandidate{kept[i].id, kept[i].distance});
  return out;
}

// k comes from a 32-bit request field, so narrowing it here loses nothing.
v1::GroupingStats VectorIndexServer::grouping_stats(uint64_t k, uint32_t candidate_k,
                                                    size_t found, size_t returned) {
  v1::GroupingStats stats;
  stats.set_applied_group_by(1);
  stats.set_effective_k(static_cast<uint32_t>(k));
  stats.set_effective_candidate_k(candidate_k);
  stats.set_candidates_found(static_cast<uint32_t>(found));
  stats.set_results_returned(static_cast<uint32_t>(returned));
  return stats;
}

// The found count is taken before grouping and the returned count after it, so their difference is
// what grouping and the cut to k removed. Batch search calls grouped_hits and grouping_stats
// directly, to avoid building messages early.
std::vector<v1::SearchResult> VectorIndexServer::grouped_results(
    const index::HnswIndex& idx, std::vector<index::SearchCandidate> hits, uint64_t k,
    uint32_t max_per_group, uint32_t candidate_k, std::string_view metric,
    v1::GroupingStats& stats) {
  const std::vector<index::SearchCandidate> kept = grouped_hits(idx, hits, k, max_per_group);
  std::vector<v1::SearchResult> out;
  out.reserve(kept.size());
  for (const auto& h : kept) out.push_back(search_result(idx, h.id, metric, h.distance));
  stats = grouping_stats(k, candidate_k, hits.size(), out.size());
  return out;
}

index::HnswResult<std::vector<index::SearchCandidate>> VectorIndexServer::run_search(
    index::HnswIndex& idx, std::span<const float> query, uint64_t ef, uint64_t k) {
  // Without a client ef the index's own search does everything.
  if (ef == 0) return idx.search(query, bounded_by_index(idx, k));
  // An ef below k is raised to k, since the base layer list has to hold k results: ef = 10 with k
  // = 50 searches with 50.
  const uint64_t ef_prime = std::max(ef, k);
  const uint64_t count = idx.node_count();
  // A small index at precision 0 also goes to the index's own search, so there the client's ef
  // changes nothing.
  if (count >= 1 && count <= index::HnswIndex::exact_search_limit(idx.dimension()) &&
      idx.precision() == 0) {
    return idx.search(query, bounded_by_index(idx, k));
  }
  // Done before the entry point and the tables are read, so that the walk below starts from the
  // state it leaves.
  if (idx.pending_count() != 0) idx.build_pending_connections();

  // Placed after the early returns, so only searches walked by this function are timed and counted
  // here.
  index::hnsw_metrics::ScopedTimer timer(index::hnsw_metrics::search_duration());
  index::hnsw_metrics::search_total().inc();
  // The paths above leave this test to the index; this one reads the query itself and must do it
  // first.
  if (query.size() != idx.dimension()) {
    index::hnsw_metrics::errors_total().inc();
    return make_err(index::HnswError{index::HnswErrorKind::kQueryDimensionMismatch,
                                     idx.dimension(), query.size()});
  }
  const index::EntryPoint ep = idx.entry_point();
  // An index without an entry point gives an empty result, not an error.
  if (!ep.present) return std::vector<index::SearchCandidate>{};
  const std::optional<index::NodeId> entry_id = idx.dense_to_node_id(ep.dense);
  if (!entry_id) return std::vector<index::SearchCandidate>{};

  const index::TablesView tables = idx.read_tables();
  std::optional<index::QuantizedVector> entry_vector;  // a view, valid while `tables` lives
  // Looks the entry node up by dense id and falls back to the id map. Only when neither yields a
  // stored vector is it an error.
  if (const index::HnswNode* node = tables.node(ep.dense)) {
    entry_vector = tables.stored_vector(*node);
  } else if (const std::shared_ptr<index::HnswNode> by_id = idx.nodes().find(*entry_id)) {
    // A node the id map holds is published, so its vector is in the table.
    if (tables.node(by_id->dense_id) != nullptr) entry_vector = tables.stored_vector(*by_id);
  }
  if (!entry_vector.has_value()) {
    return make_err(index::HnswError{index::HnswErrorKind::kEntryPointNotFound});
  }

  // A copy, because the quantized query takes ownership of its values while the span belongs to
  // the caller.
  std::vector<float> values(query.begin(), query.end());
  index::QuantizedVector q;
  float d0 = 0.0f;
  // Metric 0 is cosine in the index's numbering. With both vectors at unit length, the cosine
  // distance is one minus the dot product, so 0.8 gives 0.2; this relies on the stored vector
  // being normalized too.
  if (idx.metric() == 0 && idx.normalize_cosine()) {
    q = index::QuantizedVector::from_f32_normalized(std::move(values), idx.precision());
    d0 = 1.0f - index::dot_product_quantized(q, *entry_vector);
  } else {
    q = index::QuantizedVector::from_f32(std::move(values), idx.precision());
    d0 = idx.calculate_distance(q, *entry_vector);
  }

  // Narrow lists on the upper layers, the full list only on the base layer. A layer that
  // yields no current node keeps the previous candidates.
  std::vector<index::SearchCandidate> w{index::SearchCandidate{*entry_id, d0}};
  // Integer division, then a clamp to 1..8: an ef of 50 gives 1, 500 gives 7 and 1000 gives 8.
  const uint64_t e_upper = std::clamp<uint64_t>(ef_prime / 64, 1, 8);
  // The loop ends at layer 2, so the unsigned counter never wraps below 0, and an index of level 0
  // or 1 skips it.
  for (uint64_t layer = ep.level; layer >= 2; --layer) {
    auto r = idx.search_layer_ref(q, w, e_upper, layer, tables);
    if (!r.empty()) w = std::move(r);
  }
  if (ep.level >= 1) {
    // A quarter of ef, at least 8 and at most 64, but never above ef itself: 4 gives 4, 20 gives
    // 8, 200 gives 50 and 1000 gives 64.
    const uint64_t e_1 = std::min<uint64_t>({64, ef_prime, std::max<uint64_t>(8, ef_prime / 4)});
    auto r = idx.search_layer_ref(q, w, e_1, 1, tables);
    if (!r.empty()) w = std::move(r);
  }
  std::vector<index::SearchCandidate> found =
      idx.search_layer_ref(q, w, bounded_by_index(idx, ef_prime), 0, tables);
  // Cuts from the back, so it depends on search_layer_ref returning the nearest hits first.
  if (found.size() > k) found.resize(static_cast<size_t>(k));
  index::hnsw_metrics::search_results_returned().observe(static_cast<double>(found.size()));
  return found;
}

RpcResult<v1::SearchResponse> VectorIndexServer::search(const CallContext& ctx,
                                                        const v1::SearchRequest& req) {
  const Clock::time_point start = Clock::now();
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kRead));
  auto handle = get_index_with_meta(registry_key(principal.tenant_id, req.index_name()));
  if (handle.is_err()) return make_err(handle.error().to_status());
  const std::string_view metric = metric_name(handle->metric);
  // Compared with the dimension the index was created with, before anything is searched.
  if (static_cast<uint64_t>(req.query_size()) != handle->dimension) {
    return make_err(invalid(fmt::format("Query dimension mismatch: expected {}, got {}",
                                        handle->dimension, req.query_size())));
  }
  auto params = search_params(req.k(), req.has_grouping(), req.grouping());
  if (params.is_err()) return make_err(std::move(params).error());

  // Needs a value before the try block assigns the real one.
  index::HnswResult<std::vector<index::SearchCandidate>> hits = std::vector<index::SearchCandidate>{};
  try {
    hits = run_search(*handle->index, std::span<const float>(req.query().data(), req.query_size()),
                      req.ef(), params->candidates);
  } catch (const std::exception& e) {
    return make_err(task_failed(e.what()));
  }
  v1::SearchResponse resp;
  // Taken before the results are filled in, so metadata lookups and grouping are not part of the
  // latency.
  resp.set_latency_us(micros_since(start));
  resp.set_metric(handle->metric);
  if (hits.is_err()) {
    resp.set_error(hits.error().message());
    return resp;
  }
  // mutable_grouping creates the field, so it is called only when grouping is on; otherwise the
  // response would carry empty statistics.
  fill_results(*handle->index, std::move(*hits), *params, metric, resp.mutable_results(),
               params->grouping ? resp.mutable_grouping() : nullptr);
  return resp;
}

// Encoded bytes of the SearchResult that BatchAnswer::build will later create from the same
// values. Id 5, score 0.5 and metric "cosine" take 2 + 5 + 8 = 15 bytes in protobuf's wire format.
uint64_t VectorIndexServer::result_size(uint64_t id, float score, std::string_view metric,
                                        const ResultMetadata* meta) {
  using B = AnswerBudget;
  uint64_t n = 0;
  // Proto3 leaves out a plain number that is 0, so it costs nothing.
  if (id != 0) n += B::varint_field_size(1, id);
  // Proto3 writes a float whose bits are not all zero (so -0.0 and NaN are written).
  if (std::bit_cast<uint32_t>(score) != 0) n += B::fixed32_field_size(2);
  if (!metric.empty()) n += B::field_size(3, metric.size());
  if (meta != nullptr) {
    // Counted even when the value is 0, because a field with presence is written once it is set.
    if (meta->parent_id) n += B::varint_field_size(4, *meta->parent_id);
    if (meta->view_type) n += B::field_size(5, meta->view_type->size());
  }
  return n;
}

namespace {

// The answer to one query of a batch, kept compact until the whole answer is known to fit:
// a fraction of the size of the messages it stands for.
struct QueryAnswer {
  // Marks a row without metadata, so such a row needs no ResultMetadata of its own.
  static constexpr uint32_t kNoMetadata = std::numeric_limits<uint32_t>::max();
  struct Row {
    uint64_t id;
    float score;
    uint32_t metadata;  // index into `metadata`, or kNoMetadata
  };
  std::vector<Row> rows;
  std::vector<ResultMetadata> metadata;
  std::optional<v1::GroupingStats> grouping;
  uint64_t encoded = 0;  // encoded size of the QueryResults message

  void add(const index::HnswIndex& idx, const index::SearchCandidate& hit,
           std::string_view metric) {
    const uint64_t id = static_cast<uint64_t>(hit.id);
    ResultMetadata meta = VectorIndexServer::result_metadata(idx, hit.id);
    uint32_t slot = kNoMetadata;
    const bool has_meta = meta.parent_id.has_value() || meta.view_type.has_value();
    // Must come before the metadata is moved away below, since it measures the view type text. The
    // outer field_size adds the tag and length that wrap each result inside its list.
    encoded += AnswerBudget::field_size(
        1, VectorIndexServer::result_size(id, hit.distance, metric, has_meta ? &meta : nullptr));
    if (has_meta) {
      slot = static_cast<uint32_t>(metadata.size());
      metadata.push_back(std::move(meta));
    }
    rows.push_back(Row{id, hit.distance, slot});
  }

  // Adds the size of the statistics before they are moved into place.
  void set_grouping(v1::GroupingStats stats) {
    encoded += AnswerBudget::field_size(2, stats.ByteSizeLong());
    grouping = std::move(stats);
  }

};

// The counted lists of a batch, flat: a few bytes per query beyond its rows, so that even
// a batch of many one-hit lists holds little more than its encoded size until it is built.
struct BatchAnswer {
  std::vector<QueryAnswer::Row> rows;
  std::vector<ResultMetadata> metadata;
  // Lists of 2, 0 and 3 hits give 2, 2, 5; an empty list repeats the previous end.
  std::vector<uint32_t> ends;  // one past each query's last row
  std::vector<v1::GroupingStats> grouping;  // one per query when grouping is active

  // Has to be called in query order, since a query is known only by its position in `ends`.
  void append(QueryAnswer&& a) {
    for (QueryAnswer::Row row : a.rows) {
      if (row.metadata != QueryAnswer::kNoMetadata) {
        metadata.push_back(std::move(a.metadata[row.metadata]));
        // Changes a slot local to one query into one in the shared list: if 10 entries came
        // before, slot 0 becomes 10. The row is a copy, so the source keeps its own number.
        row.metadata = static_cast<uint32_t>(metadata.size() - 1);
      }
      rows.push_back(row);
    }
    ends.push_back(static_cast<uint32_t>(rows.size()));
    if (a.grouping) grouping.push_back(std::move(*a.grouping));
  }

  // Turns the flat rows into messages. It moves texts and statistics out as it goes, so it can run
  // only once.
  void build(std::string_view metric, v1::SearchBatchResponse& resp) {
    auto* lists = resp.mutable_results();
    lists->Reserve(static_cast<int>(ends.size()));
    // Runs on across the queries; each inner loop starts where the previous list ended.
    uint32_t row = 0;
    for (size_t q = 0; q < ends.size(); ++q) {
      // Added even for a query without hits, so results[i] still belongs to query i.
      v1::QueryResults* out = lists->Add();
      auto* results = out->mutable_results();
      results->Reserve(static_cast<int>(ends[q] - row));
      for (; row < ends[q]; ++row) {
        v1::SearchResult* r = results->Add();
        r->set_id(rows[row].id);
        r->set_score(rows[row].score);
        r->set_metric_name(std::string(metric));
        if (rows[row].metadata != QueryAnswer::kNoMetadata) {
          ResultMetadata& meta = metadata[rows[row].metadata];
          if (meta.parent_id) r->set_parent_id(*meta.parent_id);
          if (meta.view_type) r->set_view_type(std::move(*meta.view_type));
        }
      }
      if (q < grouping.size()) *out->mutable_grouping() = std::move(grouping[q]);
    }
  }
};

}  // namespace

RpcResult<v1::SearchBatchResponse> VectorIndexServer::search_batch(
    const CallContext& ctx, const v1::SearchBatchRequest& req) {
  const Clock::time_point start = Clock::now();
  const Principal principal = ctx.principal_or_anonymous();
  BRIVAK_TRY(require_capability(principal, Capability::kRead));
  auto handle = get_index_with_meta(registry_key(principal.tenant_id, req.index_name()));
  if (handle.is_err()) return make_err(handle.error().to_status());
  const std::string_view metric = metric_name(handle->metric);
  const uint64_t dim = handle->dimension;
  const uint64_t num_queries = req.num_queries();
  const uint64_t expected = dim * num_queries;
  // Ensures that every slice run_query takes from the flat float array lies inside it.
  if (static_cast<uint64_t>(req.queries_size()) != expected) {
    return make_err(invalid(fmt::format("Query data size mismatch: expected {} floats, got {}",
                                        expected, req.queries_size())));
  }
  auto params = search_params(req.k(), req.has_grouping(), req.grouping());
  if (params.is_err()) return make_err(std::move(params).error());

  index::HnswIndex& idx = *handle->index;
  const SearchParams p = *params;
  // Bounded once for all queries, because this number also determines the chunk size.
  const uint64_t candidates = bounded_by_index(idx, p.candidates);
  const float* data = req.queries().data();
  const auto run_query = [&](size_t i, QueryAnswer& out) {
    std::vector<index::SearchCandidate> hits;
    auto r = idx.search(std::span<const float>(data + i * dim, dim), candidates);
    // A query the index refuses keeps an empty list, and the rest of the batch goes on.
    if (r.is_ok()) hits = std::move(*r);
    if (p.grouping) {
      // `hits` still holds the ungrouped candidates when their number goes into the statistics
      // below.
      for (const auto& h : grouped_hits(idx, hits, p.k, p.max_per_group)) out.add(idx, h, metric);
      out.set_grouping(grouping_stats(p.k, static_cast<uint32_t>(p.candidates), hits.size(),
                                      out.rows.size()));
    } else {
      out.rows.reserve(hits.size());
      for (const auto& h : hits) out.add(idx, h, metric);
    }
  };

  // The answer's encoded size is added up in query order as the lists are built; once it
  // passes the service's encoding limit the batch stops and answers the router's
  // too-large status with the size reached. Queries are searched a chunk at a time, the
  // chunk sized so that its compact rows stay near kBatchChunkRows.
  AnswerBudget budget(batch_answer_limit_);
  // The metric number is part of the answer too; 0 is not encoded and costs nothing.
  if (handle->metric != 0) {
    budget.add(AnswerBudget::varint_field_size(3, static_cast<uint32_t>(handle->metric)));
  }
  const uint64_t rows_per_query = std::max<uint64_t>(1, std::min(candidates, p.k));
  // With 10 rows per query the row target would allow 26214 queries, so the cap of 4096 applies;
  // with 1000 rows a chunk has 262 queries, and above 262144 rows it still has 1.
  const uint64_t chunk = std::clamp<uint64_t>(kBatchChunkRows / rows_per_query, 1, kBatchChunkQueries);
  // The lists stay compact until the whole answer is known to fit.
  BatchAnswer counted;
  std::vector<QueryAnswer> answers;
  try {
    for (uint64_t begin = 0; begin < num_queries; begin += chunk) {
      // Looked at between chunks only; a chunk that has started runs to its end.
      if (ctx.is_cancelled()) {
        return make_err(RpcStatus::make(::grpc::StatusCode::CANCELLED, "Request cancelled"));
      }
      const size_t n = static_cast<size_t>(std::min(chunk, num_queries - begin));
      // Clearing before resizing gives fresh slots whose encoded size starts at 0, in place of the
      // moved-from answers of the last chunk.
      answers.clear();
      answers.resize(n);
      if (n == 1) {
        run_query(static_cast<size_t>(begin), answers[0]);
      } else {
        // Each query writes its own slot, so the answer keeps query order however the pool
        // schedules the pieces; isolation keeps this thread from taking unrelated pool
        // tasks.
        tbb::this_task_arena::isolate([&] {
          // run_query runs on several threads at once, so beyond its own slot it may only read
          // what it captures. An exception in a piece is rethrown here by TBB and caught by the
          // handler below.
          tbb::parallel_for(tbb::blocked_range<size_t>(0, n),
                            [&](const tbb::blocked_range<size_t>& range) {
                              for (size_t i = range.begin(); i != range.end(); ++i) {
                                run_query(static_cast<size_t>(begin) + i, answers[i]);
                              }
                            });
        });
      }
      for (QueryAnswer& a : answers) {
        // Field 1 is the list of query results. Stopping at the first overflow spares the
        // remaining chunks their searches.
        if (!budget.add_field(1, a.encoded)) return make_err(budget.too_large());
        counted.append(std::move(a));
      }
    }
  } catch (const std::exception& e) {
    return make_err(task_failed(e.what()));
  }

  v1::SearchBatchResponse resp;
  resp.set_latency_us(micros_since(start));
  // Added last because its encoded length depends on the measured value. The time is therefore
  // taken before the messages are built.
  if (resp.latency_us() != 0) budget.add(AnswerBudget::varint_field_size(2, resp.latency_us()));
  // The additions for metric and latency are not tested where they are made, so this catches an
  // answer that only they push over the limit.
  if (budget.exceeded()) return make_err(budget.too_large());
  resp.set_metric(handle->metric);
  counted.build(metric, resp);
  return resp;
}

// ---- routes ------------------------------------------------------------------------------

Status<RouteError> register_vector_index_service(RouteTable& routes,
                                                 std::shared_ptr<VectorIndexServer> server) {
  // The first failure ends the registration, and routes added before it are not taken back here.
  // Each handler captures its own shared pointer, which keeps the server alive as long as the
  // handler exists. The extra parentheses hide the commas of the template arguments from the
  // macro.
  BRIVAK_TRY((routes.add_unary<v1::CreateIndexRequest, v1::CreateIndexResponse>(
      kService, "CreateIndex",
      [server](CallContext& ctx, const v1::CreateIndexRequest& req) {
        return server->create_index(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::DropIndexRequest, v1::DropIndexResponse>(
      kService, "DropIndex",
      [server](CallContext& ctx, const v1::DropIndexRequest& req) {
        return server->drop_index(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::InsertBatchRequest, v1::InsertBatchResponse>(
      kService, "InsertBatch",
      [server](CallContext& ctx, const v1::InsertBatchRequest& req) {
        return server->insert_batch(ctx, req);
      })));
  // This handler runs once per stream and returns the sink that then receives the messages.
  BRIVAK_TRY((routes.add_client_streaming<v1::InsertStreamRequest, v1::InsertStreamResponse>(
      kService, "InsertStream", [server](CallContext& ctx) {
        return server->open_insert_stream(ctx);
      })));
  BRIVAK_TRY((routes.add_unary<v1::SearchRequest, v1::SearchResponse>(
      kService, "Search",
      [server](CallContext& ctx, const v1::SearchRequest& req) {
        return server->search(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::SearchBatchRequest, v1::SearchBatchResponse>(
      kService, "SearchBatch",
      [server](CallContext& ctx, const v1::SearchBatchRequest& req) {
        return server->search_batch(ctx, req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::GetStatsRequest, v1::GetStatsResponse>(
      kService, "GetStats",
      [server](CallContext& ctx, const v1::GetStatsRequest& req) {
        return server->get_stats(ctx, req);
      })));
  // The only route given a placement, as its handler merely fills in constants. The return type is
  // spelled out because health_check returns a bare response, which has to become an RpcResult.
  BRIVAK_TRY((routes.add_unary<v1::HealthCheckRequest, v1::HealthCheckResponse>(
      kService, "HealthCheck",
      [server](CallContext&, const v1::HealthCheckRequest& req)
          -> RpcResult<v1::HealthCheckResponse> { return server->health_check(req); },
      Placement::kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
