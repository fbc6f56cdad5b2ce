#include "grpc/src/pg_wire/statement_threads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// A job queued behind the one running is run by the thread that holds the turn as it ends
// its own, with no hand-over to the queued job's thread; jobs run in the order they came.
TEST(StatementTurns, TheHolderRunsTheJobQueuedBehindIt) {
  StatementThreads threads(2, size_t{1} << 20);
  StatementTurns turns;
  const auto first_thread = threads.next_executor();
  const auto second_thread = threads.next_executor();
  std::mutex mu;
  std::vector<std::pair<int, std::thread::id>> ran;
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  auto spawn = [&](const asio::any_io_executor& ex, int i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          co_await turns.run([&, i] {
            {
              std::lock_guard l(mu);
              ran.emplace_back(i, std::this_thread::get_id());
            }
            if (i == 0) released.wait();
          });
          if (++finished == 3) all_done.set_value();
        },
        asio::detached);
  };
  auto ran_count = [&] {
    std::lock_guard l(mu);
    return ran.size();
  };
  spawn(first_thread, 0);
  while (ran_count() < 1) std::this_thread::yield();
  spawn(second_thread, 1);
  while (turns.waiting() < 1) std::this_thread::yield();
  spawn(second_thread, 2);
  while (turns.waiting() < 2) std::this_thread::yield();
  release_first.set_value();
  auto done = all_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, 0);
  EXPECT_EQ(ran[1].first, 1);
  EXPECT_EQ(ran[2].first, 2);
  EXPECT_EQ(ran[1].second, ran[0].second);  // run by the holder, not handed over
  EXPECT_FALSE(turns.held_here());
  EXPECT_EQ(turns.waiting(), 0u);
}

// A job that throws still ends its turn, and its exception reaches its own caller: run in
// place, or run by the holder of the turn as it ends its own (whose job is not disturbed).
// Then the turn is free for the next caller.
TEST(StatementTurns, AJobThatThrowsEndsItsTurn) {
  StatementThreads threads(2, size_t{1} << 20);
  StatementTurns turns;
  const auto first_thread = threads.next_executor();
  const auto second_thread = threads.next_executor();
  const std::function<void()> throwing = [] { (void)std::string().at(1); };  // std::out_of_range
  // What a caller of run() saw: "ran", "threw" (and whether it still held the turn then).
  auto call = [&](const asio::any_io_executor& ex, std::function<void()> job, std::promise<std::string>& seen) {
    asio::co_spawn(
        ex,
        [&turns, job, &seen]() -> asio::awaitable<void> {
          std::string outcome = "ran";
          try {
            co_await turns.run(job);
          } catch (const std::out_of_range&) {
            outcome = turns.held_here() ? "threw holding the turn" : "threw";
          }
          seen.set_value(outcome);
        },
        asio::detached);
  };
  auto outcome = [](std::promise<std::string>& seen) {
    auto f = seen.get_future();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : "never answered";
  };

  std::promise<std::string> in_place;
  call(first_thread, throwing, in_place);
  EXPECT_EQ(outcome(in_place), "threw");

  std::promise<void> release_holder;
  std::shared_future<void> released = release_holder.get_future().share();
  std::atomic<bool> holding{false};
  std::promise<std::string> holder;
  std::promise<std::string> queued;
  call(first_thread, [&] {
    holding = true;
    released.wait();
  }, holder);
  while (!holding) std::this_thread::yield();
  call(second_thread, throwing, queued);
  while (turns.waiting() < 1) std::this_thread::yield();
  release_holder.set_value();
  EXPECT_EQ(outcome(holder), "ran");
  EXPECT_EQ(outcome(queued), "threw");

  std::promise<std::string> next;
  call(second_thread, [] {}, next);
  EXPECT_EQ(outcome(next), "ran");
  EXPECT_FALSE(turns.held_here());
  EXPECT_EQ(turns.waiting(), 0u);
}

// A detached job runs at once in a free turn; behind a held turn it waits, without blocking
// its caller, and runs in the turn on the thread that ends it, before the turn passes to the
// waiter queued after it.
TEST(StatementTurns, DetachedJobRunsInTheTurnOfWhoeverEndsIt) {
  StatementTurns turns;
  bool held_in_free_turn = false;
  turns.run_detached([&] { held_in_free_turn = turns.held_here(); });
  EXPECT_TRUE(held_in_free_turn);
  EXPECT_FALSE(turns.held_here());

  std::promise<void> holding;
  std::promise<void> release;
  std::thread::id holder_id;
  std::thread holder([&] {
    turns.lock();
    holder_id = std::this_thread::get_id();
    holding.set_value();
    release.get_future().wait();
    turns.unlock();
  });
  holding.get_future().wait();
  std::mutex mu;
  std::vector<std::string> order;
  std::thread::id detached_on;
  bool detached_held = false;
  turns.run_detached([&] {
    std::lock_guard l(mu);
    order.push_back("detached");
    detached_on = std::this_thread::get_id();
    detached_held = turns.held_here();
  });
  std::thread next([&] {
    turns.lock();
    {
      std::lock_guard l(mu);
      order.push_back("next");
    }
    turns.unlock();
  });
  while (turns.waiting() < 2) std::this_thread::yield();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());  // nothing ran while the turn was held
  }
  release.set_value();
  holder.join();
  next.join();
  EXPECT_EQ(order, (std::vector<std::string>{"detached", "next"}));
  EXPECT_EQ(detached_on, holder_id);
  EXPECT_TRUE(detached_held);
  EXPECT_EQ(turns.waiting(), 0u);
}

// Takes the turn, queues a coroutine on `io` for it and passes the turn to it. `io` is not
// run again, so the coroutine resumes (setting `acquired`) only if the caller runs it.
void pass_turn_to_a_coroutine(StatementTurns& turns, asio::io_context& io, bool& acquired) {
  turns.lock();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await turns.acquire();
        acquired = true;
        turns.unlock();
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(turns.waiting(), 1u);
  turns.unlock();
}

// A turn passed to a coroutine that never resumes (its context is destroyed first) is ended
// with it, so the turn is not lost: the next job runs at once.
TEST(StatementTurns, TurnGrantedToACoroutineThatNeverRunsIsEnded) {
  StatementTurns turns;
  bool acquired = false;
  {
    asio::io_context io;
    ASSERT_NO_FATAL_FAILURE(pass_turn_to_a_coroutine(turns, io, acquired));
  }
  EXPECT_FALSE(acquired);
  bool ran = false;
  turns.run_detached([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(turns.waiting(), 0u);
}

// A detached job queued behind a turn granted to a coroutine that never resumes runs as that
// resumption is destroyed, with the turn held on the thread running it: a job that would
// otherwise hand its work to another thread taking the turn (as a session's end does) must
// not wait on the turn its own thread holds.
TEST(StatementTurns, DetachedJobBehindAnEndedGrantedTurnRunsInTheTurn) {
  StatementTurns turns;
  bool held = false;
  bool handed_over_done = true;
  std::thread other;
  {
    bool acquired = false;
    asio::io_context io;
    ASSERT_NO_FATAL_FAILURE(pass_turn_to_a_coroutine(turns, io, acquired));
    turns.run_detached([&] {
      held = turns.held_here();
      if (held) return;
      auto done = std::make_shared<std::promise<void>>();
      other = std::thread([&turns, done] {
        turns.lock();
        turns.unlock();
        done->set_value();
      });
      // Bounded: the other thread cannot take the turn before this job returns.
      handed_over_done = done->get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    ASSERT_EQ(turns.waiting(), 1u);
  }
  if (other.joinable()) other.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(handed_over_done);
  bool ran = false;
  turns.run_detached([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(turns.waiting(), 0u);
}

// Stopping the threads ends what is still suspended on them, and what such a connection
// hands to the turns on its way out runs.
TEST(StatementThreads, StoppingEndsTheCoroutinesStillSuspended) {
  StatementTurns turns;
  std::atomic<int> started{0};
  std::atomic<bool> ended{false};
  struct EndsInTurn {
    StatementTurns& turns;
    std::atomic<bool>& ended;
    ~EndsInTurn() {
      turns.run_detached([this] { ended = turns.held_here(); });
    }
  };
  auto threads = std::make_unique<StatementThreads>(2, size_t{1} << 20);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        threads->next_executor(),
        [&]() -> asio::awaitable<void> {
          EndsInTurn guard{turns, ended};
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          ++started;
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(started, 2);
  threads.reset();
  EXPECT_TRUE(ended);
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace brivak::grpc::pg_wire
