/*
 * Runs a Router inside a real gRPC server on loopback and checks what a client sees: status codes,
 * exact texts, trailers and raw response bytes. Most tests build a RouterServer, whose setup
 * callback registers handlers before the server starts, then send already encoded messages through
 * its generic call() and decode the answers themselves. Working with raw bytes lets them send
 * missing, malformed or oversized messages that a typed stub would not produce. Handlers run on
 * other threads than the test body, so what both touch is atomic, locked or passed through a
 * promise, and is declared before the server so that it outlives it. The registration test uses
 * the route table alone, without a server.
 */
#include "grpc/src/router/router.h"

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc/src/router/message_codec.h"
#include "proto/kv.pb.h"
#include "proto/namespace.pb.h"
#include "proto/vector_index.pb.h"

namespace brivak::grpc {
namespace {

namespace pb = ::brivak::v1;
using ::grpc::StatusCode;

// What one call produced, as plain copies that stay valid after the client context is gone. The
// code starts as UNKNOWN so that a reply that was not filled in cannot pass for success.
struct RawReply {
  StatusCode code = StatusCode::UNKNOWN;
  std::string message;
  std::vector<std::string> responses;
  // A multimap because gRPC metadata may repeat a key; tests can count the entries of one name.
  std::multimap<std::string, std::string> trailers;
};

// Joins the slices of the buffer into one string, since a message may arrive split over several
// slices and protobuf parsing here wants contiguous bytes.
std::string to_string(const ::grpc::ByteBuffer& b) {
  std::vector<::grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A server with the health service and the router on a free loopback port.
class RouterServer {
 public:
  // The executor given to the router posts each job to pool_, so work that handlers hand over runs
  // there and not on the thread that submitted it.
  explicit RouterServer(std::function<void(Router&)> setup)
      : router_([this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }) {
    // Handlers and the authentication hook are set before install() and before the server starts,
    // so no call can arrive while the setup is half done.
    setup(router_);
    ::grpc::EnableDefaultHealthCheckService(true);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is written to port_ by BuildAndStart,
    // so the channel can be created only after that.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    router_.install(builder);
    server_ = builder.BuildAndStart();
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                     ::grpc::InsecureChannelCredentials());
  }
  std::shared_ptr<::grpc::Channel> channel() const { return channel_; }

  ~RouterServer() {
    // Shutdown comes first so that calls still open can use the pool to end; after five seconds
    // the remaining ones are cancelled. Only then is the pool drained and joined.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    pool_.join();
  }

  // Sends `messages` (then half-closes) and reads every response until the status.
  RawReply call(const std::string& path, const std::vector<std::string>& messages,
                const std::vector<std::pair<std::string, std::string>>& metadata = {},
                size_t cancel_after_reads = SIZE_MAX) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext ctx;
    // Bounds the whole call, so a server that stays silent yields DEADLINE_EXCEEDED instead of
    // blocking the waits below forever.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    ::grpc::CompletionQueue cq;
    // Takes the next event and returns its success flag. The tag is not compared, because call()
    // starts one operation at a time and waits for it before starting the next.
    auto wait = [&cq] {
      void* tag;
      bool ok = false;
      cq.Next(&tag, &ok);
      return ok;
    };
    auto stream = stub.PrepareCall(&ctx, path, &cq);
    stream->StartCall(reinterpret_cast<void*>(1));
    RawReply reply;
    // If the call could not start, writing and reading are skipped and Finish below still fetches
    // the status that explains why.
    if (wait()) {
      for (const auto& m : messages) {
        ::grpc::Slice slice(m.data(), m.size());
        ::grpc::ByteBuffer buf(&slice, 1);
        stream->Write(buf, reinterpret_cast<void*>(2));
        // A failed write means the call is already over, for example refused before the server
        // took the message. The status is still collected, so this is not treated as an error.
        if (!wait()) break;
      }
      stream->WritesDone(reinterpret_cast<void*>(3));
      wait();
      for (;;) {
        // With the default SIZE_MAX this never triggers. With 5, the loop reads five responses,
        // cancels, and leaves the rest unread.
        if (reply.responses.size() >= cancel_after_reads) {
          ctx.TryCancel();
          break;
        }
        ::grpc::ByteBuffer in;
        stream->Read(&in, reinterpret_cast<void*>(4));
        // A failed read marks the end of the responses, whether the call succeeded or not; Finish
        // tells which.
        if (!wait()) break;
        reply.responses.push_back(to_string(in));
      }
    }
    ::grpc::Status status;
    stream->Finish(&status, reinterpret_cast<void*>(5));
    wait();
    reply.code = status.error_code();
    reply.message = status.error_message();
    // Trailers can be read only after Finish has completed. Keys and values are views into memory
    // of the context, which ends with this function, so they are copied.
    for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
      reply.trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return reply;
  }

 private:
  // Declared before router_, whose executor uses it, so it is built earlier and destroyed later.
  // Its four threads are the number that the stalled-stream test deliberately exceeds.
  boost::asio::thread_pool pool_{4};
  Router router_;
  int port_ = 0;
  // Declared after router_, so the server is destroyed before the router whose handlers it calls.
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

std::string encoded(const google::protobuf::Message& m) { return MessageCodec::encode(m); }

// GetNamespace answers the principal's id and tenant in the record, for inspection.
void register_probe(Router& router) {
  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument. A failed ASSERT leaves this function only, not the test that called it.
  ASSERT_TRUE((router.routes().add_unary<pb::GetNamespaceRequest, pb::GetNamespaceResponse>(
                   "NamespaceService", "GetNamespace",
                   [](CallContext& ctx, const pb::GetNamespaceRequest& req)
                       -> RpcResult<pb::GetNamespaceResponse> {
                     // The name "deny" selects the failure path, with a trailer, so that tests can
                     // check that handler metadata reaches the client along with code and text.
                     if (req.name() == "deny") {
                       RpcStatus s = RpcStatus::make(StatusCode::NOT_FOUND, "no such thing");
                       s.trailing_metadata.emplace_back("x-detail", "d");
                       return make_err(std::move(s));
                     }
                     pb::GetNamespaceResponse resp;
                     // Without an authenticated caller this yields the anonymous principal, so the
                     // probe works with and without a hook.
                     const Principal p = ctx.principal_or_anonymous();
                     resp.mutable_namespace_()->set_name(req.name());
                     resp.mutable_namespace_()->set_description(p.id + "@" + p.tenant_id);
                     return resp;
                   }))
                  .is_ok());
}

TEST(Router, UnknownPathsAnswerUnimplementedWithoutMessage) {
  RouterServer server([](Router& r) { register_probe(r); });
  const std::string get = encoded(pb::GetNamespaceRequest());
  // Near misses of real paths: wrong case in method or service, a trailing slash, another package
  // version. Matching has to be exact for each of them to be refused.
  const char* paths[] = {
      "/brivak.v1.KvService/get",
      "/brivak.v1.KvService/Get/",
      "/brivak.v1.GraphService/NoSuchMethod",
      "/brivak.v1.NamespaceService/getNamespace",
      "/brivak.v1.namespaceservice/GetNamespace",
      "/brivak.v1.KvService/Get",  // known method, no handler registered yet
      "/brivak.v2.KvService/Get",
      "/other.Service/Method",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RawReply r = server.call(path, {get});
    EXPECT_EQ(r.code, StatusCode::UNIMPLEMENTED);
    // The empty text matters: a client learns nothing from it about whether a method is unknown or
    // merely has no handler.
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(r.responses.empty());
  }
  // The health service is matched before the router.
  RawReply health = server.call("/grpc.health.v1.Health/Check", {""});
  EXPECT_EQ(health.code, StatusCode::OK);
}

TEST(Router, AuthenticationRunsBeforeThePathIsMatched) {
  std::atomic<int> hook_calls{0};
  RouterServer server([&](Router& r) {
    register_probe(r);
    r.set_auth_hook([&](const Metadata& md) -> AuthResult {
      ++hook_calls;
      auto it = md.find("authorization");
      // Refuses with a code and trailer that the router would not produce for a bad path, so the
      // test can tell the hook's answer from the router's own.
      if (it == md.end()) {
        RpcStatus s = RpcStatus::make(StatusCode::RESOURCE_EXHAUSTED, "Rate limit exceeded. Retry after 7ms.");
        s.trailing_metadata.emplace_back("retry-after-ms", "7");
        return make_err(std::move(s));
      }
      Principal p = Principal::anonymous();
      // The header value becomes the principal's id unchanged, so "alice" with tenant "t1" comes
      // back from the probe as "alice@t1".
      p.id = std::string(it->second.data(), it->second.size());
      p.tenant_id = "t1";
      return std::optional<Principal>(std::move(p));
    });
  });
  const std::string get = encoded(pb::GetNamespaceRequest());
  // The first path names no method, yet the hook's refusal is expected and not UNIMPLEMENTED; this
  // proves the order. The second shows that an existing method is guarded alike.
  for (const char* path : {"/brivak.v1.KvService/NoSuchMethod", "/brivak.v1.NamespaceService/GetNamespace"}) {
    SCOPED_TRACE(path);
    RawReply refused = server.call(path, {get});
    EXPECT_EQ(refused.code, StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.message, "Rate limit exceeded. Retry after 7ms.");
    EXPECT_EQ(refused.trailers.count("retry-after-ms"), 1u);
  }
  pb::GetNamespaceRequest req;
  req.set_name("n");
  RawReply admitted = server.call("/brivak.v1.NamespaceService/GetNamespace", {encoded(req)},
                                  {{"authorization", "alice"}});
  ASSERT_EQ(admitted.code, StatusCode::OK) << admitted.message;
  pb::GetNamespaceResponse resp;
  ASSERT_TRUE(resp.ParseFromString(admitted.responses.at(0)));
  EXPECT_EQ(resp.namespace_().description(), "alice@t1");
  // Paths outside the services never reach the hook.
  const int before = hook_calls.load();
  EXPECT_EQ(server.call("/other.Service/Method", {get}).code, StatusCode::UNIMPLEMENTED);
  // An unchanged counter shows that the hook was skipped; the status alone could not, as it would
  // be UNIMPLEMENTED either way for an admitted call.
  EXPECT_EQ(hook_calls.load(), before);
}

TEST(Router, FramingFailuresAnswerTheirExactTexts) {
  RouterServer server([](Router& r) {
    register_probe(r);
    ASSERT_TRUE((r.routes().add_unary<pb::HealthCheckRequest, pb::HealthCheckResponse>(
                     "VectorIndexService", "HealthCheck",
                     [](CallContext&, const pb::HealthCheckRequest& req)
                         -> RpcResult<pb::HealthCheckResponse> {
                       pb::HealthCheckResponse resp;
                       resp.set_status(1);
                       // The text alone is 67,108,864 bytes. Its tag and four-byte length add 5,
                       // and the status field adds 2, which gives the 67,108,871 bytes named in
                       // the expected error.
                       if (req.index_name() == "big") resp.set_version(std::string(64 << 20, 'v'));
                       return resp;
                     }))
                    .is_ok());
  });
  const std::string path = "/brivak.v1.NamespaceService/GetNamespace";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> messages;
    StatusCode code;
    std::string text;
  };
  pb::GetNamespaceRequest big_ns;
  // The name is shortened by 5 for its one-byte tag and four-byte length, so the message is
  // exactly 5 MiB: above a 4 MiB limit and below a 64 MiB one.
  big_ns.set_name(std::string(5242880 - 5, 'x'));  // 5,242,880 bytes encoded
  ASSERT_EQ(encoded(big_ns).size(), 5242880u);
  pb::HealthCheckRequest big_vi;
  big_vi.set_index_name(std::string(5242880 - 5, 'x'));
  pb::HealthCheckRequest big_reply;
  big_reply.set_index_name("big");
  // An empty list sends no message at all, while a list with "" sends one message of zero bytes,
  // which is a valid request with default fields. In the undeclared-field case the bytes f8 01 05
  // encode field 31 with value 5, which decoding must skip. In the malformed case the length says
  // 5 but one byte follows. The "deny" literals are split because 'd' and 'e' would otherwise be
  // read as part of the hex escape.
  const std::vector<Case> cases = {
      {"empty body", path, {}, StatusCode::INTERNAL, "Missing request message."},
      {"zero-length message", path, {""}, StatusCode::OK, ""},
      {"undeclared field", path, {"\x0a\x01n\xf8\x01\x05"}, StatusCode::OK, ""},
      {"too large for a 4 MiB service", path, {encoded(big_ns)}, StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 5242880 bytes, the limit is: 4194304 bytes"},
      {"fits the 64 MiB service", "/brivak.v1.VectorIndexService/HealthCheck", {encoded(big_vi)},
       StatusCode::OK, ""},
      {"response above the 64 MiB encoding limit", "/brivak.v1.VectorIndexService/HealthCheck",
       {encoded(big_reply)}, StatusCode::OUT_OF_RANGE,
       "Error, encoded message length too large: found 67108871 bytes, the limit is: 67108864 bytes"},
      {"malformed message", "/brivak.v1.NamespaceService/GetNamespace", {"\x0a\x05n"},
       StatusCode::INTERNAL, "failed to decode Protobuf message: GetNamespaceRequest.name: buffer underflow"},
      {"handler status with metadata", path, {"\x0a\x04" "deny"}, StatusCode::NOT_FOUND, "no such thing"},
  };
  // Served unary methods are matched by grpc itself; the same path with a query part comes
  // through the generic service. Both must answer alike.
  for (const char* suffix : {"", "?via=generic"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + suffix);
      RawReply r = server.call(c.path + suffix, c.messages);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, c.text);
      // A failed unary call must carry its status alone, with no response message before it.
      EXPECT_EQ(r.responses.size(), c.code == StatusCode::OK ? 1u : 0u);
    }
    // Repeated for both suffixes, since trailers must survive on either way into the router.
    EXPECT_EQ(server.call(path + suffix, {"\x0a\x04" "deny"}).trailers.count("x-detail"), 1u);
  }
}

TEST(Router, ServerStreamsKeepOrderEndWithTheirStatusAndStopWhenTheClientLeaves) {
  // Carries the news of a closed stream from the handler's callback to the test, which waits with
  // a time limit instead of sleeping.
  std::promise<bool> write_failed;
  auto write_failed_future = write_failed.get_future();
  RouterServer server([&](Router& r) {
    ASSERT_TRUE((r.routes().add_server_streaming<pb::KvScanRequest, pb::KvScanResponse>(
                     "KvService", "Scan",
                     [&](CallContext&, const pb::KvScanRequest& req,
                         ServerStream<pb::KvScanResponse> stream) {
                       if (req.namespace_() == "denied") {
                         // Finishing before any write gives the client a status and no responses.
                         stream.finish(RpcStatus::make(StatusCode::PERMISSION_DENIED, "no"));
                         return;
                       }
                       std::vector<pb::KvScanResponse> items(req.limit());
                       for (size_t i = 0; i < items.size(); ++i) items[i].set_key(std::to_string(i));
                       const std::string ns = req.namespace_();
                       write_in_order<pb::KvScanResponse>(
                           std::move(stream), std::move(items),
                           [&](const pb::KvScanResponse&) {},
                           [&, ns](ServerStream<pb::KvScanResponse>& s, bool open) {
                             if (!open) {
                               // Set for the "leave" scan only. A promise accepts one value, and a
                               // second set_value would throw, so other scans that close must not
                               // touch it.
                               if (ns == "leave") write_failed.set_value(true);
                               return;
                             }
                             // The callback gets an open stream once the items are written, so it
                             // can still choose the final status. Where it does nothing, the tests
                             // expect the call to end with OK.
                             if (ns == "fail-late") {
                               s.finish(RpcStatus::make(StatusCode::ABORTED, "late"));
                             }
                           });
                     },
                     Placement::kInline, 4))
                    .is_ok());
  });
  const std::string path = "/brivak.v1.KvService/Scan";
  auto scan = [](const std::string& ns, uint32_t limit) {
    pb::KvScanRequest req;
    req.set_namespace_(ns);
    req.set_limit(limit);
    return encoded(req);
  };
  // Keys are the item indexes, so comparing each with its position detects lost, repeated and
  // reordered messages alike.
  RawReply all = server.call(path, {scan("default", 300)});
  ASSERT_EQ(all.code, StatusCode::OK);
  ASSERT_EQ(all.responses.size(), 300u);
  for (size_t i = 0; i < all.responses.size(); ++i) {
    pb::KvScanResponse item;
    ASSERT_TRUE(item.ParseFromString(all.responses[i]));
    EXPECT_EQ(item.key(), std::to_string(i));
  }
  // Zero items still have to reach the end of the stream with OK, although no write ever happens.
  RawReply none = server.call(path, {scan("default", 0)});
  EXPECT_EQ(none.code, StatusCode::OK);
  EXPECT_TRUE(none.responses.empty());
  RawReply denied = server.call(path, {scan("denied", 5)});
  EXPECT_EQ(denied.code, StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(denied.responses.empty());
  RawReply late = server.call(path, {scan("fail-late", 3)});
  EXPECT_EQ(late.code, StatusCode::ABORTED);
  // All three items arrive before the failure: a late error status must not discard messages
  // already written.
  EXPECT_EQ(late.responses.size(), 3u);
  EXPECT_EQ(server.call(path, {}).message, "Missing request message.");

  // A producer far ahead of a client that leaves is told so instead of waiting forever.
  RawReply left = server.call(path, {scan("leave", 1000000)}, {}, 5);
  EXPECT_EQ(left.code, StatusCode::CANCELLED);
  ASSERT_EQ(write_failed_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A stream whose handler holds it but has nothing to send yet: the headers reach the
// client at once, and a paused producer holds no pool thread.
TEST(Router, ServerStreamHeadersArriveBeforeAnyMessageAndPausedWritesHoldNoThread) {
  // Guards held, which handlers fill from their threads while the test reads it.
  std::mutex mu;
  std::vector<ServerStream<pb::KvScanResponse>> held;
  RouterServer server([&](Router& r) {
    ASSERT_TRUE((r.routes().add_server_streaming<pb::KvScanRequest, pb::KvScanResponse>(
                     "KvService", "Scan",
                     [&](CallContext&, const pb::KvScanRequest& req,
                         ServerStream<pb::KvScanResponse> stream) {
                       pb::KvScanResponse item;
                       item.set_value(std::string(1024, 'v'));
                       for (uint32_t i = 0; i < req.limit(); ++i) {
                         // Stops at the first outcome other than kReady and returns with the
                         // stream kept in held. With a limit of 0 nothing is written, which makes
                         // the silent streams; 100,000 items of 1 KiB are far more than an idle
                         // client takes in.
                         if (stream.write(item) != WriteOutcome::kReady) break;
                       }
                       std::lock_guard lock(mu);
                       held.push_back(std::move(stream));
                     }))
                    .is_ok());
    ASSERT_TRUE((r.routes().add_unary<pb::KvGetRequest, pb::KvGetResponse>(
                     "KvService", "Get",
                     [](CallContext&, const pb::KvGetRequest&) -> RpcResult<pb::KvGetResponse> {
                       pb::KvGetResponse resp;
                       resp.set_found(true);
                       return resp;
                     }))
                    .is_ok());
  });
  // Eight silent streams and eight stalled ones (more than the pool's four threads).
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<::grpc::GenericClientAsyncReaderWriter>> streams;
  ::grpc::CompletionQueue cq;
  ::grpc::GenericStub stub(server.channel());
  // One absolute deadline shared by the waits below, so starting, writing and reading headers
  // together get ten seconds.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  // Waits for `n` events carrying `tag`, counting them; false on timeout.
  auto await_tags = [&](void* wanted, int n) {
    int got = 0;
    while (got < n) {
      void* tag;
      bool ok;
      if (cq.AsyncNext(&tag, &ok, deadline) != ::grpc::CompletionQueue::GOT_EVENT) return got;
      if (tag == wanted) ++got;
    }
    return got;
  };
  for (int i = 0; i < 16; ++i) {
    // Held by pointer so that each context keeps its address while the vector grows; the stream
    // prepared from it refers to it for the whole call.
    contexts.push_back(std::make_unique<::grpc::ClientContext>());
    streams.push_back(stub.PrepareCall(contexts.back().get(), "/brivak.v1.KvService/Scan", &cq));
    streams.back()->StartCall(reinterpret_cast<void*>(1));
  }
  ASSERT_EQ(await_tags(reinterpret_cast<void*>(1), 16), 16);
  for (int i = 0; i < 16; ++i) {
    pb::KvScanRequest req;
    req.set_limit(i < 8 ? 0 : 100000);
    const std::string bytes = encoded(req);
    ::grpc::Slice slice(bytes.data(), bytes.size());
    ::grpc::ByteBuffer buf(&slice, 1);
    // WriteLast sends the request and half-closes in one step, so no separate WritesDone event has
    // to be awaited.
    streams[i]->WriteLast(buf, ::grpc::WriteOptions(), reinterpret_cast<void*>(2));
  }
  ASSERT_EQ(await_tags(reinterpret_cast<void*>(2), 16), 16);
  // Asks for the headers without reading a message. The eight silent streams have none to send, so
  // this completes only if the server sends headers on their own.
  for (auto& s : streams) s->ReadInitialMetadata(reinterpret_cast<void*>(4));
  const int metadata_read = await_tags(reinterpret_cast<void*>(4), 16);
  EXPECT_EQ(metadata_read, 16);
  // Unary calls still run on the pool while every stream waits.
  for (int i = 0; i < 8; ++i) {
    // If paused producers held the four pool threads, this call would run into its own deadline
    // and not answer OK.
    RawReply r = server.call("/brivak.v1.KvService/Get", {""});
    EXPECT_EQ(r.code, StatusCode::OK);
  }
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(mu);
    if (held.size() == 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& c : contexts) c->TryCancel();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(held.size(), 16u);
    for (auto& s : held) {
      // Cancellation reaches the server asynchronously, so each stream gets up to 100 checks of 10
      // ms, about one second, to report that it is closed.
      for (int i = 0; i < 100 && !s.is_closed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(s.is_closed());
    }
    // Releases the handles while the server still runs. By declaration order held would otherwise
    // outlive the server.
    held.clear();
  }
  for (auto& s : streams) {
    ::grpc::Status st;
    s->Finish(&st, reinterpret_cast<void*>(5));
  }
  // Must follow the last operation started on the queue. Next then returns the remaining events
  // and gives false once the queue is empty.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

// Counts messages; every third one hands work to the pool, which must run before the next
// message is taken. A name "stop" ends reading at once.
class CountingSink final : public RequestSink<pb::InsertStreamRequest, pb::InsertStreamResponse> {
 public:
  SinkStep on_message(pb::InsertStreamRequest& m) override {
    // Work from an earlier message is still running, so the router took this one too soon. It is
    // counted here and reported by finish().
    if (busy_) ++overlaps_;
    resp_.set_inserted_count(resp_.inserted_count() + 1);
    // Counted before it stops the reading, so a "stop" message is part of the total. The step
    // carries no work, only the end flag.
    if (m.index_name() == "stop") return SinkStep{nullptr, true};
    if (resp_.inserted_count() % 3 != 0) return {};
    busy_ = true;
    // The work captures this, so the sink must live until it has run. The sleep widens the window
    // in which a premature read would be noticed.
    return SinkStep{[this] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      busy_ = false;
                    },
                    false};
  }
  // Records the failure in the response instead of failing the call, so the client receives OK
  // together with the count so far and the error text.
  void on_error(const RpcStatus& error) override {
    resp_.add_errors("Stream error: " + error.message);
  }
  RpcResult<pb::InsertStreamResponse> finish() override {
    if (overlaps_ != 0) resp_.add_errors("work overlapped a read");
    return resp_;
  }

 private:
  pb::InsertStreamResponse resp_;
  // Atomic because the pool clears it while on_message may read it from another thread.
  std::atomic<bool> busy_{false};
  int overlaps_ = 0;
};

TEST(Router, ClientStreamsDeliverMessagesThenEndOrTheFirstFailure) {
  RouterServer server([](Router& r) {
    ASSERT_TRUE((r.routes().add_client_streaming<pb::InsertStreamRequest, pb::InsertStreamResponse>(
                     "VectorIndexService", "InsertStream",
                     [](CallContext& ctx)
                         -> RpcResult<std::unique_ptr<
                             RequestSink<pb::InsertStreamRequest, pb::InsertStreamResponse>>> {
                       // No authentication hook is set in this test, so a principal here would be
                       // unexpected and would turn every outcome below into a failure.
                       if (ctx.principal().has_value()) {
                         return make_err(RpcStatus::make(StatusCode::PERMISSION_DENIED, "no"));
                       }
                       // Each call gets a sink of its own, so counts and errors start from zero
                       // for every stream.
                       return std::unique_ptr<
                           RequestSink<pb::InsertStreamRequest, pb::InsertStreamResponse>>(
                           std::make_unique<CountingSink>());
                     }))
                    .is_ok());
  });
  const std::string path = "/brivak.v1.VectorIndexService/InsertStream";
  pb::InsertStreamRequest one;
  one.set_index_name("i");
  one.add_vector(1.0f);
  pb::InsertStreamRequest big = one;
  for (int i = 0; i < 100000; ++i) big.add_vector(2.0f);  // decoded off grpc's threads
  pb::InsertStreamRequest stop;
  stop.set_index_name("stop");
  auto outcome = [&](const std::vector<std::string>& messages) {
    RawReply r = server.call(path, messages);
    EXPECT_EQ(r.code, StatusCode::OK) << r.message;
    pb::InsertStreamResponse resp;
    EXPECT_TRUE(resp.ParseFromString(r.responses.at(0)));
    return resp;
  };
  // A client stream may be empty: finish() still answers, whereas a unary call without a message
  // fails.
  EXPECT_EQ(outcome({}).inserted_count(), 0u);
  // Work is handed out at messages 3, 6 and 9. No errors in the response means that none of it
  // overlapped the next message.
  auto ten = outcome(std::vector<std::string>(10, encoded(one)));
  EXPECT_EQ(ten.inserted_count(), 10u);
  EXPECT_EQ(ten.errors_size(), 0);
  // Large and small messages alternate, so slower decoding must not lose one or let the stream end
  // early.
  EXPECT_EQ(outcome({encoded(big), encoded(one), encoded(big)}).inserted_count(), 3u);
  // The first message and "stop" are counted; the one after it is not delivered.
  EXPECT_EQ(outcome({encoded(one), encoded(stop), encoded(one)}).inserted_count(), 2u);
  // The literal ends at its NUL when it becomes a string, so two bytes are sent: the tag of field
  // 3 and a length of 5 with no data behind it. The valid message after it is not counted.
  auto broken = outcome({encoded(one), "\x1a\x05\x00", encoded(one)});
  EXPECT_EQ(broken.inserted_count(), 1u);
  ASSERT_EQ(broken.errors_size(), 1);
  EXPECT_EQ(broken.errors(0),
            "Stream error: failed to decode Protobuf message: InsertStreamRequest.vector: buffer underflow");
}

TEST(Router, RegistrationChecksTheMethodsOfTheSchema) {
  boost::asio::thread_pool pool(1);
  Router router([&](std::function<void()> f) { boost::asio::post(pool, std::move(f)); });
  auto& routes = router.routes();
  auto unary = [](CallContext&, const pb::KvGetRequest&) -> RpcResult<pb::KvGetResponse> {
    return pb::KvGetResponse();
  };
  struct Case {
    const char* name;
    Status<RouteError> outcome;
    std::optional<RouteError> expected;
  };
  // The registrations run in this order on one table, and the second case depends on the first
  // having succeeded.
  std::vector<Case> cases;
  cases.push_back({"first registration",
                   routes.add_unary<pb::KvGetRequest, pb::KvGetResponse>("KvService", "Get", unary),
                   std::nullopt});
  cases.push_back({"second registration",
                   routes.add_unary<pb::KvGetRequest, pb::KvGetResponse>("KvService", "Get", unary),
                   RouteError::kAlreadyRegistered});
  cases.push_back({"unknown method",
                   routes.add_unary<pb::KvGetRequest, pb::KvGetResponse>("KvService", "Got", unary),
                   RouteError::kUnknownMethod});
  cases.push_back({"wrong request type",
                   routes.add_unary<pb::KvGetRequest, pb::KvGetResponse>("KvService", "Delete", unary),
                   RouteError::kWrongRequestType});
  // Scan also takes another request type than this handler, so expecting kWrongKind fixes which
  // check comes first: the kind, then the types.
  cases.push_back({"unary handler for a stream",
                   routes.add_unary<pb::KvGetRequest, pb::KvGetResponse>("KvService", "Scan", unary),
                   RouteError::kWrongKind});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An expected value of nullopt stands for a registration that must succeed.
    if (c.expected) {
      ASSERT_TRUE(c.outcome.is_err());
      EXPECT_EQ(c.outcome.error(), *c.expected);
    } else {
      EXPECT_TRUE(c.outcome.is_ok());
    }
  }
  // Every method of the twelve services is in the table, with its service's limits.
  for (const char* p : {"/brivak.v1.VectorIndexService/InsertStream", "/brivak.v1.GraphService/AddNode",
                        "/brivak.v1.SubscriptionService/WatchKey", "/brivak.v1.McpService/GetToolSchema"}) {
    // None of these methods has a handler here; the table lists them from the schema, and
    // registration only attaches to an existing entry.
    const Route* r = routes.find(p);
    EXPECT_NE(r, nullptr) << p;
  }
  EXPECT_EQ(routes.services().size(), 12u);
  EXPECT_EQ(routes.find("/brivak.v1.VectorIndexService/Search")->service->limits.max_decode, 67108864u);
  EXPECT_EQ(routes.find("/brivak.v1.KvService/Put")->service->limits.max_decode, 4194304u);
  // No encode limit is represented as an absent value, not as zero or a very large number.
  EXPECT_FALSE(routes.find("/brivak.v1.KvService/Put")->service->limits.max_encode.has_value());
  EXPECT_EQ(routes.find("/brivak.v1.SubscriptionService/WatchKey")->kind, RouteKind::kServerStreaming);
  pool.join();
}

}  // namespace
}  // namespace brivak::grpc
