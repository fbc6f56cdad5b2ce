#pragma once
// SubscriptionServer: the SubscriptionService over the in-memory change log.
//
// Subscribe registers a subscription "sub-N" (N from 1, never reused) and opens a stream
// of change events after its start point, filtered by table and operation code (1 Insert,
// 2 Update, 3 Delete, 4 SchemaChange; codes outside 1..4 are dropped, and no code left
// means no filter). WatchKey opens an unregistered stream of the row changes of one key.
// ListSubscriptions and CancelSubscription read and shrink the registry.
//
// Each stream has one forwarding task. It polls the log without blocking on the runtime's
// I/O executor and, between empty polls, parks with a shared ticker (every 100 ms for
// Subscribe, 200 ms for WatchKey) that polls it again once the log has moved, so idle
// streams hold no thread and cost one check per period. A batch with events is converted on the
// blocking pool and written in sequence order; while the stream's send queue (256
// Subscribe, 64 WatchKey messages) is full the task pauses without a thread and the
// stream resumes it. After the last event of a batch the next poll follows at once. A
// cursor behind the oldest retained event moves to it and reads on. A task ends when its
// subscription is cancelled, when its client has gone (seen at the next cycle, or at once
// by a paused write) or when a write fails; a Subscribe task then removes its registry
// entry and the stream ends with OK. The stream's headers are sent when it opens.
//
// Thread safety: all methods may run concurrently; the registry has one mutex, held only
// for short map operations.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "grpc/src/router/call_context.h"
#include "grpc/src/router/route_table.h"
#include "grpc/src/router/rpc_status.h"
#include "proto/subscription.pb.h"
#include "storage/src/cdc_log.h"

namespace brivak::grpc {

class SubscriptionServer {
 public:
  static constexpr uint32_t kDefaultBatch = 64;
  static constexpr uint32_t kWatchBatch = 32;
  static constexpr size_t kSubscribeQueue = 256;
  static constexpr size_t kWatchQueue = 64;

  // `io` runs the forwarding tasks' polls and timers; `blocking` converts their batches.
  SubscriptionServer(std::shared_ptr<storage::CdcLog> cdc, boost::asio::any_io_executor io,
                     boost::asio::any_io_executor blocking);
  ~SubscriptionServer();
  SubscriptionServer(const SubscriptionServer&) = delete;
  SubscriptionServer& operator=(const SubscriptionServer&) = delete;

  // Registers the subscription and starts its forwarding task; returns at once.
  void subscribe(const v1::SubscribeRequest& req, ServerStream<v1::SubscribeEvent> stream);
  // Starts an unregistered forwarding task; returns at once.
  void watch_key(const v1::WatchKeyRequest& req, ServerStream<v1::WatchKeyEvent> stream);

  RpcResult<v1::ListSubscriptionsResponse> list_subscriptions(
      const v1::ListSubscriptionsRequest& req) const;
  RpcResult<v1::CancelSubscriptionResponse> cancel_subscription(
      const v1::CancelSubscriptionRequest& req);

  // The operation filter of a request: codes 1..4 in request order; empty means no filter.
  static std::vector<int32_t> operation_filter(const v1::SubscribeRequest& req);
  // The events of a Subscribe stream for `events` under `filter`, in order.
  static std::vector<v1::SubscribeEvent> to_subscribe_events(
      const std::vector<storage::CdcEvent>& events, const std::vector<int32_t>& filter);
  // The events of a WatchKey stream for `events` (empty `key`: every key), in order.
  static std::vector<v1::WatchKeyEvent> to_watch_events(
      const std::vector<storage::CdcEvent>& events, const std::string& key);

 private:
  struct SubMeta {
    std::string ns;
    std::vector<std::string> tables;
    std::shared_ptr<std::atomic<uint64_t>> current_sequence;
    std::shared_ptr<std::atomic<bool>> cancelled;
    uint64_t start_sequence = 0;
    uint64_t created_at_us = 0;
  };
  struct Registry {
    mutable Mutex mu;
    std::unordered_map<std::string, SubMeta> subs BRIVAK_GUARDED_BY(mu);
  };
  class SubscribeTask;
  class WatchTask;

 public:
  class IdleTicker;  // defined in the .cc file

 private:
  // Immutable after construction.
  const std::shared_ptr<storage::CdcLog> cdc_;
  const boost::asio::any_io_executor io_;
  const boost::asio::any_io_executor blocking_;
  // Shared with the forwarding tasks, which may outlive a call.
  const std::shared_ptr<Registry> registry_;
  // Idle forwarding tasks wait here, one timer per wait period (100 ms, 200 ms).
  const std::shared_ptr<IdleTicker> subscribe_ticker_;
  const std::shared_ptr<IdleTicker> watch_ticker_;

  std::atomic<uint64_t> next_id_{1};
};

// Registers the four SubscriptionService methods.
Status<RouteError> register_subscription_service(RouteTable& routes,
                                                 std::shared_ptr<SubscriptionServer> server);

}  // namespace brivak::grpc
