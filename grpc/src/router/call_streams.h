#pragma once
// The streams of streaming routes. Neither side ever makes a thread wait on the client.
//
// ServerStream<T>: the response side of a server-streaming call. write() queues one message
// without waiting and says whether the call's send queue still has room (kReady), has
// reached its capacity (kFull: write no more until the on_ready continuation runs) or the
// call is over (kClosed: client gone, cancelled or finished; the message is dropped).
// on_ready() runs a continuation on the blocking pool once the queue has room again or the
// call is over, so a producer facing a slow client holds no thread while it waits.
// finish() ends the call with a status; dropping the last copy of the stream without
// finish() ends it with OK. The response headers are sent as soon as the handler holds the
// stream, before any message.
//
// RequestSink<Req, Resp>: the consumer of a client-streaming call, opened per call. The
// router reads one message at a time and hands it to on_message; the step it answers may
// carry work that runs on the blocking pool, and the next message is read only once that
// work has run, so a stream holds at most one message and the sink's own buffers. Messages
// reach the sink strictly in order, one at a time, on grpc's or the pool's threads.
// on_error reports a message that failed to decode or exceeded the service's limit (no
// further message is read); finish() runs once on the blocking pool after the last message
// (client done or gone, an error, or a stop step) and answers the call.
//
// Thread safety: one producer per ServerStream; the router serialises a sink's calls.

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

enum class WriteOutcome : uint8_t { kReady, kFull, kClosed };

// Implemented by the router for each server-streaming call.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual WriteOutcome write(const google::protobuf::Message& message) = 0;
  virtual void on_ready(std::function<void()> resume) = 0;
  virtual void finish(RpcStatus status) = 0;
  virtual bool is_closed() const = 0;
};

template <typename T>
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<MessageWriter> writer) : writer_(std::move(writer)) {}

  WriteOutcome write(const T& message) { return writer_->write(message); }
  // Runs `resume` once on the blocking pool when a write may follow (or the call is over);
  // at most one continuation is pending per stream.
  void on_ready(std::function<void()> resume) { writer_->on_ready(std::move(resume)); }
  void finish(RpcStatus status) { writer_->finish(std::move(status)); }
  bool is_closed() const { return writer_->is_closed(); }

 private:
  std::shared_ptr<MessageWriter> writer_;
};

// Writes `messages` to `stream` in order at the client's pace: `before_each` runs before a
// message is queued, and `then(open)` runs once after the last one was queued (open true)
// or when the call ended first (open false; the rest is dropped).
template <typename T>
void write_in_order(ServerStream<T> stream, std::vector<T> messages,
                    std::function<void(const T&)> before_each,
                    std::function<void(ServerStream<T>&, bool open)> then) {
  struct Batch : std::enable_shared_from_this<Batch> {
    ServerStream<T> stream;
    std::vector<T> messages;
    std::function<void(const T&)> before_each;
    std::function<void(ServerStream<T>&, bool)> then;
    size_t next = 0;

    Batch(ServerStream<T> s, std::vector<T> m, std::function<void(const T&)> b,
          std::function<void(ServerStream<T>&, bool)> t)
        : stream(std::move(s)), messages(std::move(m)), before_each(std::move(b)),
          then(std::move(t)) {}

    void run() {
      if (stream.is_closed()) return then(stream, false);
      while (next < messages.size()) {
        T& m = messages[next++];
        if (before_each) before_each(m);
        const WriteOutcome w = stream.write(m);
        T().Swap(&m);  // its bytes are in the send queue now
        if (w == WriteOutcome::kClosed) return then(stream, false);
        if (w == WriteOutcome::kFull) {
          // Also after the last message: whatever `then` writes next needs room too.
          stream.on_ready([self = this->shared_from_this()] { self->run(); });
          return;
        }
      }
      then(stream, true);
    }
  };
  auto batch = std::make_shared<Batch>(std::move(stream), std::move(messages),
                                       std::move(before_each), std::move(then));
  batch->run();
}

// A client-streaming handler's answer to one message.
struct SinkStep {
  // Work for the blocking pool, run before the next message is read; empty: read on.
  std::function<void()> work;
  // Read no further message: finish() follows (after `work`).
  bool stop = false;
};

// The type-erased sink the router drives.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual SinkStep on_message(google::protobuf::Message& message) = 0;
  virtual void on_error(const RpcStatus& error) = 0;
  virtual RpcResult<std::unique_ptr<google::protobuf::Message>> finish() = 0;
};

template <typename Req, typename Resp>
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // One message; must not wait on anything but short locks (heavy work goes in the step).
  virtual SinkStep on_message(Req& message) = 0;
  // A transport-level failure of the stream; no message follows.
  virtual void on_error(const RpcStatus& error) = 0;
  // The answer; runs on the blocking pool after every step's work.
  virtual RpcResult<Resp> finish() = 0;
};

}  // namespace brivak::grpc
