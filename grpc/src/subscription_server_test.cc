/*
 * Runs the subscription server against a real change log, a real I/O thread and a real pool, with
 * only the client side replaced by a fake writer. Tests append to the log, then wait on the writer
 * or poll the registry listing, because delivery and cleanup happen on other threads. The writer's
 * capacity decides whether a producer pauses, and read_all() or close() lets it go on. The filter
 * test needs none of this and calls the static converters directly.
 */
#include "grpc/src/subscription_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brivak::grpc {
namespace {

using std::chrono::milliseconds;
using storage::CdcDelete;
using storage::CdcInsert;
using storage::CdcSchemaChange;
using storage::CdcUpdate;

// Records what a forwarding task sends, as a stream whose client reads nothing until
// `read_all()`: after `capacity` unread messages write() answers kFull and the producer's
// continuation waits for the next read_all(). `close()` plays a departed client.
class FakeWriter : public MessageWriter {
 public:
  explicit FakeWriter(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  WriteOutcome write(const google::protobuf::Message& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return WriteOutcome::kClosed;
    // Tested before the count grows, so it catches only a producer that ignored kFull. With
    // capacity 4, the fourth write answers kFull, and a fifth before read_all() sets the flag.
    if (unread_ >= capacity_) overfilled_ = true;
    messages_.push_back(m.SerializeAsString());
    ++unread_;
    cv_.notify_all();
    return unread_ >= capacity_ ? WriteOutcome::kFull : WriteOutcome::kReady;
  }
  void on_ready(std::function<void()> resume) override {
    std::unique_lock<std::mutex> lock(mu_);
    // The client may have read or left between the kFull answer and this call. Storing the
    // continuation then could leave it waiting for a wake-up that has already happened, so it runs
    // at once instead.
    if (!closed_ && unread_ >= capacity_) {
      resume_ = std::move(resume);
      return;
    }
    // Released first, because the continuation may call write(), which locks the same
    // non-recursive mutex.
    lock.unlock();
    resume();
  }
  void finish(RpcStatus status) override {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first finish counts; a later one can't replace the recorded status.
      if (finished_) return;
      finished_ = true;
      closed_ = true;
      status_ = std::move(status);
      resume = std::move(resume_);
      cv_.notify_all();
    }
    if (resume) resume();
  }
  bool is_closed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // The client takes every message sent so far; a paused producer resumes.
  void read_all() {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the unread count is reset. The messages stay, so count() and wait_messages() cover
      // everything since the start.
      unread_ = 0;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }
  void close() {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // finished_ stays false, so a test can tell a client that left from a server that ended the
      // stream. A paused producer is resumed and learns of the departure from its next write.
      closed_ = true;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }
  bool paused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(resume_);
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }
  // True when a message was written while the queue was already past its capacity.
  bool overfilled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overfilled_;
  }
  // Waits (at most 5 s) until `n` messages arrived; returns them parsed as T.
  template <typename T>
  std::vector<T> wait_messages(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A timeout isn't reported: the messages that did arrive are returned, possibly fewer or more
    // than n, so callers check the size.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= n; });
    std::vector<T> out;
    for (const auto& bytes : messages_) {
      T m;
      m.ParseFromString(bytes);
      out.push_back(m);
    }
    return out;
  }
  bool wait_finished() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_; });
  }
  bool finished() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  RpcStatus status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  size_t unread_ = 0;
  bool overfilled_ = false;
  bool closed_ = false;
  bool finished_ = false;
  RpcStatus status_;
  std::function<void()> resume_;
};

class SubscriptionServerTest : public ::testing::Test {
 protected:
  // The guard keeps io_.run() from returning while no handler is queued. The thread starts in the
  // body, after every member it may reach has been built.
  SubscriptionServerTest()
      : guard_(io_.get_executor()),
        log_(std::make_shared<storage::CdcLog>()),
        server_(log_, io_.get_executor(), pool_.get_executor()) {
    io_thread_ = std::thread([this] { io_.run(); });
  }
  // Both executors are brought to rest before any member is destroyed. The I/O thread goes first;
  // pool tasks that still finish may post to io_, which is stopped but still exists, so those
  // handlers don't run.
  ~SubscriptionServerTest() override {
    guard_.reset();
    io_.stop();
    io_thread_.join();
    pool_.join();
  }

  std::shared_ptr<FakeWriter> subscribe(const v1::SubscribeRequest& req,
                                        size_t capacity = SIZE_MAX) {
    auto w = std::make_shared<FakeWriter>(capacity);
    server_.subscribe(req, ServerStream<v1::SubscribeEvent>(w));
    return w;
  }

  std::vector<v1::SubscriptionInfo> list(const std::string& ns = "") {
    v1::ListSubscriptionsRequest req;
    req.set_namespace_(ns);
    auto r = server_.list_subscriptions(req);
    std::vector<v1::SubscriptionInfo> out(r->subscriptions().begin(), r->subscriptions().end());
    // The registry has no order of its own. Ids are compared as text, so sub-10 would come before
    // sub-2.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.subscription_id() < b.subscription_id();
    });
    return out;
  }

  v1::CancelSubscriptionResponse cancel(const std::string& id) {
    v1::CancelSubscriptionRequest req;
    req.set_subscription_id(id);
    return *server_.cancel_subscription(req);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool pool_{2};
  std::thread io_thread_;
  std::shared_ptr<storage::CdcLog> log_;
  SubscriptionServer server_;
};

TEST_F(SubscriptionServerTest, RegistryIdsListingAndCancel) {
  v1::SubscribeRequest a;
  a.set_namespace_("a");
  a.add_tables("t1");
  auto w1 = subscribe(a);
  v1::SubscribeRequest b;
  b.set_namespace_("b");
  b.set_start_sequence(5);
  auto w2 = subscribe(b);

  auto all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].subscription_id(), "sub-1");
  EXPECT_EQ(all[0].namespace_(), "a");
  EXPECT_EQ(std::vector<std::string>(all[0].tables().begin(), all[0].tables().end()),
            std::vector<std::string>{"t1"});
  EXPECT_EQ(all[0].start_sequence(), 0u);
  EXPECT_EQ(all[0].last_sequence(), 0u);
  EXPECT_GT(all[0].created_at_us(), 0u);
  EXPECT_EQ(all[1].subscription_id(), "sub-2");
  EXPECT_EQ(all[1].start_sequence(), 5u);
  // No event has been sent yet; the value comes from the requested start sequence.
  EXPECT_EQ(all[1].last_sequence(), 5u);
  ASSERT_EQ(list("a").size(), 1u);
  EXPECT_EQ(list("a")[0].subscription_id(), "sub-1");
  EXPECT_TRUE(list("c").empty());

  auto r = cancel("sub-1");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(list().size(), 1u);
  // The entry vanished during the cancel call, but the stream ends only when its loop next checks
  // the flag, hence the wait.
  ASSERT_TRUE(w1->wait_finished());
  EXPECT_TRUE(w1->status().ok());
  EXPECT_FALSE(w2->finished());
  auto again = cancel("sub-1");
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.error(), "Subscription 'sub-1' not found");

  // A departed client's subscription is dropped at its next cycle.
  w2->close();
  // Allows up to 2 s. The log is empty, so the loop is parked or about to be, and a ticker visit
  // finds the closed stream.
  for (int i = 0; i < 100 && !list().empty(); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(list().empty());
}

// Entries are counted as the answer grows: a list that would pass the encoding limit is
// refused, while a namespace whose list fits is answered in full.
TEST_F(SubscriptionServerTest, ListIsRefusedOnceItsAnswerPassesTheLimit) {
  std::vector<std::shared_ptr<FakeWriter>> writers;
  v1::SubscribeRequest small;
  small.set_namespace_("small");
  writers.push_back(subscribe(small));
  // One table name is 4 MiB, so 16 of these entries already hold 67108864 bytes of names, and
  // their tags and ids take them past the limit. The 17th is a margin. The size in the message is
  // left open because the map's order can change the total at which counting stops.
  for (int i = 0; i < 17; ++i) {
    v1::SubscribeRequest big;
    big.set_namespace_("big");
    big.add_tables(std::string(4 << 20, 't'));
    writers.push_back(subscribe(big));
  }
  v1::ListSubscriptionsRequest all;
  auto over = server_.list_subscriptions(all);
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(over.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_THAT(over.error().message,
              ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                      "bytes, the limit is: 67108864 bytes"));
  // The namespace is tested before an entry is counted, so the big entries don't use up this
  // answer's budget.
  EXPECT_EQ(list("small").size(), 1u);
  for (auto& w : writers) w->close();
}

TEST_F(SubscriptionServerTest, DeliversEventsAfterStartWithFilters) {
  // The appends get sequences 1 to 5. Starting after 1, the insert at 2 fails the operation
  // filter, where 9 is ignored and 2 remains; 4 belongs to another table. That leaves 3 and 5.
  log_->append(1, 1, "t", "k", CdcInsert{"old"});
  log_->append(1, 1, "t", "k", CdcInsert{"old2"});
  v1::SubscribeRequest req;
  req.set_start_sequence(1);
  req.add_operations(2);
  req.add_operations(9);
  req.add_tables("t");
  auto w = subscribe(req);
  log_->append(2, 7, "t", "k", CdcUpdate{std::nullopt, "new"});
  log_->append(2, 7, "other", "k", CdcUpdate{std::string("b"), "a"});
  log_->append(3, 8, "t", "k", CdcUpdate{std::string("before"), "after"});
  auto events = w->wait_messages<v1::SubscribeEvent>(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sequence(), 3u);
  EXPECT_EQ(events[0].txn_id(), 7u);
  EXPECT_EQ(events[0].operation(), 2);
  EXPECT_EQ(events[0].after(), "new");
  EXPECT_EQ(events[0].before(), "");
  EXPECT_EQ(events[1].sequence(), 5u);
  EXPECT_EQ(events[1].before(), "before");
  for (int i = 0; i < 100 && list()[0].last_sequence() != 5; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(list()[0].last_sequence(), 5u);
}

TEST_F(SubscriptionServerTest, BatchesArriveInOrderAtTheClientsPace) {
  v1::SubscribeRequest req;
  req.set_batch_size(32);
  // With room for 8 unread messages the producer pauses at 8, 16, 24 and 32, and read_all() lets
  // it go on each time. The fifth round sees all 40 and leaves the loop; the limit of 20 rounds
  // only bounds a failing run.
  auto w = subscribe(req, 8);
  for (int i = 0; i < 40; ++i) log_->append(1, 1, "t", "k" + std::to_string(i), CdcInsert{"v"});
  // The producer stops at the queue's capacity and holds no thread while it waits.
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 250 && !w->paused() && w->count() < 40; ++j) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    if (w->count() >= 40) break;
    EXPECT_TRUE(w->paused());
    w->read_all();
  }
  auto events = w->wait_messages<v1::SubscribeEvent>(40);
  ASSERT_EQ(events.size(), 40u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence(), i + 1);
    EXPECT_EQ(events[i].key(), "k" + std::to_string(i));
  }
  EXPECT_FALSE(w->overfilled());
  for (int i = 0; i < 100 && list()[0].last_sequence() != 40; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(list()[0].last_sequence(), 40u);
}

TEST_F(SubscriptionServerTest, WithoutStartSequenceOnlyLaterEventsArrive) {
  // This event takes sequence 1 before the subscription reads the log's position, so delivery
  // begins with 2.
  log_->append(1, 1, "t", "before", CdcInsert{"x"});
  auto w = subscribe(v1::SubscribeRequest());
  log_->append(2, 2, "t", "after", CdcDelete{std::nullopt});
  auto events = w->wait_messages<v1::SubscribeEvent>(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key(), "after");
  // A Delete without an old row carries no row images and no statement.
  EXPECT_EQ(events[0].operation(), 3);
  EXPECT_EQ(events[0].after(), "");
  EXPECT_EQ(events[0].before(), "");
  EXPECT_EQ(events[0].ddl(), "");
  v1::SubscribeEvent expected;
  expected.set_sequence(2);
  expected.set_timestamp_us(2);
  expected.set_txn_id(2);
  expected.set_table("t");
  expected.set_key("after");
  expected.set_operation(3);
  // Comparing the encoded bytes also catches a field that was set but isn't checked above.
  EXPECT_EQ(events[0].SerializeAsString(), expected.SerializeAsString());
}

TEST(SubscriptionServerEviction, CursorBehindTheLogResumesAtTheOldestRetainedEvent) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool(1);
  std::thread io_thread([&] { io.run(); });
  auto log = std::make_shared<storage::CdcLog>(8);
  // A log that retains 8 of 20 events holds sequences 13 to 20. The requested start at 2 lies
  // before them, so the first poll reports eviction and the stream begins at 13; the later append
  // becomes 21.
  for (int i = 0; i < 20; ++i) log->append(1, 1, "t", std::to_string(i), CdcInsert{"v"});
  {
    // The inner scope destroys the server while both executors still run; they are stopped and
    // joined only afterwards.
    SubscriptionServer server(log, io.get_executor(), pool.get_executor());
    auto w = std::make_shared<FakeWriter>();
    v1::SubscribeRequest req;
    req.set_start_sequence(2);
    server.subscribe(req, ServerStream<v1::SubscribeEvent>(w));
    auto events = w->wait_messages<v1::SubscribeEvent>(8);
    ASSERT_EQ(events.size(), 8u);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), 13 + i);
    // Then it waits for new events like any other stream, without re-reading the gap.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(w->count(), 8u);
    log->append(1, 1, "t", "new", CdcInsert{"v"});
    EXPECT_EQ(w->wait_messages<v1::SubscribeEvent>(9).back().sequence(), 21u);
    w->close();
  }
  guard.reset();
  io.stop();
  io_thread.join();
  pool.join();
}

TEST_F(SubscriptionServerTest, PausedStreamEndsWhenItsClientLeaves) {
  v1::SubscribeRequest req;
  auto w = subscribe(req, 4);
  for (int i = 0; i < 10; ++i) log_->append(1, 1, "t", "k", CdcInsert{"v"});
  for (int i = 0; i < 250 && !w->paused(); ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(w->paused());
  // Four of the ten events fill the queue. Closing runs the stored continuation, whose next write
  // is refused, so the task ends without a fifth message and its registry entry goes too.
  w->close();
  ASSERT_TRUE(w->wait_finished());
  EXPECT_EQ(w->count(), 4u);
  for (int i = 0; i < 100 && !list().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(list().empty());
}

TEST(SubscriptionServerFilters, OperationCodes) {
  struct Case {
    std::vector<int32_t> ops;
    std::vector<int32_t> passed;
  };
  const std::vector<storage::CdcEvent> events = {
      {1, 0, 0, "t", "k", CdcInsert{"a"}},
      {2, 0, 0, "t", "k", CdcUpdate{std::nullopt, "b"}},
      {3, 0, 0, "t", "k", CdcDelete{std::string("c")}},
      {4, 0, 0, "t", "", CdcSchemaChange{"DROP TABLE t"}},
  };
  // No codes and only unknown codes both let all four events through. Codes {4, 1} yield {1, 4}:
  // the output follows the order of the events, not that of the request.
  for (const Case& c : std::vector<Case>{
           {{}, {1, 2, 3, 4}}, {{9}, {1, 2, 3, 4}}, {{2, 9}, {2}}, {{4, 1}, {1, 4}}}) {
    SCOPED_TRACE(testing::PrintToString(c.ops));
    v1::SubscribeRequest req;
    for (int32_t op : c.ops) req.add_operations(op);
    std::vector<int32_t> passed;
    for (const auto& m :
         SubscriptionServer::to_subscribe_events(events, SubscriptionServer::operation_filter(req))) {
      passed.push_back(m.operation());
    }
    EXPECT_EQ(passed, c.passed);
  }
  auto all = SubscriptionServer::to_subscribe_events(events, {});
  EXPECT_EQ(all[2].before(), "c");
  EXPECT_EQ(all[3].ddl(), "DROP TABLE t");
}

TEST_F(SubscriptionServerTest, WatchKeySkipsOtherKeysAndSchemaChanges) {
  auto w = std::make_shared<FakeWriter>();
  v1::WatchKeyRequest req;
  req.set_table("t");
  req.set_key("k1");
  server_.watch_key(req, ServerStream<v1::WatchKeyEvent>(w));
  // Each of the first three appends fails one rule: a schema change despite the matching key,
  // another key, another table. Only the delete, at sequence 4, is left. The appends come after
  // watch_key() because a watch starts at the newest sequence.
  log_->append(1, 1, "t", "k1", CdcSchemaChange{"ALTER"});
  log_->append(1, 1, "t", "k2", CdcInsert{"x"});
  log_->append(1, 1, "u", "k1", CdcInsert{"y"});
  log_->append(1, 1, "t", "k1", CdcDelete{std::nullopt});
  auto events = w->wait_messages<v1::WatchKeyEvent>(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence(), 4u);
  EXPECT_EQ(events[0].operation(), 3);
  EXPECT_TRUE(list().empty());  // never registered
}

TEST_F(SubscriptionServerTest, HugeIdIsCutInTheNotFoundText) {
  // Of the 300 KiB id only the first 1024 characters come back, followed by three dots, so the
  // size of the reply doesn't follow that of the request.
  auto r = cancel(std::string(300 * 1024, 's'));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "Subscription '" + std::string(1024, 's') + "...' not found");
}

}  // namespace
}  // namespace brivak::grpc
