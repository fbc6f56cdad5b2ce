#include "grpc/src/router/router.h"

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// Encodes a response under the service's limits. A type whose encoding is protobuf's own
// is serialized straight into one grpc slice of its exact size, without a string between.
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
  const auto too_large = [&](uint64_t size) -> std::optional<RpcStatus> {
    if (!service.limits.max_encode || size <= *service.limits.max_encode) return std::nullopt;
    return RpcStatus::make(
        ::grpc::StatusCode::OUT_OF_RANGE,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    size, *service.limits.max_encode));
  };
  if (MessageCodec::encodes_as_protobuf(*message.GetDescriptor())) {
    if (auto refused = too_large(hint)) return make_err(std::move(*refused));
    ::grpc::Slice slice(static_cast<size_t>(hint));
    message.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
    return ::grpc::ByteBuffer(&slice, 1);
  }
  std::string bytes = MessageCodec::encode(message);
  if (auto refused = too_large(bytes.size())) return make_err(std::move(*refused));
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

// Runs handler code of `route`: an exception it lets escape is logged and becomes the
// Internal status returned (none when `fn` returned normally).
template <typename F>
std::optional<RpcStatus> run_guarded(const Route& route, F&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::error("handler of {} failed: {}", route.path, e.what());
    return internal(fmt::format("Internal error: {}", e.what()));
  } catch (...) {
    spdlog::error("handler of {} failed", route.path);
    return internal("Internal error");
  }
}

// Runs a unary handler and encodes its answer; an exception it lets escape ends the call
// with Internal.
RpcResult<::grpc::ByteBuffer> run_unary_handler(const Route& route, CallContext& context,
                                                const Message& request) {
  RpcResult<::grpc::ByteBuffer> out = make_err(internal("Internal error"));
  auto failed = run_guarded(route, [&] {
    auto result = route.unary(context, request);
    out = result.is_ok() ? encode_response(*route.service, **result)
                         : RpcResult<::grpc::ByteBuffer>(make_err(std::move(result).error()));
  });
  if (failed) return make_err(std::move(*failed));
  return out;
}

class Call;

// State shared by a call's reactor and, for server streaming, the stream handles the
// handler holds. The reactor may be used only while `finished` is false, and Finish is
// called only when no read, write or metadata send is being started or is in flight, so no
// operation can be started after Finish. Every reactor operation of a server stream is
// claimed under `mu` (next_step) and started after the lock is released (run_step).
struct CallState {
  explicit CallState(Executor blocking) : blocking(std::move(blocking)) {}

  std::mutex mu;
  Call* reactor = nullptr;
  bool finished = false;  // Finish or StartWriteAndFinish has been called
  const Executor blocking;

  // Server streaming.
  size_t capacity = 16;
  std::deque<::grpc::ByteBuffer> queue;
  ::grpc::ByteBuffer in_flight;
  bool op_in_flight = false;   // a write or the initial metadata
  bool metadata_sent = false;
  bool broken = false;  // a write failed or the call was cancelled
  bool finish_requested = false;
  RpcStatus final_status;
  bool stream_started = false;  // the handler holds the stream: it will end the call
  std::function<void()> resume;  // the producer's on_ready continuation

  bool closed() const { return broken || finish_requested || finished; }
};

// One reactor operation claimed under the state's lock, started after it is released.
struct Step {
  enum Kind { kNone, kMetadata, kWrite, kFinish } kind = kNone;
  RpcStatus status;
  std::function<void()> resume;
};

// Claims the next operation of a server stream: the headers first, then the queued
// messages in order, then the Finish once the queue is drained and an end was asked for
// (or the call broke). Also hands out the producer's continuation once the queue has room
// again or the call is over. Called with the lock held.
Step next_step(CallState& s) {
  Step step;
  if (s.resume && (s.closed() || s.queue.size() < s.capacity)) step.resume = std::move(s.resume);
  if (s.finished || s.op_in_flight || !s.stream_started) return step;
  if (!s.metadata_sent && !s.broken) {
    s.metadata_sent = true;
    s.op_in_flight = true;
    step.kind = Step::kMetadata;
    return step;
  }
  if (!s.queue.empty() && !s.broken) {
    s.in_flight = std::move(s.queue.front());
    s.queue.pop_front();
    s.op_in_flight = true;
    step.kind = Step::kWrite;
    if (s.resume && s.queue.size() < s.capacity) step.resume = std::move(s.resume);
    return step;
  }
  if (s.broken || s.finish_requested) {
    s.finished = true;
    step.kind = Step::kFinish;
    step.status = s.broken ? RpcStatus::make(::grpc::StatusCode::CANCELLED, "")
                           : std::move(s.final_status);
    if (s.resume) step.resume = std::move(s.resume);
  }
  return step;
}

void run_step(CallState& s, Call* reactor, Step step);

class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(const Router& router, ::grpc::GenericCallbackServerContext* ctx)
      : router_(router), ctx_(ctx), state_(std::make_shared<CallState>(router.blocking())),
        cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    state_->reactor = this;
    start();
  }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override { stream_op_done(ok); }
  void OnSendInitialMetadataDone(bool ok) override { stream_op_done(ok); }
  void OnCancel() override;
  void OnDone() override {
    answer_charge_.release();
    delete this;
  }
  // OnCancel only flags the call and hands the rest to the pool, and OnDone only releases
  // the answer's charge and frees the reactor: both may run on the thread that completes the
  // call, which spares grpc an executor hand-off per call.
  bool InternalInlineable() override { return true; }

  // Ends the call with `status` (and, when ok, `response`) unless it has already ended.
  // Only for calls with no operation in flight.
  void respond(RpcResult<::grpc::ByteBuffer> result);

  // Sends the final status; the caller has claimed the Finish under the state's lock.
  void send_status(const RpcStatus& status);
  void send_message(::grpc::ByteBuffer* buffer) { StartWrite(buffer); }
  void send_metadata() { StartSendInitialMetadata(); }

 private:
  void start();
  void finish_now(const RpcStatus& status);
  void dispatch_first_message();
  void run_unary_or_server_streaming();
  void stream_op_done(bool ok);

  // Client streaming: one message at a time, then the sink's answer.
  void take_message();
  void after_step(SinkStep step);
  void end_client_stream(bool on_pool);
  void answer_client_stream();

  const Router& router_;
  ::grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<CallState> state_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  const Route* route_ = nullptr;
  CallContext call_context_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_;
  AnswerCharge answer_charge_;  // the answer handed to grpc, until OnDone
  std::unique_ptr<MessageSink> sink_;
};

void run_step(CallState& s, Call* reactor, Step step) {
  switch (step.kind) {
    case Step::kNone: break;
    case Step::kMetadata: reactor->send_metadata(); break;
    case Step::kWrite: reactor->send_message(&s.in_flight); break;
    case Step::kFinish: reactor->send_status(step.status); break;
  }
  if (step.resume) s.blocking(std::move(step.resume));
}

// The handle that a server-streaming handler holds; dropping the last copy ends the
// stream with OK unless it was finished already.
class StreamWriter final : public MessageWriter {
 public:
  StreamWriter(std::shared_ptr<CallState> state, const ServiceInfo& service)
      : state_(std::move(state)), service_(service) {}
  ~StreamWriter() override { finish(RpcStatus{}); }

  WriteOutcome write(const Message& message) override {
    auto encoded = encode_response(service_, message);
    if (encoded.is_err()) {
      finish(std::move(encoded).error());
      return WriteOutcome::kClosed;
    }
    CallState& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.closed()) return WriteOutcome::kClosed;
    s.queue.push_back(std::move(encoded).value());
    Step step = next_step(s);
    const bool full = s.queue.size() >= s.capacity;
    Call* reactor = s.reactor;
    lock.unlock();
    run_step(s, reactor, std::move(step));
    return full ? WriteOutcome::kFull : WriteOutcome::kReady;
  }

  void on_ready(std::function<void()> resume) override {
    CallState& s = *state_;
    std::unique_lock lock(s.mu);
    if (!s.closed() && s.queue.size() >= s.capacity) {
      s.resume = std::move(resume);
      return;
    }
    lock.unlock();
    s.blocking(std::move(resume));
  }

  void finish(RpcStatus status) override {
    CallState& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.finish_requested || s.finished) return;
    s.finish_requested = true;
    s.final_status = std::move(status);
    Step step = next_step(s);
    Call* reactor = s.reactor;
    lock.unlock();
    run_step(s, reactor, std::move(step));
  }

  bool is_closed() const override {
    std::lock_guard lock(state_->mu);
    return state_->closed();
  }

 private:
  std::shared_ptr<CallState> state_;
  const ServiceInfo& service_;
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
    RpcResult<std::unique_ptr<MessageSink>> opened = make_err(internal("Internal error"));
    if (auto failed = run_guarded(*route_, [&] { opened = route_->client_streaming(call_context_); })) {
      opened = make_err(std::move(*failed));
    }
    if (opened.is_err()) {
      respond(make_err(std::move(opened).error()));
      return;
    }
    sink_ = std::move(opened).value();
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
  if (auto refused = answer_charge_.take(ctx_->peer(), result->Length())) {
    send_status(*refused);
    return;
  }
  response_ = std::move(result).value();
  StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
}

void Call::OnReadDone(bool ok) {
  if (route_->kind == RouteKind::kClientStreaming) {
    if (!ok) return end_client_stream(false);
    const uint64_t length = request_.Length();
    const uint64_t limit = route_->service->limits.max_decode;
    if (length > limit) {
      request_.Clear();
      sink_->on_error(too_large_to_decode(length, limit));
      return end_client_stream(false);
    }
    // Decoding a large message is real work: it goes to the pool, not grpc's thread.
    constexpr uint64_t kInlineDecodeBytes = 64 * 1024;
    if (length <= kInlineDecodeBytes) return take_message();
    router_.blocking()([this] { take_message(); });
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
  std::shared_ptr<CallState> state = state_;
  auto writer = std::make_shared<StreamWriter>(state, *route.service);
  CallContext context = call_context_;
  {
    // The handler holds its stream: its headers go out now, before any message.
    std::unique_lock lock(state->mu);
    state->capacity = route.stream_queue_capacity;
    state->stream_started = true;
    Step step = next_step(*state);
    Call* reactor = state->reactor;
    lock.unlock();
    run_step(*state, reactor, std::move(step));
  }
  if (auto failed = run_guarded(route, [&] { route.server_streaming(context, *request, writer); })) {
    writer->finish(std::move(*failed));
  }
}

void Call::send_status(const RpcStatus& status) {
  for (const auto& [key, value] : status.trailing_metadata) ctx_->AddTrailingMetadata(key, value);
  Finish(status.to_grpc());
}

void Call::stream_op_done(bool ok) {
  // A Finish claimed here may free the reactor before run_step returns; the state stays.
  const std::shared_ptr<CallState> state = state_;
  CallState& s = *state;
  std::unique_lock lock(s.mu);
  s.op_in_flight = false;
  if (!ok) {
    s.broken = true;
    s.queue.clear();
  }
  Step step = next_step(s);
  lock.unlock();
  run_step(s, this, std::move(step));
}

void Call::OnCancel() {
  cancelled_->store(true, std::memory_order_release);
  if (route_ == nullptr || route_->kind != RouteKind::kServerStreaming) return;
  // The reaction stays trivial (see InternalInlineable): the stream is closed on the pool.
  // The task touches only the shared state, and the reactor only through a claim, which
  // cannot be made once the call has finished.
  router_.blocking()([state = state_] {
    CallState& s = *state;
    std::unique_lock lock(s.mu);
    s.broken = true;
    s.queue.clear();
    // Before the handler holds its stream, the pending read or the decoding task still
    // owns the call and ends it; next_step claims nothing then.
    Step step = next_step(s);
    Call* reactor = s.reactor;
    lock.unlock();
    run_step(s, reactor, std::move(step));
  });
}

void Call::take_message() {
  std::unique_ptr<Message> message(route_->request_prototype->New());
  Status<DecodeError> decoded = ok_status<DecodeError>();
  {
    MessageBytes bytes(request_);
    decoded = MessageCodec::decode(bytes.view(), *message);
  }
  request_.Clear();
  if (decoded.is_err()) {
    sink_->on_error(internal(decoded.error().message()));
    return end_client_stream(false);
  }
  SinkStep step;
  if (auto failed = run_guarded(*route_, [&] { step = sink_->on_message(*message); })) {
    return respond(make_err(std::move(*failed)));
  }
  message.reset();
  if (!step.work) return after_step(std::move(step));
  router_.blocking()([this, step = std::move(step)]() mutable {
    if (auto failed = run_guarded(*route_, step.work)) return respond(make_err(std::move(*failed)));
    after_step(std::move(step));
  });
}

void Call::after_step(SinkStep step) {
  // A step with work has just run on the pool: its answer may follow right there.
  if (step.stop) return end_client_stream(static_cast<bool>(step.work));
  StartRead(&request_);
}

void Call::end_client_stream(bool on_pool) {
  if (on_pool) return answer_client_stream();
  router_.blocking()([this] { answer_client_stream(); });
}

void Call::answer_client_stream() {
  RpcResult<::grpc::ByteBuffer> out = make_err(internal("Internal error"));
  if (auto failed = run_guarded(*route_, [&] {
        auto result = sink_->finish();
        out = result.is_ok() ? encode_response(*route_->service, **result)
                             : RpcResult<::grpc::ByteBuffer>(make_err(std::move(result).error()));
      })) {
    out = make_err(std::move(*failed));
  }
  sink_.reset();
  respond(std::move(out));
}

// A unary call of a route with a handler, served as a registered method: grpc has read the
// request message (or found none) before the call reaches the router, so the call is
// answered with a single Finish carrying the response.
class UnaryCall final : public ::grpc::ServerUnaryReactor {
 public:
  UnaryCall(const Router& router, const Route& route, ::grpc::CallbackServerContext* ctx,
            const ::grpc::ByteBuffer* request, ::grpc::ByteBuffer* response)
      : router_(router), route_(route), ctx_(ctx), request_(request), response_(response) {}

  // Authenticates the call and runs or schedules its handler.
  void start() {
    AuthResult auth = authenticate(router_, ctx_->client_metadata());
    if (auth.is_err()) {
      finish(make_err(std::move(auth).error()));
      return;
    }
    // The flag lives in the reactor, which outlives the handler: the context refers to it
    // without a control block of its own, sparing an allocation per call.
    call_context_ = CallContext(std::move(*auth), ctx_,
                                std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &cancelled_));
    if (route_.placement == Placement::kInline) {
      run();
      return;
    }
    router_.blocking()([this] { run(); });
  }

  void OnCancel() override { cancelled_.store(true, std::memory_order_release); }
  void OnDone() override {
    answer_charge_.release();
    delete this;
  }
  // Both reactions are trivial, so grpc may run them on the thread that completes the call
  // instead of handing them to its executor: one thread hand-off less per call.
  bool InternalInlineable() override { return true; }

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
    if (auto refused = answer_charge_.take(ctx_->peer(), result->Length())) {
      Finish(refused->to_grpc());
      return;
    }
    response_->Swap(&*result);
    Finish(::grpc::Status::OK);
  }

  const Router& router_;
  const Route& route_;
  ::grpc::CallbackServerContext* ctx_;
  const ::grpc::ByteBuffer* request_;
  ::grpc::ByteBuffer* response_;
  std::atomic<bool> cancelled_{false};
  CallContext call_context_;
  AnswerCharge answer_charge_;  // the answer handed to grpc, until OnDone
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
