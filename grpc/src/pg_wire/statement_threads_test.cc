#include "grpc/src/pg_wire/statement_threads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivak::grpc::pg_wire {
namespace {

namespace asio = boost::asio;

// Runs `f` on a thread of `threads` and returns its result.
template <typename F>
auto on_statement_thread(StatementThreads& threads, F f) {
  std::promise<decltype(f())> done;
  asio::post(threads.next_executor(), [&] { done.set_value(f()); });
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return result.get();
}

TEST(StatementThreads, RunHandlersOnThreadsWithTheRequestedStack) {
  constexpr size_t kStack = size_t{64} << 20;
  StatementThreads threads(2, kStack);
  ASSERT_EQ(threads.thread_count(), 2u);
  EXPECT_FALSE(StatementThreads::on_this_thread());
  for (int i = 0; i < 2; ++i) {  // each thread in turn
    const size_t stack = on_statement_thread(threads, [] {
      pthread_attr_t attr;
      size_t bytes = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
      }
      return StatementThreads::on_this_thread() ? bytes : 0;
    });
    EXPECT_GE(stack, kStack);
  }
}

// Three coroutines on one statement thread wait for a turn held elsewhere, then a thread
// blocks for it: the turn goes to each in arrival order, and while the coroutines wait
// their thread runs other work.
TEST(StatementTurns, WaitersAreServedInArrivalOrderAndCoroutinesWaitWithoutTheirThread) {
  StatementThreads threads(1, size_t{1} << 20);
  StatementTurns turns;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard l(mu);
    order.push_back(std::move(who));
  };

  turns.lock();
  EXPECT_TRUE(turns.held_here());
  std::promise<void> all_done;
  int finished = 0;
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        threads.next_executor(),
        [&, i]() -> asio::awaitable<void> {
          co_await turns.acquire();
          note("coroutine " + std::to_string(i) + (turns.held_here() ? "" : " without the turn"));
          turns.unlock();
          if (++finished == 3) all_done.set_value();  // one thread: no race on `finished`
        },
        asio::detached);
  }
  // The thread that runs the three waiting coroutines is free for this.
  EXPECT_TRUE(on_statement_thread(threads, [&] { return turns.waiting() == 3; }));

  std::thread blocked([&] {
    turns.lock();
    note("thread");
    turns.unlock();
  });
  for (int i = 0; i < 10'000 && turns.waiting() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(turns.waiting(), 4u);
  note("first holder");
  turns.unlock();
  EXPECT_FALSE(turns.held_here());
  blocked.join();
  auto done = all_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"first holder", "coroutine 1", "coroutine 2", "coroutine 3", "thread"}));
  // Free again: taken at once.
  turns.lock();
  EXPECT_EQ(turns.waiting(), 0u);
  turns.unlock();
}

}  // namespace
}  // namespace brivak::grpc::pg_wire
