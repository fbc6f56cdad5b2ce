/*
 * Answers tool requests from one sharded map of registered tools, which concurrent calls share and
 * reach through the map's own locking. Executing a name tries the fixed text functions first and
 * reads the map only when none of them matches. An unknown name or a missing tool is reported in
 * the response's error field, while a list too large to encode is returned as an error in place of
 * a response. The route handlers hold the server by shared pointer, so it lives at least as long
 * as they do.
 */
#include "grpc/src/mcp_server.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/random_uuid.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

// The name passes through echoed_name first, so a huge one cannot swell the answer: the tests
// expect 300 KiB to come back as 1024 characters and "...".
std::string tool_not_found(std::string_view name) {
  return fmt::format("Tool '{}' not found", echoed_name(name));
}

// Characters (scalar values) in reverse order; a byte that starts no valid sequence is
// kept as a unit of its own so nothing of the input is lost.
std::string reverse_chars(std::string_view s) {
  std::vector<std::string_view> units;
  size_t pos = 0;
  while (pos < s.size()) {
    Utf8Decoded d = decode_utf8(s, pos);
    // A length of 0 means no valid sequence starts here; stepping by 1 keeps the loop moving.
    const size_t len = d.length == 0 ? 1 : d.length;
    units.push_back(s.substr(pos, len));
    pos += len;
  }
  std::string out;
  out.reserve(s.size());
  // Units are appended whole, so the bytes inside a character keep their order: "a" followed by
  // the two bytes C3 A9 becomes C3 A9 "a", still valid UTF-8.
  for (auto it = units.rbegin(); it != units.rend(); ++it) out.append(*it);
  return out;
}

}  // namespace

std::optional<std::string> McpServer::run_builtin(std::string_view name, std::string_view input) {
  if (name == "echo") return std::string(input);
  // Counts bytes, not characters: "café!" gives 6.
  if (name == "length") return std::to_string(input.size());
  if (name == "reverse") return reverse_chars(input);
  if (name == "uppercase") return to_upper(input);
  if (name == "lowercase") return to_lower(input);
  // Distinct from an empty string, which is a valid output, such as echo of empty input.
  return std::nullopt;
}

RpcResult<v1::RegisterToolResponse> McpServer::register_tool(const v1::RegisterToolRequest& req) {
  v1::RegisterToolResponse resp;
  if (!req.has_tool()) {
    resp.set_error("Tool is required");
    return resp;
  }
  // The stored tool keeps its empty name, so a generated key reaches the caller only through
  // tool_name in this response.
  std::string key = req.tool().name().empty() ? random_uuid_v4() : req.tool().name();
  tools_.insert_or_assign(key, RegisteredTool{req.tool(), req.handler_endpoint()});
  resp.set_success(true);
  resp.set_tool_name(std::move(key));
  return resp;
}

RpcResult<v1::ExecuteToolResponse> McpServer::execute_tool(
    const v1::ExecuteToolRequest& req) const {
  const auto start = std::chrono::steady_clock::now();
  v1::ExecuteToolResponse resp;
  // Tests for presence, not content, so an empty output still counts as success.
  if (std::optional<std::string> out = run_builtin(req.tool_name(), req.input())) {
    resp.set_success(true);
    resp.set_output(std::move(*out));
  } else {
    // The answer is built under the entry's read lock, so an unregister waits for it.
    tools_.with_read(req.tool_name(), [&](const RegisteredTool* tool) {
      if (tool == nullptr) {
        resp.set_error(tool_not_found(req.tool_name()));
        return;
      }
      // The ordered variant writes keys as inserted; plain nlohmann::json would sort them and
      // change the output text.
      nlohmann::ordered_json j;
      j["tool"] = req.tool_name();
      j["input"] = req.input();
      j["context"] = req.context();
      j["result"] = "Tool executed successfully";
      j["handler"] = tool->handler_endpoint;
      resp.set_success(true);
      // An indent of -1 gives one compact line. With the replace handler, invalid UTF-8 becomes
      // U+FFFD; the default handler would throw.
      resp.set_output(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Rounds down, so a call shorter than one microsecond reports 0.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  resp.set_duration(us < 0 ? 0 : static_cast<uint64_t>(us));
  return resp;
}

RpcResult<v1::ListToolsResponse> McpServer::list_tools(const v1::ListToolsRequest& req) const {
  v1::ListToolsResponse resp;
  // Each tool is counted before it is copied: the answer stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kToolsField = 1;
  tools_.for_each([&](const std::string&, const RegisteredTool& entry) {
    // Returning ends just this visit; the remaining entries are still visited but skipped cheaply.
    if (budget.exceeded()) return;
    // No requested tags selects every tool; otherwise one tag in common, compared byte for byte,
    // is enough.
    bool selected = req.tags().empty();
    for (const std::string& have : entry.tool.tags()) {
      if (selected) break;
      for (const std::string& want : req.tags()) {
        if (have == want) {
          selected = true;
          break;
        }
      }
    }
    // The order matters: an unselected tool is never charged to the budget.
    if (selected && budget.add_field(kToolsField, entry.tool.ByteSizeLong())) {
      *resp.add_tools() = entry.tool;
    }
  });
  // An oversized list is refused as a whole; the tools copied so far are dropped, not sent as a
  // partial answer.
  if (budget.exceeded()) return make_err(budget.too_large());
  return resp;
}

RpcResult<v1::UnregisterToolResponse> McpServer::unregister_tool(
    const v1::UnregisterToolRequest& req) {
  v1::UnregisterToolResponse resp;
  if (tools_.erase(req.tool_name())) {
    resp.set_success(true);
  } else {
    resp.set_error(tool_not_found(req.tool_name()));
  }
  return resp;
}

RpcResult<v1::GetToolSchemaResponse> McpServer::get_tool_schema(
    const v1::GetToolSchemaRequest& req) const {
  v1::GetToolSchemaResponse resp;
  // The copy is made inside the callback, while the entry is held for reading. Only the map is
  // consulted, so a built-in name that nobody registered is not found here.
  tools_.with_read(req.tool_name(), [&](const RegisteredTool* entry) {
    if (entry == nullptr) {
      resp.set_error(tool_not_found(req.tool_name()));
    } else {
      *resp.mutable_tool() = entry->tool;
    }
  });
  return resp;
}

Status<RouteError> register_mcp_service(RouteTable& routes, std::shared_ptr<McpServer> server) {
  // Every method holds one shard lock briefly, or none: fine on grpc's threads. ListTools
  // walks the whole registry and goes to the worker pool.
  constexpr auto kInline = Placement::kInline;
  constexpr std::string_view kService = "McpService";
  // The extra parentheses keep the commas between template arguments from splitting the macro's
  // argument.
  BRIVAK_TRY((routes.add_unary<v1::RegisterToolRequest, v1::RegisterToolResponse>(
      kService, "RegisterTool",
      [server](CallContext&, const v1::RegisterToolRequest& req) {
        return server->register_tool(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::ExecuteToolRequest, v1::ExecuteToolResponse>(
      kService, "ExecuteTool",
      [server](CallContext&, const v1::ExecuteToolRequest& req) {
        return server->execute_tool(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::ListToolsRequest, v1::ListToolsResponse>(
      kService, "ListTools",
      [server](CallContext&, const v1::ListToolsRequest& req) { return server->list_tools(req); })));
  BRIVAK_TRY((routes.add_unary<v1::UnregisterToolRequest, v1::UnregisterToolResponse>(
      kService, "UnregisterTool",
      [server](CallContext&, const v1::UnregisterToolRequest& req) {
        return server->unregister_tool(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::GetToolSchemaRequest, v1::GetToolSchemaResponse>(
      kService, "GetToolSchema",
      [server](CallContext&, const v1::GetToolSchemaRequest& req) {
        return server->get_tool_schema(req);
      },
      kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
