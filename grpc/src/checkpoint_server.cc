/*
 * Keeps checkpoint records in a sharded in-memory map and answers the six RPCs that create,
 * import, list, export, confirm and delete them. Creating and importing both prepare a payload and
 * hand it to store(), the one place where records enter the map; the other methods read or erase
 * what it put there. A missing id is reported in the response's error field, while an answer too
 * large for its AnswerBudget becomes an RPC error instead. register_checkpoint_service connects
 * the methods to the route table.
 */
#include "grpc/src/checkpoint_server.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/src/encoding.h"
#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"
#include "grpc/src/random_uuid.h"

namespace brivak::grpc {
namespace {

// A clock set before 1970 gives a negative count; it is answered as 0 because the unsigned cast
// would turn -1 into 18446744073709551615.
uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// The id comes from the client and may be huge, so echoed_name shortens it before it enters the
// message: an id of 300 KiB is echoed as its first 1024 characters and "...".
std::string not_found(std::string_view id) {
  return fmt::format("Checkpoint '{}' not found", echoed_name(id));
}

// Compact JSON; text that is not UTF-8 is written with U+FFFD rather than failing.
std::string dump(const nlohmann::ordered_json& j) {
  // Indent -1 selects the single-line form. The library's default strict handler would throw on
  // invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// `metadata` is a pointer because an import has none to give: null leaves the record's map empty.
v1::Checkpoint CheckpointServer::store(
    std::string id, uint64_t created_at, const std::string& name, const std::string& ns,
    std::string data, const google::protobuf::Map<std::string, std::string>* metadata) {
  CheckpointData entry;
  entry.checkpoint.set_id(id);
  entry.checkpoint.set_name(name);
  entry.checkpoint.set_namespace_(ns);
  entry.checkpoint.set_created_at(created_at);
  // The size has to be read before `data` is moved into the entry below.
  entry.checkpoint.set_size_bytes(data.size());
  if (metadata != nullptr) *entry.checkpoint.mutable_metadata() = *metadata;
  entry.data = std::move(data);
  // Copied before the entry moves into the map, so the caller's answer needs no second lookup and
  // a concurrent delete cannot affect it.
  v1::Checkpoint copy = entry.checkpoint;
  checkpoints_.insert_or_assign(std::move(id), std::move(entry));
  return copy;
}

RpcResult<v1::CreateCheckpointResponse> CheckpointServer::create_checkpoint(
    const v1::CreateCheckpointRequest& req) {
  std::string id = random_uuid_v4();
  // Read once, so that the manifest and the record carry the same creation time.
  const uint64_t now = now_unix_seconds();
  nlohmann::ordered_json manifest;
  // Without this assignment a request with no patterns would leave the key out of the manifest
  // instead of writing an empty array.
  manifest["patterns"] = nlohmann::ordered_json::array();
  for (const std::string& p : req.include_patterns()) manifest["patterns"].push_back(p);
  manifest["namespace"] = req.namespace_();
  manifest["created_at"] = now;

  v1::CreateCheckpointResponse resp;
  *resp.mutable_checkpoint() =
      store(std::move(id), now, req.name(), req.namespace_(), dump(manifest), &req.metadata());
  resp.set_success(true);
  return resp;
}

RpcResult<v1::RestoreCheckpointResponse> CheckpointServer::restore_checkpoint(
    const v1::RestoreCheckpointRequest& req) const {
  v1::RestoreCheckpointResponse resp;
  if (checkpoints_.contains(req.checkpoint_id())) {
    resp.set_success(true);  // restores nothing: restored_count stays 0
  } else {
    resp.set_error(not_found(req.checkpoint_id()));
  }
  return resp;
}

RpcResult<v1::ListCheckpointsResponse> CheckpointServer::list_checkpoints(
    const v1::ListCheckpointsRequest& req) const {
  v1::ListCheckpointsResponse resp;
  // Each record is counted before it is copied: the answer stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kCheckpointsField = 1;
  checkpoints_.for_each([&](const std::string&, const CheckpointData& entry) {
    // The callback has no way to end the walk, so after the limit is passed the remaining entries
    // are skipped here.
    if (budget.exceeded()) return;
    // An empty namespace in the request selects every record; otherwise the comparison is exact
    // and case-sensitive.
    if (req.namespace_().empty() || entry.checkpoint.namespace_() == req.namespace_()) {
      if (budget.add_field(kCheckpointsField, entry.checkpoint.ByteSizeLong())) {
        *resp.add_checkpoints() = entry.checkpoint;
      }
    }
  });
  // The partly filled response is dropped: the client gets the complete list or an error, not a
  // silently shortened list.
  if (budget.exceeded()) return make_err(budget.too_large());
  return resp;
}

RpcResult<v1::DeleteCheckpointResponse> CheckpointServer::delete_checkpoint(
    const v1::DeleteCheckpointRequest& req) {
  v1::DeleteCheckpointResponse resp;
  // erase itself tells whether the id was present, so a repeated delete gets the not-found text.
  if (checkpoints_.erase(req.checkpoint_id())) {
    resp.set_success(true);
  } else {
    resp.set_error(not_found(req.checkpoint_id()));
  }
  return resp;
}

RpcResult<v1::ExportCheckpointResponse> CheckpointServer::export_checkpoint(
    const v1::ExportCheckpointRequest& req) const {
  v1::ExportCheckpointResponse resp;
  // The callback returns nothing, so a refusal is carried out of it here and becomes the RPC error
  // after with_read ends.
  std::optional<RpcStatus> refused;
  checkpoints_.with_read(req.checkpoint_id(), [&](const CheckpointData* entry) {
    if (entry == nullptr) {
      resp.set_error(not_found(req.checkpoint_id()));
      return;
    }
    // A payload came in one request, so it and its envelope (a third larger) are bounded;
    // the answer is still counted against the limit like every answer built from stored data.
    AnswerBudget budget;
    constexpr uint32_t kDataField = 1;
    // Both export forms end here, so the size is checked in one place before the bytes enter the
    // response.
    const auto answer = [&](std::string data) {
      if (!budget.add(AnswerBudget::bytes_field_size(kDataField, data.size()))) {
        refused = budget.too_large();
        return;
      }
      resp.set_data(std::move(data));
    };
    if (req.format() != 1) {
      answer(entry->data);
      return;
    }
    nlohmann::ordered_json envelope;
    envelope["checkpoint"]["id"] = entry->checkpoint.id();
    envelope["checkpoint"]["name"] = entry->checkpoint.name();
    envelope["checkpoint"]["namespace"] = entry->checkpoint.namespace_();
    // A payload may hold any bytes, and dump() would replace those that are not UTF-8. Base64
    // keeps them intact by turning every 3 bytes into 4 ASCII characters.
    envelope["data"] = base64_encode(entry->data);
    answer(dump(envelope));
  });
  if (refused) return make_err(std::move(*refused));
  return resp;
}

RpcResult<v1::ImportCheckpointResponse> CheckpointServer::import_checkpoint(
    const v1::ImportCheckpointRequest& req) {
  // An import gets a new id even when its data is an exported envelope that names one, so it does
  // not replace the record it came from.
  std::string id = random_uuid_v4();
  v1::ImportCheckpointResponse resp;
  *resp.mutable_checkpoint() =
      store(std::move(id), now_unix_seconds(), req.name(), req.namespace_(), req.data(), nullptr);
  resp.set_success(true);
  return resp;
}

Status<RouteError> register_checkpoint_service(RouteTable& routes,
                                               std::shared_ptr<CheckpointServer> server) {
  // Single-entry methods hold one shard lock briefly: fine on grpc's threads (a created
  // manifest is linear in a request of at most 4 MiB). Payloads can be large (export
  // encodes them, import copies them), and listing walks the whole store: worker pool.
  constexpr auto kInline = Placement::kInline;
  constexpr std::string_view kService = "CheckpointService";
  // The extra parentheses keep the macro from splitting its argument at the template's comma. Each
  // handler captures the shared pointer by value, which keeps the server alive as long as the
  // route holds the handler.
  BRIVAK_TRY((routes.add_unary<v1::CreateCheckpointRequest, v1::CreateCheckpointResponse>(
      kService, "CreateCheckpoint",
      [server](CallContext&, const v1::CreateCheckpointRequest& req) {
        return server->create_checkpoint(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::RestoreCheckpointRequest, v1::RestoreCheckpointResponse>(
      kService, "RestoreCheckpoint",
      [server](CallContext&, const v1::RestoreCheckpointRequest& req) {
        return server->restore_checkpoint(req);
      },
      kInline)));
  // No placement is passed here, nor for export and import, so these routes take add_unary's
  // default.
  BRIVAK_TRY((routes.add_unary<v1::ListCheckpointsRequest, v1::ListCheckpointsResponse>(
      kService, "ListCheckpoints",
      [server](CallContext&, const v1::ListCheckpointsRequest& req) {
        return server->list_checkpoints(req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::DeleteCheckpointRequest, v1::DeleteCheckpointResponse>(
      kService, "DeleteCheckpoint",
      [server](CallContext&, const v1::DeleteCheckpointRequest& req) {
        return server->delete_checkpoint(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::ExportCheckpointRequest, v1::ExportCheckpointResponse>(
      kService, "ExportCheckpoint",
      [server](CallContext&, const v1::ExportCheckpointRequest& req) {
        return server->export_checkpoint(req);
      })));
  BRIVAK_TRY((routes.add_unary<v1::ImportCheckpointRequest, v1::ImportCheckpointResponse>(
      kService, "ImportCheckpoint",
      [server](CallContext&, const v1::ImportCheckpointRequest& req) {
        return server->import_checkpoint(req);
      })));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
