#pragma once
// RouteTable: every method of every brivak.v1 service, keyed by its exact path
// "/brivak.v1.<Service>/<Method>", with its kind, request and response types, the limits of
// its service and, once a service registers one, its handler.
//
// The table is built from the schema's descriptors, so every method is present from the
// start; a method without a handler answers like an unknown method. Services add their
// handlers during start-up, each in its own file, before the server starts:
//
//   routes.add_unary<v1::KvGetRequest, v1::KvGetResponse>(
//       "KvService", "Get", [srv](CallContext& ctx, const v1::KvGetRequest& req) {
//         return srv->get(ctx, req);
//       });
//
// Handlers run on the blocking worker pool unless registered with Placement::kInline (for
// handlers that never wait on anything but short locks). A unary handler answers a response
// or the RpcStatus that ends the call; a server-streaming handler writes to its ServerStream
// and a client-streaming route opens a RequestSink (call_streams.h).
//
// Thread safety: registration is not synchronised and must finish before serving; lookups
// are read-only and may run concurrently.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/result.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/call_streams.h"
#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

enum class RouteKind : uint8_t { kUnary, kServerStreaming, kClientStreaming };

enum class Placement : uint8_t { kWorkerPool, kInline };

enum class RouteError : uint8_t {
  kUnknownMethod,
  kWrongKind,
  kWrongRequestType,
  kWrongResponseType,
  kAlreadyRegistered,
};

std::string_view route_error_text(RouteError e);

// Size limits of one service's messages.
struct ServiceLimits {
  uint64_t max_decode = 0;              // largest request message accepted
  std::optional<uint64_t> max_encode;   // largest response message sent; none: no limit
};

struct ServiceInfo {
  std::string name;  // "KvService"
  ServiceLimits limits;
};

using UnaryFn = std::function<RpcResult<std::unique_ptr<google::protobuf::Message>>(
    CallContext&, const google::protobuf::Message&)>;
using ServerStreamingFn = std::function<void(CallContext&, const google::protobuf::Message&,
                                             std::shared_ptr<MessageWriter>)>;
using ClientStreamingFn =
    std::function<RpcResult<std::unique_ptr<MessageSink>>(CallContext&)>;

// A typed sink seen through the router's type-erased interface.
template <typename Req, typename Resp>
class TypedSink final : public MessageSink {
 public:
  explicit TypedSink(std::unique_ptr<RequestSink<Req, Resp>> sink) : sink_(std::move(sink)) {}
  SinkStep on_message(google::protobuf::Message& m) override {
    return sink_->on_message(static_cast<Req&>(m));
  }
  void on_error(const RpcStatus& error) override { sink_->on_error(error); }
  RpcResult<std::unique_ptr<google::protobuf::Message>> finish() override {
    auto r = sink_->finish();
    if (r.is_err()) return make_err(std::move(r).error());
    return std::unique_ptr<google::protobuf::Message>(std::make_unique<Resp>(std::move(*r)));
  }

 private:
  std::unique_ptr<RequestSink<Req, Resp>> sink_;
};

struct Route {
  std::string path;
  const ServiceInfo* service = nullptr;
  std::string method;
  RouteKind kind = RouteKind::kUnary;
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* response_type = nullptr;
  // The generated default instance of request_type: new requests are made from it without
  // a lookup in the message factory per call.
  const google::protobuf::Message* request_prototype = nullptr;
  Placement placement = Placement::kWorkerPool;
  // Server streaming: how many encoded messages may wait to be sent before write() answers
  // kFull.
  size_t stream_queue_capacity = 16;
  UnaryFn unary;
  ServerStreamingFn server_streaming;
  ClientStreamingFn client_streaming;

  bool has_handler() const { return unary || server_streaming || client_streaming; }
};

class RouteTable {
 public:
  static constexpr std::string_view kPackage = "brivak.v1";
  static constexpr uint64_t kDefaultMaxDecode = 4 * 1024 * 1024;
  static constexpr uint64_t kVectorIndexMaxMessage = 64 * 1024 * 1024;

  // Every method of the twelve services, without handlers.
  RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  template <typename Req, typename Resp>
  Status<RouteError> add_unary(std::string_view service, std::string_view method,
                               std::function<RpcResult<Resp>(CallContext&, const Req&)> fn,
                               Placement placement = Placement::kWorkerPool) {
    auto route = prepare(service, method, RouteKind::kUnary, Req::descriptor(), Resp::descriptor());
    if (route.is_err()) return make_err(route.error());
    (*route)->placement = placement;
    (*route)->unary = [fn = std::move(fn)](CallContext& ctx, const google::protobuf::Message& m)
        -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
      auto r = fn(ctx, static_cast<const Req&>(m));
      if (r.is_err()) return make_err(std::move(r).error());
      return std::unique_ptr<google::protobuf::Message>(std::make_unique<Resp>(std::move(*r)));
    };
    return ok_status<RouteError>();
  }

  template <typename Req, typename Resp>
  Status<RouteError> add_server_streaming(
      std::string_view service, std::string_view method,
      std::function<void(CallContext&, const Req&, ServerStream<Resp>)> fn,
      Placement placement = Placement::kWorkerPool, size_t queue_capacity = 16) {
    auto route = prepare(service, method, RouteKind::kServerStreaming, Req::descriptor(),
                         Resp::descriptor());
    if (route.is_err()) return make_err(route.error());
    (*route)->placement = placement;
    (*route)->stream_queue_capacity = queue_capacity == 0 ? 1 : queue_capacity;
    (*route)->server_streaming = [fn = std::move(fn)](CallContext& ctx,
                                                      const google::protobuf::Message& m,
                                                      std::shared_ptr<MessageWriter> w) {
      fn(ctx, static_cast<const Req&>(m), ServerStream<Resp>(std::move(w)));
    };
    return ok_status<RouteError>();
  }

  // A client-streaming route opens one sink per call, on grpc's thread before any message
  // is read; a status instead of a sink answers the call at once. The sink's step work and
  // finish() run on the worker pool; reading holds no thread.
  template <typename Req, typename Resp>
  Status<RouteError> add_client_streaming(
      std::string_view service, std::string_view method,
      std::function<RpcResult<std::unique_ptr<RequestSink<Req, Resp>>>(CallContext&)> open) {
    auto route = prepare(service, method, RouteKind::kClientStreaming, Req::descriptor(),
                         Resp::descriptor());
    if (route.is_err()) return make_err(route.error());
    (*route)->client_streaming = [open = std::move(open)](CallContext& ctx)
        -> RpcResult<std::unique_ptr<MessageSink>> {
      auto sink = open(ctx);
      if (sink.is_err()) return make_err(std::move(sink).error());
      return std::unique_ptr<MessageSink>(std::make_unique<TypedSink<Req, Resp>>(std::move(*sink)));
    };
    return ok_status<RouteError>();
  }

  // The route whose path equals `path` byte for byte; null when none.
  const Route* find(std::string_view path) const;

  // The service whose prefix "/brivak.v1.<Service>/" begins `path`; null when none.
  const ServiceInfo* find_service(std::string_view path) const;

  // The routes that have a handler, in path order.
  std::vector<const Route*> served_routes() const;

  // Services in declaration order of the schema files.
  const std::vector<std::unique_ptr<ServiceInfo>>& services() const { return services_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  Result<Route*, RouteError> prepare(std::string_view service, std::string_view method,
                                     RouteKind kind, const google::protobuf::Descriptor* req,
                                     const google::protobuf::Descriptor* resp);

  std::vector<std::unique_ptr<ServiceInfo>> services_;
  std::unordered_map<std::string, const ServiceInfo*, Hash, std::equal_to<>> services_by_name_;
  std::unordered_map<std::string, Route, Hash, std::equal_to<>> routes_;
};

}  // namespace brivak::grpc
