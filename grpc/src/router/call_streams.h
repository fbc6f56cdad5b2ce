#pragma once
// The streams of streaming routes.
//
// ServerStream<T>: the response side of a server-streaming call. write() queues one message
// and blocks while the call's small send queue is full, so a fast producer runs at the
// client's pace; it returns false once the call is over (client gone, cancelled, or
// finished). finish() ends the call with a status; dropping the last copy of the stream
// without finish() ends it with OK. A handler may hand its stream to another thread and
// return at once.
//
// RequestStream<T>: the request side of a client-streaming call. next() blocks until the
// next message has arrived and been decoded, yields a status item when a message fails to
// decode or exceeds the service's limit (no further message is read after it), and kEnd
// when the client has finished sending.
//
// Thread safety: one producer per ServerStream, one consumer per RequestStream.

#include <google/protobuf/message.h>

#include <memory>
#include <utility>

#include "grpc/src/router/rpc_status.h"

namespace brivak::grpc {

// Implemented by the router for each server-streaming call.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual bool write(const google::protobuf::Message& message) = 0;
  virtual void finish(RpcStatus status) = 0;
  virtual bool is_closed() const = 0;
};

template <typename T>
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<MessageWriter> writer) : writer_(std::move(writer)) {}

  bool write(const T& message) { return writer_->write(message); }
  void finish(RpcStatus status) { writer_->finish(std::move(status)); }
  bool is_closed() const { return writer_->is_closed(); }

 private:
  std::shared_ptr<MessageWriter> writer_;
};

enum class StreamItemKind { kMessage, kError, kEnd };

// Implemented by the router for each client-streaming call. On kMessage, `into` holds the
// decoded message; on kError, `error` holds the status that ended the stream.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual StreamItemKind read(google::protobuf::Message& into, RpcStatus& error) = 0;
};

template <typename T>
struct StreamItem {
  StreamItemKind kind = StreamItemKind::kEnd;
  T message;
  RpcStatus error;
};

template <typename T>
class RequestStream {
 public:
  explicit RequestStream(MessageReader& reader) : reader_(reader) {}

  StreamItem<T> next() {
    StreamItem<T> item;
    item.kind = reader_.read(item.message, item.error);
    return item;
  }

 private:
  MessageReader& reader_;
};

}  // namespace brivak::grpc
