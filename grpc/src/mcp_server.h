#pragma once
// McpServer: the McpService, a registry of tool descriptions plus five built-in text tools.
//
// Registered tools are keyed by their name (byte for byte), or by a random version-4 UUID
// when registered with an empty name; registering under a taken key replaces the entry.
// Their handler endpoints are stored and reported but never contacted: executing a
// registered tool answers a compact JSON description of the call. The built-ins `echo`,
// `length`, `reverse`, `uppercase` and `lowercase` are matched before the registry, so a
// registered tool of the same name is listed but never executed. No method answers a gRPC
// status of its own: failures travel in `success`/`error`.
// Thread safety: all methods may run concurrently.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/mcp.pb.h"

namespace brivak::grpc {

class McpServer {
 public:
  McpServer() = default;

  RpcResult<v1::RegisterToolResponse> register_tool(const v1::RegisterToolRequest& req);
  RpcResult<v1::ExecuteToolResponse> execute_tool(const v1::ExecuteToolRequest& req) const;
  RpcResult<v1::ListToolsResponse> list_tools(const v1::ListToolsRequest& req) const;
  RpcResult<v1::UnregisterToolResponse> unregister_tool(const v1::UnregisterToolRequest& req);
  RpcResult<v1::GetToolSchemaResponse> get_tool_schema(const v1::GetToolSchemaRequest& req) const;

  // The output of the built-in tool `name` for `input`; nullopt when `name` is no built-in.
  static std::optional<std::string> run_builtin(std::string_view name, std::string_view input);

 private:
  struct RegisteredTool {
    v1::McpTool tool;
    std::string handler_endpoint;
  };

  ShardedMap<std::string, RegisteredTool> tools_;
};

// Registers the five McpService methods.
Status<RouteError> register_mcp_service(RouteTable& routes, std::shared_ptr<McpServer> server);

}  // namespace brivak::grpc
