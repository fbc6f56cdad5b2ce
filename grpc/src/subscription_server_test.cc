#include "grpc/src/subscription_server.h"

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

// Records what a forwarding task sends; `close()` plays a departed client.
class FakeWriter : public MessageWriter {
 public:
  bool write(const google::protobuf::Message& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    messages_.push_back(m.SerializeAsString());
    cv_.notify_all();
    return true;
  }
  void finish(RpcStatus status) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    closed_ = true;
    status_ = std::move(status);
    cv_.notify_all();
  }
  bool is_closed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  // Waits (at most 5 s) until `n` messages arrived; returns them parsed as T.
  template <typename T>
  std::vector<T> wait_messages(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  bool closed_ = false;
  bool finished_ = false;
  RpcStatus status_;
};

class SubscriptionServerTest : public ::testing::Test {
 protected:
  SubscriptionServerTest()
      : guard_(io_.get_executor()),
        log_(std::make_shared<storage::CdcLog>()),
        server_(log_, io_.get_executor(), pool_.get_executor()) {
    io_thread_ = std::thread([this] { io_.run(); });
  }
  ~SubscriptionServerTest() override {
    guard_.reset();
    io_.stop();
    io_thread_.join();
    pool_.join();
  }

  std::shared_ptr<FakeWriter> subscribe(const v1::SubscribeRequest& req) {
    auto w = std::make_shared<FakeWriter>();
    server_.subscribe(req, ServerStream<v1::SubscribeEvent>(w));
    return w;
  }

  std::vector<v1::SubscriptionInfo> list(const std::string& ns = "") {
    v1::ListSubscriptionsRequest req;
    req.set_namespace_(ns);
    auto r = server_.list_subscriptions(req);
    std::vector<v1::SubscriptionInfo> out(r->subscriptions().begin(), r->subscriptions().end());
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
  EXPECT_EQ(all[1].last_sequence(), 5u);
  ASSERT_EQ(list("a").size(), 1u);
  EXPECT_EQ(list("a")[0].subscription_id(), "sub-1");
  EXPECT_TRUE(list("c").empty());

  auto r = cancel("sub-1");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(list().size(), 1u);
  ASSERT_TRUE(w1->wait_finished());
  EXPECT_TRUE(w1->status().ok());
  EXPECT_FALSE(w2->finished());
  auto again = cancel("sub-1");
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.error(), "Subscription 'sub-1' not found");

  // A departed client's subscription is dropped at its next cycle.
  w2->close();
  for (int i = 0; i < 100 && !list().empty(); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(list().empty());
}

TEST_F(SubscriptionServerTest, DeliversEventsAfterStartWithFilters) {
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

}  // namespace
}  // namespace brivak::grpc
