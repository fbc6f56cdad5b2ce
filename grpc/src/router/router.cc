#include "grpc/src/router/router.h"

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "grpc/src/router/answer_budget.h"
#include "grpc/src/router/message_codec.h"

namespace brivak::grpc {
namespace {

using google::protobuf::Message;

RpcStatus internal(std::string text) {
  return RpcStatus::make(::grpc::StatusCode::INTERNAL, std::move(text));
}

// A view of a received message: one slice, copied only when grpc handed it in pieces.
class MessageBytes {
 public:
  explicit MessageBytes(const ::grpc::ByteBuffer& buffer) {
    if (!buffer.TrySingleSlice(&slice_).ok()) buffer.DumpToSingleSlice(&slice_);
  }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(slice_.begin()), slice_.size()};
  }

 private:
  ::grpc::Slice slice_;
};

::grpc::ByteBuffer to_byte_buffer(std::string&& bytes) {
  auto* owned = new std::string(std::move(bytes));
  ::grpc::Slice slice(owned->data(), owned->size(),
                      [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return ::grpc::ByteBuffer(&slice, 1);
}

RpcStatus too_large_to_decode(uint64_t found, uint64_t limit) {
  return RpcStatus::make(
      ::grpc::StatusCode::OUT_OF_RANGE,
      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                  found, limit));
}

// Encodes a response under the service's limits.
Result<::grpc::ByteBuffer, RpcStatus> encode_response(const ServiceInfo& service,
                                                      const Message& message) {
  constexpr uint64_t kFrameMax = std::numeric_limits<uint32_t>::max();
  const uint64_t hint = MessageCodec::encoded_size_hint(message);
  if (hint > kFrameMax) {
    return make_err(RpcStatus::make(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", hint)));
  }
  if (hint > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return make_err(internal(fmt::format("response of {} bytes cannot be encoded", hint)));
  }
  std::string bytes = MessageCodec::encode(message);
  if (service.limits.max_encode && bytes.size() > *service.limits.max_encode) {
    return make_err(RpcStatus::make(
        ::grpc::StatusCode::OUT_OF_RANGE,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    bytes.size(), *service.limits.max_encode)));
  }
  return to_byte_buffer(std::move(bytes));
}

// The authentication hook on the request metadata; an exception it lets escape refuses
// the call with Internal.
AuthResult authenticate(const Router& router, const Metadata& metadata) {
  try {
    return router.auth()(metadata);
  } catch (const std::exception& e) {
    spdlog::error("authentication hook failed: {}", e.what());
    return make_err(internal(fmt::format("Internal auth error: {}", e.what())));
  }
}

// The first-message checks of unary and server-streaming routes, in order: present, within
// the service's decoding limit, valid. `request` is null when the client sent no message.
RpcResult<std::unique_ptr<Message>> decode_request(const Route& route,
                                                   const ::grpc::ByteBuffer* request) {
  if (request == nullptr) return make_err(internal("Missing request message."));
  const uint64_t length = request->Length();
  if (length > route.service->limits.max_decode) {
    return make_err(too_large_to_decode(length, route.service->limits.max_decode));
  }
  std::unique_ptr<Message> message(route.request_prototype->New());
  MessageBytes bytes(*request);
  auto decoded = MessageCodec::decode(bytes.view(), *message);
  if (decoded.is_err()) return make_err(internal(decoded.error().message()));
  return message;
}

// Runs a unary handler and encodes its answer; an exception it lets escape ends the call
// with Internal.
RpcResult<::grpc::ByteBuffer> run_unary_handler(const Route& route, CallContext& context,
                                                const Message& request) {
  try {
    auto result = route.unary(context, request);
    if (result.is_err()) return make_err(std::move(result).error());
    return encode_response(*route.service, **result);
  } catch (const std::exception& e) {
    spdlog::error("handler of {} failed: {}", route.path, e.what());
    return make_err(internal(fmt::format("Internal error: {}", e.what())));
  } catch (...) {
    spdlog::error("handler of {} failed", route.path);
    return make_err(internal("Internal error"));
  }
}

class Call;

// State shared by a call's reactor, the task running its handler and, for server
// streaming, the stream handles the handler holds. The reactor may be used only while
// `finished` is false, and Finish is called only when no read or write is being started
// or is in flight, so no operation can be started after Finish.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  Call* reactor = nullptr;
  bool finished = false;  // Finish or StartWriteAndFinish has been called

  // Server streaming.
  std::deque<::grpc::ByteBuffer> queue;
  ::grpc::ByteBuffer in_flight;
  bool write_in_flight = false;
  bool broken = false;  // a write failed or the call was cancelled
  bool finish_requested = false;
  RpcStatus final_status;
  bool stream_started = false;  // the handler holds the stream: it will end the call

  // Client streaming.
  bool read_done = false;
  bool read_ok = false;
  bool stream_ended = false;
};

class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(const Router& router, ::grpc::GenericCallbackServerContext* ctx)
      : router_(router), ctx_(ctx), state_(std::make_shared<CallState>()),
        cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    state_->reactor = this;
    start();
  }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override {
    AnswersInFlight::process().release(answer_bytes_held_);
    delete this;
  }

  // Ends the call with `status` (and, when ok, `response`) unless it has already ended.
  // Only for calls with no write in flight.
  void respond(RpcResult<::grpc::ByteBuffer> result);

  // Sends the final status; the caller has claimed the Finish under the state's lock.
  void send_status(const RpcStatus& status);
  // Starts a write of the state's in-flight buffer, claimed under the lock.
  void send_message(::grpc::ByteBuffer* buffer) { StartWrite(buffer); }

  // Client streaming: the next message, decoded into `into`.
  StreamItemKind stream_read(Message& into, RpcStatus& error);

  const Route& route() const { return *route_; }
  CallContext& context() { return call_context_; }

 private:
  void start();
  void finish_now(const RpcStatus& status);
  void dispatch_first_message();
  void run_unary_or_server_streaming();
  void run_client_streaming();

  const Router& router_;
  ::grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<CallState> state_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  const Route* route_ = nullptr;
  CallContext call_context_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
  uint64_t answer_bytes_held_ = 0;  // charged to AnswersInFlight until OnDone
};

// Starts the next queued write, or the requested Finish once the queue is drained. Called
// with the lock held; releases it. The write or the Finish is claimed under the lock before
// the reactor is touched, so the reactor cannot be finished (and deleted) meanwhile.
void pump(CallState& s, std::unique_lock<std::mutex>& lock);

// The handle that a server-streaming handler holds; dropping the last copy ends the
// stream with OK unless it was finished already.
class StreamWriter final : public MessageWriter {
 public:
  StreamWriter(std::shared_ptr<CallState> state, const ServiceInfo& service,
               size_t queue_capacity)
      : state_(std::move(state)), service_(service), queue_capacity_(queue_capacity) {}
  ~StreamWriter() override { finish(RpcStatus{}); }

  bool write(const Message& message) override {
    auto encoded = encode_response(service_, message);
    if (encoded.is_err()) {
      finish(std::move(encoded).error());
      return false;
    }
    CallState& s = *state_;
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] {
      return s.broken || s.finish_requested || s.finished || s.queue.size() < queue_capacity_;
    });
    if (s.broken || s.finish_requested || s.finished) return false;
    s.queue.push_back(std::move(encoded).value());
    pump(s, lock);
    return true;
  }

  void finish(RpcStatus status) override {
    CallState& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.finish_requested || s.finished) return;
    s.finish_requested = true;
    s.final_status = std::move(status);
    s.cv.notify_all();
    pump(s, lock);
  }

  bool is_closed() const override {
    std::lock_guard lock(state_->mu);
    return state_->broken || state_->finish_requested || state_->finished;
  }

 private:
  std::shared_ptr<CallState> state_;
  const ServiceInfo& service_;
  const size_t queue_capacity_;
};

class StreamReader final : public MessageReader {
 public:
  explicit StreamReader(Call& call) : call_(call) {}
  StreamItemKind read(Message& into, RpcStatus& error) override {
    return call_.stream_read(into, error);
  }

 private:
  Call& call_;
};

void Call::start() {
  std::string_view path = ctx_->method();
  const size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);

  if (router_.routes().find_service(path) == nullptr) {
    finish_now(RpcStatus::make(::grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  AuthResult auth = authenticate(router_, ctx_->client_metadata());
  if (auth.is_err()) {
    finish_now(auth.error());
    return;
  }
  route_ = router_.routes().find(path);
  if (route_ == nullptr || !route_->has_handler()) {
    finish_now(RpcStatus::make(::grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  call_context_ = CallContext(std::move(*auth), ctx_, cancelled_);
  if (route_->kind == RouteKind::kClientStreaming) {
    router_.blocking()([this] { run_client_streaming(); });
    return;
  }
  StartRead(&request_);
}

void Call::finish_now(const RpcStatus& status) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
  }
  send_status(status);
}

void Call::respond(RpcResult<::grpc::ByteBuffer> result) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
  }
  if (result.is_err()) {
    send_status(result.error());
    return;
  }
  // The answer stays in memory until the client reads it: charged until the call is done.
  const uint64_t bytes = result->Length();
  if (!AnswersInFlight::process().try_reserve(bytes)) {
    send_status(AnswersInFlight::process().refusal());
    return;
  }
  answer_bytes_held_ = bytes;
  response_ = std::move(result).value();
  StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
}

void Call::OnReadDone(bool ok) {
  if (route_->kind == RouteKind::kClientStreaming) {
    std::lock_guard lock(state_->mu);
    state_->read_done = true;
    state_->read_ok = ok;
    state_->cv.notify_all();
    return;
  }
  if (!ok) {
    respond(make_err(internal("Missing request message.")));
    return;
  }
  const uint64_t length = request_.Length();
  if (length > route_->service->limits.max_decode) {
    respond(make_err(too_large_to_decode(length, route_->service->limits.max_decode)));
    return;
  }
  dispatch_first_message();
}

void Call::dispatch_first_message() {
  if (route_->placement == Placement::kInline) {
    run_unary_or_server_streaming();
    return;
  }
  router_.blocking()([this] { run_unary_or_server_streaming(); });
}

void Call::run_unary_or_server_streaming() {
  auto decoded = decode_request(*route_, &request_);
  request_.Clear();
  if (decoded.is_err()) {
    respond(make_err(std::move(decoded).error()));
    return;
  }
  std::unique_ptr<Message> request = std::move(decoded).value();
  if (route_->kind == RouteKind::kUnary) {
    respond(run_unary_handler(*route_, call_context_, *request));
    return;
  }
  // From here on the stream owns the call: once it ends, the reactor may be gone, so only
  // locals are used below.
  const Route& route = *route_;
  auto writer =
      std::make_shared<StreamWriter>(state_, *route.service, route.stream_queue_capacity);
  CallContext context = call_context_;
  {
    std::lock_guard lock(state_->mu);
    state_->stream_started = true;
  }
  try {
    route.server_streaming(context, *request, writer);
  } catch (const std::exception& e) {
    spdlog::error("handler of {} failed: {}", route.path, e.what());
    writer->finish(internal(fmt::format("Internal error: {}", e.what())));
  } catch (...) {
    spdlog::error("handler of {} failed", route.path);
    writer->finish(internal("Internal error"));
  }
}

void pump(CallState& s, std::unique_lock<std::mutex>& lock) {
  if (s.write_in_flight || s.finished) return;
  if (!s.queue.empty() && !s.broken) {
    s.in_flight = std::move(s.queue.front());
    s.queue.pop_front();
    s.write_in_flight = true;
    s.cv.notify_all();
    Call* reactor = s.reactor;
    lock.unlock();
    reactor->send_message(&s.in_flight);
    return;
  }
  if (s.broken || s.finish_requested) {
    s.finished = true;
    s.cv.notify_all();
    RpcStatus status = s.broken ? RpcStatus::make(::grpc::StatusCode::CANCELLED, "")
                                : std::move(s.final_status);
    Call* reactor = s.reactor;
    lock.unlock();
    reactor->send_status(status);
  }
}

void Call::send_status(const RpcStatus& status) {
  for (const auto& [key, value] : status.trailing_metadata) ctx_->AddTrailingMetadata(key, value);
  Finish(status.to_grpc());
}

void Call::OnWriteDone(bool ok) {
  std::unique_lock lock(state_->mu);
  state_->write_in_flight = false;
  if (!ok) {
    state_->broken = true;
    state_->queue.clear();
  }
  state_->cv.notify_all();
  pump(*state_, lock);
}

void Call::OnCancel() {
  cancelled_->store(true, std::memory_order_release);
  if (route_ == nullptr || route_->kind != RouteKind::kServerStreaming) return;
  std::unique_lock lock(state_->mu);
  state_->broken = true;
  state_->queue.clear();
  state_->cv.notify_all();
  // Before the handler holds its stream, the pending read or the decoding task still owns
  // the call and ends it; finishing here would free the reactor under that task.
  if (state_->stream_started) pump(*state_, lock);
}

StreamItemKind Call::stream_read(Message& into, RpcStatus& error) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stream_ended) return StreamItemKind::kEnd;
    state_->read_done = false;
  }
  StartRead(&request_);
  bool ok;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->read_done; });
    ok = state_->read_ok;
    if (!ok) state_->stream_ended = true;
  }
  if (!ok) return StreamItemKind::kEnd;
  const uint64_t length = request_.Length();
  const uint64_t limit = route_->service->limits.max_decode;
  if (length > limit) {
    std::lock_guard lock(state_->mu);
    state_->stream_ended = true;
    error = too_large_to_decode(length, limit);
    return StreamItemKind::kError;
  }
  MessageBytes bytes(request_);
  auto decoded = MessageCodec::decode(bytes.view(), into);
  if (decoded.is_err()) {
    std::lock_guard lock(state_->mu);
    state_->stream_ended = true;
    error = internal(decoded.error().message());
    return StreamItemKind::kError;
  }
  return StreamItemKind::kMessage;
}

void Call::run_client_streaming() {
  StreamReader reader(*this);
  RpcResult<::grpc::ByteBuffer> out = make_err(internal(""));
  try {
    auto result = route_->client_streaming(call_context_, reader);
    out = result.is_ok() ? encode_response(*route_->service, **result)
                         : RpcResult<::grpc::ByteBuffer>(make_err(std::move(result).error()));
  } catch (const std::exception& e) {
    spdlog::error("handler of {} failed: {}", route_->path, e.what());
    out = make_err(internal(fmt::format("Internal error: {}", e.what())));
  } catch (...) {
    spdlog::error("handler of {} failed", route_->path);
    out = make_err(internal("Internal error"));
  }
  respond(std::move(out));
}

// A unary call of a route with a handler, served as a registered method: grpc has read the
// request message (or found none) before the call reaches the router, so the call is
// answered with a single Finish carrying the response.
class UnaryCall final : public ::grpc::ServerUnaryReactor {
 public:
  UnaryCall(const Router& router, const Route& route, ::grpc::CallbackServerContext* ctx,
            const ::grpc::ByteBuffer* request, ::grpc::ByteBuffer* response)
      : router_(router), route_(route), ctx_(ctx), request_(request), response_(response),
        cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  // Authenticates the call and runs or schedules its handler.
  void start() {
    AuthResult auth = authenticate(router_, ctx_->client_metadata());
    if (auth.is_err()) {
      finish(make_err(std::move(auth).error()));
      return;
    }
    call_context_ = CallContext(std::move(*auth), ctx_, cancelled_);
    if (route_.placement == Placement::kInline) {
      run();
      return;
    }
    router_.blocking()([this] { run(); });
  }

  void OnCancel() override { cancelled_->store(true, std::memory_order_release); }
  void OnDone() override {
    AnswersInFlight::process().release(answer_bytes_held_);
    delete this;
  }

 private:
  void run() {
    // grpc hands an absent message over as a buffer without data.
    auto decoded = decode_request(route_, request_->Valid() ? request_ : nullptr);
    // The request buffer belongs to this call and nothing reads it after decoding; free it
    // before the handler runs.
    const_cast<::grpc::ByteBuffer*>(request_)->Clear();
    if (decoded.is_err()) {
      finish(make_err(std::move(decoded).error()));
      return;
    }
    finish(run_unary_handler(route_, call_context_, **decoded));
  }

  void finish(RpcResult<::grpc::ByteBuffer> result) {
    if (result.is_err()) {
      const RpcStatus& status = result.error();
      for (const auto& [key, value] : status.trailing_metadata) {
        ctx_->AddTrailingMetadata(key, value);
      }
      Finish(status.to_grpc());
      return;
    }
    // The answer stays in memory until the client reads it: charged until the call is done.
    const uint64_t bytes = result->Length();
    if (!AnswersInFlight::process().try_reserve(bytes)) {
      Finish(AnswersInFlight::process().refusal().to_grpc());
      return;
    }
    answer_bytes_held_ = bytes;
    response_->Swap(&*result);
    Finish(::grpc::Status::OK);
  }

  const Router& router_;
  const Route& route_;
  ::grpc::CallbackServerContext* ctx_;
  const ::grpc::ByteBuffer* request_;
  ::grpc::ByteBuffer* response_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  CallContext call_context_;
  uint64_t answer_bytes_held_ = 0;  // charged to AnswersInFlight until OnDone
};

// The unary routes that have a handler, as methods grpc matches itself.
class UnaryMethods final : public ::grpc::Service {
 public:
  explicit UnaryMethods(const Router& router) {
    for (const Route* route : router.routes().served_routes()) {
      if (route->kind != RouteKind::kUnary) continue;
      AddMethod(new ::grpc::internal::RpcServiceMethod(
          route->path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
      MarkMethodCallback(
          static_cast<int>(count_++),
          new ::grpc::internal::CallbackUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
              [&router, route](::grpc::CallbackServerContext* ctx,
                               const ::grpc::ByteBuffer* request, ::grpc::ByteBuffer* response) {
                auto* call = new UnaryCall(router, *route, ctx, request, response);
                call->start();
                return call;
              }));
    }
  }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

}  // namespace

Router::Router(Executor blocking, AuthHook auth)
    : blocking_(std::move(blocking)), auth_(std::move(auth)) {}

AuthHook Router::admit_all() {
  return [](const Metadata&) -> AuthResult { return std::optional<Principal>(); };
}

void Router::install(::grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kCoreMaxReceiveMessageSize);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  auto methods = std::make_unique<UnaryMethods>(*this);
  if (serve_unary_as_methods_ && methods->count() > 0) {
    unary_methods_ = std::move(methods);
    builder.RegisterService(unary_methods_.get());
  }
  builder.RegisterCallbackGenericService(this);
}

::grpc::ServerGenericBidiReactor* Router::CreateReactor(::grpc::GenericCallbackServerContext* ctx) {
  return new Call(*this, ctx);
}

}  // namespace brivak::grpc
