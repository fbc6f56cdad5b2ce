#pragma once
// CheckpointServer: the CheckpointService, named checkpoint records with a byte payload.
//
// create_checkpoint stores a compact JSON manifest {"patterns":[...],"namespace":..,
// "created_at":N} as the payload; import_checkpoint stores the client's bytes unparsed.
// export_checkpoint answers the payload as stored (any format but 1) or, with format 1, the
// envelope {"checkpoint":{"id","name","namespace"},"data":"<Base64 of the payload>"}.
// restore_checkpoint only confirms that the checkpoint exists: it reads and writes nothing,
// so it answers a restored count of 0 (a client must not believe records came back). Namespaces are labels used for listing only.
// Records and payloads never change once stored. No method answers a gRPC status of its
// own: failures travel in `success`/`error`.
// Thread safety: all methods may run concurrently.

#include <memory>
#include <string>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/checkpoint.pb.h"

namespace brivak::grpc {

class CheckpointServer {
 public:
  CheckpointServer() = default;

  RpcResult<v1::CreateCheckpointResponse> create_checkpoint(const v1::CreateCheckpointRequest& req);
  RpcResult<v1::RestoreCheckpointResponse> restore_checkpoint(
      const v1::RestoreCheckpointRequest& req) const;
  RpcResult<v1::ListCheckpointsResponse> list_checkpoints(
      const v1::ListCheckpointsRequest& req) const;
  RpcResult<v1::DeleteCheckpointResponse> delete_checkpoint(const v1::DeleteCheckpointRequest& req);
  RpcResult<v1::ExportCheckpointResponse> export_checkpoint(
      const v1::ExportCheckpointRequest& req) const;
  RpcResult<v1::ImportCheckpointResponse> import_checkpoint(const v1::ImportCheckpointRequest& req);

 private:
  struct CheckpointData {
    v1::Checkpoint checkpoint;
    std::string data;
  };

  // Stores a new record for `data` and answers a copy of it.
  v1::Checkpoint store(std::string id, uint64_t created_at, const std::string& name,
                       const std::string& ns, std::string data,
                       const google::protobuf::Map<std::string, std::string>* metadata);

  ShardedMap<std::string, CheckpointData> checkpoints_;
};

// Registers the six CheckpointService methods.
Status<RouteError> register_checkpoint_service(RouteTable& routes,
                                               std::shared_ptr<CheckpointServer> server);

}  // namespace brivak::grpc
