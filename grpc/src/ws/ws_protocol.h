#pragma once
// The WebSocket gateway's JSON request protocol: reading one request from a text frame,
// reading the typed payload records, answering each request type and writing answers.
//
// A request is a JSON object with the members "id" (string), "type" (string) and an
// optional "payload" (any value; absent reads as null), or an array of the same three in
// that order. Every answer is {"id":..,"type":..,"payload":{..}} written compactly, payload
// members in insertion order. Reader errors use fixed forms that reach the peer inside
// "error" answers: "missing field `x`", "invalid type: <found>, expected <what>",
// "invalid value: ...", "invalid length N, expected ...", "duplicate field `x`",
// "trailing characters", "recursion limit exceeded", "EOF while parsing a value"; errors
// of the frame's text end with " at line L column C".
// Thread safety: all functions are reentrant; handle_message touches only the given map
// and the given push starter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/result.h"
#include "grpc/src/ws/ws_kv_store.h"
#include "storage/src/cdc_log.h"

namespace brivak::grpc {

// A JSON value whose objects keep insertion order (a repeated name keeps its first place
// and its last value). Reading a text takes time linear in its length.
using WsJson = nlohmann::ordered_json;

// A reader error: the complete text, position included where there is one.
struct WsReadError {
  std::string text;
};

struct WsRequest {
  std::string id;
  std::string type;
  WsJson payload;  // null when absent
};

struct WsResponse {
  std::string id;
  std::string type;
  WsJson payload;  // an object in every answer
};

struct SqlPayload {
  std::string query;
  std::vector<WsJson> params;
};
struct KvGetPayload {
  std::string key;
  std::string ns = "default";
};
struct KvPutPayload {
  std::string key;
  std::string value;
  std::string ns = "default";
  uint64_t ttl_seconds = 0;
};
struct KvDeletePayload {
  std::string key;
  std::string ns = "default";
};
struct SubscribePayload {
  std::vector<std::string> tables;
  std::vector<std::string> operations;
  uint64_t start_sequence = 0;
};

// Parses any JSON text into a value (no record rules); nesting of 128 arrays/objects is
// refused. Errors carry their position.
Result<WsJson, WsReadError> parse_ws_json(std::string_view text);

// Reads the whole frame text as one request. Errors carry their position.
Result<WsRequest, WsReadError> read_ws_request(std::string_view text);

// Typed payload records; errors carry no position.
Result<SqlPayload, WsReadError> read_sql_payload(const WsJson& v);
Result<KvGetPayload, WsReadError> read_kv_get_payload(const WsJson& v);
Result<KvPutPayload, WsReadError> read_kv_put_payload(const WsJson& v);
Result<KvDeletePayload, WsReadError> read_kv_delete_payload(const WsJson& v);
Result<SubscribePayload, WsReadError> read_subscribe_payload(const WsJson& v);

// The compact text form of an answer. Strings are escaped minimally (\" \\ \b \t \n \f \r,
// other controls as \u00xx, everything else as UTF-8).
std::string write_ws_response(const WsResponse& r);

// One accepted "subscribe" request, as its push task needs it.
struct WsSubscription {
  std::string request_id;           // every event of the subscription carries it
  std::vector<std::string> tables;  // empty: every table
  uint64_t start_sequence = 0;      // 0: only events appended from now on
};

// The connection's side of change push, given to handle_message by a gateway that has a
// change log.
class WsPushStarter {
 public:
  virtual ~WsPushStarter() = default;
  // Starts the push task of one subscription, which reaches the client only through the
  // connection's response channel. Returns the refusal text when the connection takes no
  // further subscription.
  virtual std::optional<std::string> start(WsSubscription subscription) = 0;
};

// The "event" answer of one change: payload {"sequence", "timestamp_us", "txn_id",
// "table", "operation"} in that order, the operation as its debug text.
WsResponse cdc_event_response(const std::string& request_id, const storage::CdcEvent& event);

// Answers one request text; never fails (every failure is an "error" answer), never waits
// and logs nothing. Without `push` (the gateway has no change log) every "subscribe" is
// answered with the error "CDC not enabled"; with it, a readable "subscribe" starts a push
// task through it and is answered {"subscribed":true}.
WsResponse handle_message(std::string_view text, WsKvStore& kv, WsPushStarter* push = nullptr);

}  // namespace brivak::grpc
