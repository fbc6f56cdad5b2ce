#pragma once
// ContextServer: the ContextService, an agent's access to its episodic memory.
//
// write_episode stores one episode (namespace created by its first write); query assembles a
// context from prioritised sections under one token budget; estimate_tokens counts the
// tokens of a text; format_context wraps a text for a prompt. No method reads the caller's
// principal: whoever passes the authentication hook may read and write every namespace.
// Domain failures travel inside the answers (WriteEpisode's `error`); the only statuses of
// the server's own are a query answer past kMaxAnswerBytes (OUT_OF_RANGE, the router's
// too-large text) and a query whose caller has gone (CANCELLED).
//
// The server owns the memory lifecycle daemon handed to it at start-up and stops (joins) it
// when destroyed, before the store handle is released.
//
// Thread safety: all methods may run concurrently; every shared datum sits in the memory
// store, whose locks order writes, reads and searches. The server adds no lock of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/result.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "memory/src/lifecycle_daemon.h"
#include "memory/src/memory_backend.h"
#include "memory/src/memory_store.h"
#include "proto/context.pb.h"

namespace brivak::grpc {

// The `section_type` codes of a context section; any other code yields its heading alone.
enum class SectionType : int32_t { kDocument = 0, kRecent = 1, kSearch = 2, kQuery = 3 };

class ContextServer {
 public:
  // `daemon` may be null (tests); when given, the server stops it on destruction.
  explicit ContextServer(std::shared_ptr<memory::MemoryStore> store,
                         std::unique_ptr<memory::MemoryLifecycleDaemon> daemon = nullptr);
  ~ContextServer();
  ContextServer(const ContextServer&) = delete;
  ContextServer& operator=(const ContextServer&) = delete;

  // Sections in ascending priority (stable) while the used tokens stay below the budget
  // (`token_limit`, 0 counting as 1). Used tokens are summed in 64 bits; `total_tokens`
  // saturates at 2^32-1. `call` is read only for cancellation, between sections.
  RpcResult<v1::ContextQueryResponse> query(const v1::ContextQueryRequest& req,
                                            const CallContext& call = CallContext()) const;
  // "text must not be empty" or "invalid metadata_json: <reader's message>" in `error`,
  // with nothing stored; otherwise the store's outcome.
  RpcResult<v1::WriteEpisodeResponse> write_episode(const v1::WriteEpisodeRequest& req) const;
  RpcResult<v1::EstimateTokensResponse> estimate_tokens(const v1::EstimateTokensRequest& req) const;
  RpcResult<v1::FormatContextResponse> format_context(const v1::FormatContextRequest& req) const;

  const memory::MemoryBackend& backend() const { return backend_; }

 private:
  struct SectionOutcome {
    std::string text;
    uint64_t tokens = 0;
    bool truncated = false;
  };

  SectionOutcome run_section(const v1::ContextSection& section, const std::string& ns,
                             uint64_t remaining, memory::OutputFormat format) const;
  SectionOutcome document_section(const v1::ContextSection& section, const std::string& ns) const;

  // Immutable after construction.
  memory::MemoryBackend backend_;
  std::unique_ptr<memory::MemoryLifecycleDaemon> daemon_;
};

// The lane settings chosen by a Search section's "lanes" option (matched byte for byte;
// absent or unknown: BM25 0.6 and trigram 0.4).
memory::LaneConfig lanes_for_option(const std::optional<std::string_view>& lanes);

// A "doc_id" option as an episode id: digits with one optional leading "+", at most
// 2^64-1; nothing for any other text.
std::optional<uint64_t> parse_doc_id(std::string_view text);

// Nothing when `text` is exactly one JSON value followed only by spaces, tabs, line feeds
// and carriage returns; else the JSON reader's message. The check builds no tree and
// keeps no recursion, so any nesting depth is answered.
std::optional<std::string> check_json_document(std::string_view text);

// Registers the four ContextService methods.
Status<RouteError> register_context_service(RouteTable& routes, std::shared_ptr<ContextServer> server);

}  // namespace brivak::grpc
