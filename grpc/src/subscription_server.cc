/*
 * Streams change-log events to gRPC clients without tying up a thread per stream. Each stream has
 * one forwarding loop that moves between a poll on the I/O executor, conversion and writing from
 * the blocking pool, and a parked list visited by a shared timer. Only one of these drives a loop
 * at a time, so its cursor needs no lock. The registry is shared by pointer between the server and
 * the Subscribe loops: a listing reads it, a cancel flags and removes an entry, and a loop that
 * ends removes its own.
 */
#include "grpc/src/subscription_server.h"

#include <fmt/format.h>

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSubscribeWait{100};
constexpr milliseconds kWatchWait{200};

uint64_t now_unix_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

// The parked forwarding loops of one wait period. Instead of a timer per idle stream, one
// timer per period visits them: a loop whose stream ended or whose subscription was
// cancelled ends, one whose log has moved past its cursor polls again, the rest stay
// parked. An idle stream so costs one check per period and the log is read only when it
// has changed; new events still reach a stream within one period.
class SubscriptionServer::IdleTicker : public std::enable_shared_from_this<IdleTicker> {
 public:
  class Parked {
   public:
    virtual ~Parked() = default;
    // Called once per period while parked, with the log's newest sequence; false when the
    // loop leaves the list (it has ended or started its next cycle).
    virtual bool still_idle(uint64_t log_sequence) = 0;
  };

  IdleTicker(std::shared_ptr<storage::CdcLog> log, boost::asio::any_io_executor io,
             milliseconds period)
      : log_(std::move(log)), period_(period), timer_(std::move(io)) {}

  // Takes shared ownership of the loop until a tick releases it. The loop holds the ticker only
  // weakly, so the two don't keep each other alive.
  void park(std::shared_ptr<Parked> loop) {
    MutexLock lock(mu_);
    parked_.push_back(std::move(loop));
    arm();
  }

 private:
  // Keeps at most one wait pending: the first loop to park starts the timer and later ones join
  // that tick, so they may wait less than a full period. With an empty list the timer stays off.
  void arm() BRIVAK_REQUIRES(mu_) {
    if (armed_ || parked_.empty()) return;
    armed_ = true;
    timer_.expires_after(period_);
    // The capture is weak because the ticker owns the timer, which owns the handler. The error
    // code can be ignored: destroying the timer also completes the wait, but by then the pointer
    // no longer locks.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->tick();
    });
  }

  // Visits the loops without holding mu_, so that still_idle() can take the registry mutex or
  // finish a stream while other loops go on parking.
  void tick() {
    std::vector<std::shared_ptr<Parked>> visiting;
    {
      MutexLock lock(mu_);
      // Cleared before the visit so that a loop parking meanwhile can arm the next wait; the arm()
      // at the end then does nothing.
      armed_ = false;
      visiting.swap(parked_);
    }
    const uint64_t sequence = log_->current_sequence();
    std::vector<std::shared_ptr<Parked>> staying;
    for (auto& loop : visiting) {
      if (loop->still_idle(sequence)) staying.push_back(std::move(loop));
    }
    MutexLock lock(mu_);
    parked_.insert(parked_.end(), std::make_move_iterator(staying.begin()),
                   std::make_move_iterator(staying.end()));
    arm();
  }

  // Immutable after construction.
  const std::shared_ptr<storage::CdcLog> log_;
  const milliseconds period_;

  Mutex mu_;
  boost::asio::steady_timer timer_ BRIVAK_GUARDED_BY(mu_);
  bool armed_ BRIVAK_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Parked>> parked_ BRIVAK_GUARDED_BY(mu_);
};

namespace {

using IdleTicker = SubscriptionServer::IdleTicker;

// One forwarding loop: poll the log without waiting; on events, convert them on the
// blocking pool and hand them to the stream in order, pausing without a thread while its
// send queue is full (the stream resumes the loop on the pool); otherwise park with the
// ticker of its wait period until the log moves or the stream ends.
// `Derived` supplies `convert(events)` (the messages to send), `before_send(message)`,
// `stopped()` (end before the next cycle) and `on_end()`.
template <typename Derived, typename Msg>
class ForwardLoop : public IdleTicker::Parked, public std::enable_shared_from_this<Derived> {
 public:
  ForwardLoop(storage::CdcSubscriber subscriber, size_t batch,
              std::weak_ptr<IdleTicker> ticker, ServerStream<Msg> stream,
              boost::asio::any_io_executor io, boost::asio::any_io_executor blocking)
      : subscriber_(std::move(subscriber)),
        batch_(batch),
        ticker_(std::move(ticker)),
        stream_(std::move(stream)),
        io_(std::move(io)),
        blocking_(std::move(blocking)) {}

  // Posts instead of calling cycle(), so a loop with a steady supply of events yields to other
  // work between batches. The captured pointer keeps the loop alive while it is queued.
  void start() {
    boost::asio::post(io_, [self = this->shared_from_this()] { self->cycle(); });
  }

  bool still_idle(uint64_t log_sequence) override {
    // Checked here as well as in cycle(), because a stream without new events would not get back
    // to cycle() and its end would go unnoticed.
    if (derived().stopped() || stream_.is_closed()) {
      end();
      return false;
    }
    // With the cursor at 20, a log at 20 keeps the loop parked and a log at 21 starts it. A
    // started loop must leave the list, or two cycles could use subscriber_ at once.
    if (log_sequence <= subscriber_.cursor()) return true;
    start();
    return false;
  }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }

  void cycle() {
    if (derived().stopped() || stream_.is_closed()) return end();
    // A wait of zero returns at once; a longer one would hold an executor thread that the other
    // streams' polls and the tickers share.
    auto batch = subscriber_.next_batch(batch_, milliseconds(0));
    if (batch.is_err()) {
      if (batch.error().kind == storage::CdcReadErrorKind::kEvicted) {
        // Fell behind the retained window: resume at the oldest retained event.
        subscriber_.skip_evicted();
        return start();
      }
      // Any other read error is handled like an empty poll: the loop tries again once the log is
      // ahead of its cursor.
      return park();
    }
    if (batch->empty()) return park();
    // Nothing after this post may touch the loop, as forward() may already be running on a pool
    // thread.
    boost::asio::post(blocking_, [self = this->shared_from_this(),
                                  events = std::move(*batch)] { self->forward(events); });
  }

  // Both callbacks hold the loop, so it survives while a full stream keeps them. The next poll is
  // posted only from the final callback, which keeps batches in order.
  void forward(const std::vector<storage::CdcEvent>& events) {
    auto self = this->shared_from_this();
    write_in_order<Msg>(
        stream_, derived().convert(events),
        [self](const Msg& m) { self->derived().before_send(m); },
        [self](ServerStream<Msg>&, bool open) {
          if (!open) return self->end();
          self->start();
        });
  }

  void park() {
    if (auto ticker = ticker_.lock()) return ticker->park(this->shared_from_this());
    end();  // the server is shutting down
  }

  // Drops the registry entry before finishing the stream, so a client that sees its stream end no
  // longer finds the subscription listed. No step of the loop follows, so this runs once.
  void end() {
    derived().on_end();
    stream_.finish(RpcStatus{});
  }

  storage::CdcSubscriber subscriber_;
  const size_t batch_;
  const std::weak_ptr<IdleTicker> ticker_;
  ServerStream<Msg> stream_;
  const boost::asio::any_io_executor io_;
  const boost::asio::any_io_executor blocking_;
};

// The fields of a change shared by both event messages.
template <typename Msg>
void fill_rows(Msg& m, const storage::CdcOperation& op) {
  // An insert has only a new row, a delete only an old one, and an update may have both. A missing
  // old row leaves the field unset, which a client reads as an empty string; a schema change sets
  // neither.
  if (const auto* ins = std::get_if<storage::CdcInsert>(&op)) {
    m.set_after(ins->after);
  } else if (const auto* upd = std::get_if<storage::CdcUpdate>(&op)) {
    m.set_after(upd->after);
    if (upd->before) m.set_before(*upd->before);
  } else if (const auto* del = std::get_if<storage::CdcDelete>(&op)) {
    if (del->before) m.set_before(*del->before);
  }
}

}  // namespace

// The loop behind one registry entry. It shares the cancel flag and the progress counter with that
// entry, and holds the registry instead of the server, so it can still clean up after the server
// is gone.
class SubscriptionServer::SubscribeTask
    : public ForwardLoop<SubscribeTask, v1::SubscribeEvent> {
 public:
  SubscribeTask(storage::CdcSubscriber subscriber, size_t batch,
                std::weak_ptr<IdleTicker> ticker, ServerStream<v1::SubscribeEvent> s,
                boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                std::string id, std::vector<int32_t> filter,
                std::shared_ptr<std::atomic<uint64_t>> current,
                std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<Registry> registry)
      : ForwardLoop(std::move(subscriber), batch, std::move(ticker), std::move(s), std::move(io),
                    std::move(blocking)),
        id_(std::move(id)),
        filter_(std::move(filter)),
        current_(std::move(current)),
        cancelled_(std::move(cancelled)),
        registry_(std::move(registry)) {}

  bool stopped() const { return cancelled_->load(std::memory_order_acquire); }
  std::vector<v1::SubscribeEvent> convert(const std::vector<storage::CdcEvent>& events) const {
    return to_subscribe_events(events, filter_);
  }
  // Progress moves only with events handed to the stream. One removed by the filter does not get
  // here, so the listed last sequence can trail the loop's cursor.
  void before_send(const v1::SubscribeEvent& e) {
    current_->store(e.sequence(), std::memory_order_release);
  }
  void on_end() {
    MutexLock lock(registry_->mu);
    // After a cancel the entry is already gone and this finds nothing. Since ids are not reused,
    // it can't remove another subscription.
    registry_->subs.erase(id_);
  }

 private:
  const std::string id_;
  const std::vector<int32_t> filter_;
  const std::shared_ptr<std::atomic<uint64_t>> current_;
  const std::shared_ptr<std::atomic<bool>> cancelled_;
  const std::shared_ptr<Registry> registry_;
};

// The loop of one watch. Without a registry entry it has no cancel flag and nothing to clean up:
// it ends when the client has left, a write fails or the ticker is gone.
class SubscriptionServer::WatchTask : public ForwardLoop<WatchTask, v1::WatchKeyEvent> {
 public:
  WatchTask(storage::CdcSubscriber subscriber, std::weak_ptr<IdleTicker> ticker,
            ServerStream<v1::WatchKeyEvent> s,
            boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
            std::string key)
      : ForwardLoop(std::move(subscriber), kWatchBatch, std::move(ticker), std::move(s),
                    std::move(io), std::move(blocking)),
        key_(std::move(key)) {}

  bool stopped() const { return false; }
  std::vector<v1::WatchKeyEvent> convert(const std::vector<storage::CdcEvent>& events) const {
    return to_watch_events(events, key_);
  }
  void before_send(const v1::WatchKeyEvent&) {}
  void on_end() {}

 private:
  const std::string key_;
};

// The tickers are built from the members cdc_ and io_, because the parameters have been moved from
// by then. This relies on those members being declared before the tickers.
SubscriptionServer::SubscriptionServer(std::shared_ptr<storage::CdcLog> cdc,
                                       boost::asio::any_io_executor io,
                                       boost::asio::any_io_executor blocking)
    : cdc_(std::move(cdc)),
      io_(std::move(io)),
      blocking_(std::move(blocking)),
      registry_(std::make_shared<Registry>()),
      subscribe_ticker_(std::make_shared<IdleTicker>(cdc_, io_, kSubscribeWait)),
      watch_ticker_(std::make_shared<IdleTicker>(cdc_, io_, kWatchWait)) {}

SubscriptionServer::~SubscriptionServer() = default;

std::vector<int32_t> SubscriptionServer::operation_filter(const v1::SubscribeRequest& req) {
  std::vector<int32_t> codes;
  for (int32_t code : req.operations()) {
    // Codes {2, 9} give the filter {2}, but {9} alone gives an empty one, which lets everything
    // through. Repeated codes are kept; they don't change a membership test.
    if (code >= 1 && code <= 4) codes.push_back(code);
  }
  return codes;
}

std::vector<v1::SubscribeEvent> SubscriptionServer::to_subscribe_events(
    const std::vector<storage::CdcEvent>& events, const std::vector<int32_t>& filter) {
  std::vector<v1::SubscribeEvent> out;
  for (const storage::CdcEvent& e : events) {
    const int32_t code = storage::operation_code(e.operation);
    if (!filter.empty() && std::find(filter.begin(), filter.end(), code) == filter.end()) {
      continue;
    }
    v1::SubscribeEvent m;
    m.set_sequence(e.sequence);
    m.set_timestamp_us(e.timestamp_us);
    m.set_txn_id(e.txn_id);
    m.set_table(e.table);
    m.set_key(e.key);
    m.set_operation(code);
    fill_rows(m, e.operation);
    if (const auto* ddl = std::get_if<storage::CdcSchemaChange>(&e.operation)) {
      m.set_ddl(ddl->ddl);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<v1::WatchKeyEvent> SubscriptionServer::to_watch_events(
    const std::vector<storage::CdcEvent>& events, const std::string& key) {
  std::vector<v1::WatchKeyEvent> out;
  for (const storage::CdcEvent& e : events) {
    if (!key.empty() && e.key != key) continue;
    // Schema changes are dropped even when their key matches or when key is empty.
    if (std::holds_alternative<storage::CdcSchemaChange>(e.operation)) continue;
    v1::WatchKeyEvent m;
    m.set_sequence(e.sequence);
    m.set_timestamp_us(e.timestamp_us);
    m.set_operation(storage::operation_code(e.operation));
    fill_rows(m, e.operation);
    out.push_back(std::move(m));
  }
  return out;
}

void SubscriptionServer::subscribe(const v1::SubscribeRequest& req,
                                   ServerStream<v1::SubscribeEvent> stream) {
  // Zero means from now on. The position is taken during the call, so events appended after
  // subscribe() returns are delivered even if the first poll runs later.
  const uint64_t start = req.start_sequence() != 0 ? req.start_sequence() : cdc_->current_sequence();
  std::optional<std::vector<std::string>> tables;
  if (!req.tables().empty()) tables.emplace(req.tables().begin(), req.tables().end());
  storage::CdcSubscriber subscriber(cdc_, std::move(tables), start);
  std::vector<int32_t> filter = operation_filter(req);
  const size_t batch = req.batch_size() != 0 ? req.batch_size() : kDefaultBatch;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::string id = fmt::format("sub-{}", next_id_.fetch_add(1, std::memory_order_relaxed));
  // Seeded from the request, not from start: a subscription from now on lists last sequence 0
  // until its first event is handed over.
  auto current = std::make_shared<std::atomic<uint64_t>>(req.start_sequence());
  {
    // The entry must exist before the task starts: a task that ended first would erase nothing,
    // and the entry added afterwards would stay. The emplace copies id and both pointers, which
    // are moved into the task below.
    MutexLock lock(registry_->mu);
    registry_->subs.emplace(
        id, SubMeta{req.namespace_(), std::vector<std::string>(req.tables().begin(),
                                                               req.tables().end()),
                    current, cancelled, req.start_sequence(), now_unix_micros()});
  }
  auto task = std::make_shared<SubscribeTask>(std::move(subscriber), batch, subscribe_ticker_,
                                              std::move(stream), io_,
                                              blocking_, std::move(id), std::move(filter),
                                              std::move(current), std::move(cancelled), registry_);
  task->start();
}

void SubscriptionServer::watch_key(const v1::WatchKeyRequest& req,
                                   ServerStream<v1::WatchKeyEvent> stream) {
  std::optional<std::vector<std::string>> tables;
  if (!req.table().empty()) tables.emplace(std::vector<std::string>{req.table()});
  storage::CdcSubscriber subscriber(cdc_, std::move(tables), cdc_->current_sequence());
  auto task = std::make_shared<WatchTask>(std::move(subscriber), watch_ticker_, std::move(stream),
                                          io_,
                                          blocking_, req.key());
  task->start();
}

// Walks the registry under its mutex, so no entry comes or goes meanwhile, though last sequences
// may advance. The map is unordered, so callers can't rely on the order of the answer.
RpcResult<v1::ListSubscriptionsResponse> SubscriptionServer::list_subscriptions(
    const v1::ListSubscriptionsRequest& req) const {
  v1::ListSubscriptionsResponse resp;
  // Each entry is counted before it joins the answer: it stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kSubscriptionsField = 1;
  MutexLock lock(registry_->mu);
  for (const auto& [id, meta] : registry_->subs) {
    if (!req.namespace_().empty() && meta.ns != req.namespace_()) continue;
    v1::SubscriptionInfo info;
    info.set_subscription_id(id);
    info.set_namespace_(meta.ns);
    for (const std::string& t : meta.tables) info.add_tables(t);
    info.set_start_sequence(meta.start_sequence);
    info.set_last_sequence(meta.current_sequence->load(std::memory_order_acquire));
    info.set_created_at_us(meta.created_at_us);
    // Passing the limit fails the whole call; the entries gathered so far are discarded, not sent
    // as a shortened list.
    if (!budget.add_field(kSubscriptionsField, info.ByteSizeLong())) return make_err(budget.too_large());
    *resp.add_subscriptions() = std::move(info);
  }
  return resp;
}

// Doesn't wait for the stream to end: a parked loop notices the flag at the next tick, a busy one
// at its next cycle. An unknown or already cancelled id is reported in the response's error field,
// not as an RPC error.
RpcResult<v1::CancelSubscriptionResponse> SubscriptionServer::cancel_subscription(
    const v1::CancelSubscriptionRequest& req) {
  v1::CancelSubscriptionResponse resp;
  MutexLock lock(registry_->mu);
  auto it = registry_->subs.find(req.subscription_id());
  if (it == registry_->subs.end()) {
    resp.set_error(fmt::format("Subscription '{}' not found", echoed_name(req.subscription_id())));
    return resp;
  }
  // Set before the erase, which destroys the entry and invalidates the iterator. The flag itself
  // lives on through the task's pointer.
  it->second.cancelled->store(true, std::memory_order_release);
  registry_->subs.erase(it);
  resp.set_success(true);
  return resp;
}

// Each handler captures its own copy of the pointer, so the server lives at least as long as a
// registered handler.
Status<RouteError> register_subscription_service(RouteTable& routes,
                                                 std::shared_ptr<SubscriptionServer> server) {
  // The streaming handlers only start their forwarding task and return; the unary ones
  // hold the registry mutex briefly: all fine on grpc's threads.
  constexpr auto kInline = Placement::kInline;
  constexpr std::string_view kService = "SubscriptionService";
  BRIVAK_TRY((routes.add_server_streaming<v1::SubscribeRequest, v1::SubscribeEvent>(
      kService, "Subscribe",
      [server](CallContext&, const v1::SubscribeRequest& req,
               ServerStream<v1::SubscribeEvent> stream) {
        server->subscribe(req, std::move(stream));
      },
      kInline, SubscriptionServer::kSubscribeQueue)));
  BRIVAK_TRY((routes.add_server_streaming<v1::WatchKeyRequest, v1::WatchKeyEvent>(
      kService, "WatchKey",
      [server](CallContext&, const v1::WatchKeyRequest& req,
               ServerStream<v1::WatchKeyEvent> stream) {
        server->watch_key(req, std::move(stream));
      },
      kInline, SubscriptionServer::kWatchQueue)));
  BRIVAK_TRY((routes.add_unary<v1::ListSubscriptionsRequest, v1::ListSubscriptionsResponse>(
      kService, "ListSubscriptions",
      [server](CallContext&, const v1::ListSubscriptionsRequest& req) {
        return server->list_subscriptions(req);
      },
      kInline)));
  BRIVAK_TRY((routes.add_unary<v1::CancelSubscriptionRequest, v1::CancelSubscriptionResponse>(
      kService, "CancelSubscription",
      [server](CallContext&, const v1::CancelSubscriptionRequest& req) {
        return server->cancel_subscription(req);
      },
      kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
