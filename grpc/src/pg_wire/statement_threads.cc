#include "grpc/src/pg_wire/statement_threads.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "grpc/src/io_loop.h"
#include "grpc/src/logging.h"

namespace brivak::grpc::pg_wire {
namespace {

thread_local bool tls_statement_thread = false;

// Turns handed to coroutines whose context was shut down before they could take them.
std::atomic<uint64_t> abandoned_turns{0};

}  // namespace

// A coroutine's resumption with the turn passed to it. Destroyed without being run (its
// context shut down first), it ends that turn, so the turn is not lost with the coroutine.
template <typename Handler>
class StatementTurns::GrantedTurn {
 public:
  GrantedTurn(StatementTurns* turns, Handler handler) : turns_(turns), handler_(std::move(handler)) {}
  GrantedTurn(GrantedTurn&& other) noexcept
      : turns_(std::exchange(other.turns_, nullptr)), handler_(std::move(other.handler_)) {}
  GrantedTurn(const GrantedTurn&) = delete;
  GrantedTurn& operator=(const GrantedTurn&) = delete;
  GrantedTurn& operator=(GrantedTurn&&) = delete;
  ~GrantedTurn() {
    if (turns_ == nullptr) return;
    abandoned_turns.fetch_add(1);
    turns_->unlock();
  }
  void operator()() {
    turns_ = nullptr;
    handler_();
  }

 private:
  StatementTurns* turns_;
  Handler handler_;
};

StatementThreads::StatementThreads(size_t threads, size_t stack_bytes) {
  pthread_attr_t attr;
  const bool attr_ok = pthread_attr_init(&attr) == 0;
  if (attr_ok) pthread_attr_setstacksize(&attr, stack_bytes);
  auto entry = [](void* arg) -> void* {
    run(*static_cast<boost::asio::io_context*>(arg));
    return nullptr;
  };
  for (size_t i = 0; attr_ok && i < std::max<size_t>(1, threads); ++i) {
    auto loop = std::make_unique<Loop>();
    pthread_t t;
    if (pthread_create(&t, &attr, entry, &loop->io) != 0) continue;
    threads_.push_back(t);
    loops_.push_back(std::move(loop));
  }
  if (attr_ok) pthread_attr_destroy(&attr);
  if (loops_.empty()) loops_.push_back(std::make_unique<Loop>());
}

StatementThreads::~StatementThreads() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  // What is still queued on the io_contexts (connections suspended mid-way, turns granted to
  // coroutines that will not run now) is destroyed: a connection torn down so hands its
  // session's end to a turn job, which never blocks, and a turn granted to a coroutine that
  // will not run is ended, passing it on to the next waiter, whose resumption may land on a
  // context already shut down. Shutting every context down again until no turn was ended in
  // a pass reaches them all: each such pass moves the turn past at least one waiter.
  for (uint64_t pass = 0; pass < kMaxShutdownPasses; ++pass) {
    const uint64_t before = abandoned_turns.load();
    for (auto& loop : loops_) loop->io.shut_down();
    if (abandoned_turns.load() == before) break;
  }
  // The contexts themselves are kept until the process ends: a handler posted to one after
  // its last pass must not find it freed.
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::unique_ptr<Loop>>();
  std::lock_guard l(kept_mu);
  for (auto& loop : loops_) kept->push_back(std::move(loop));
}

boost::asio::any_io_executor StatementThreads::next_executor() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

bool StatementThreads::on_this_thread() { return tls_statement_thread; }

void StatementThreads::run(boost::asio::io_context& io) {
  tls_statement_thread = true;
  run_serving_through_escapes(io, "brivak_grpc::pg_wire", "a statement thread");
}

struct StatementTurns::BlockedThread final : Waiter {
  std::condition_variable cv;
  bool granted = false;
  void grant() override {
    granted = true;
    cv.notify_one();
  }
};

template <typename Handler>
struct StatementTurns::SuspendedCoroutine final : Waiter {
  SuspendedCoroutine(StatementTurns* t, Handler h, std::function<void()>* j, bool* d, std::exception_ptr* f)
      : handler(std::move(h)), done(d), failed(f), turns(t) {
    job = j;
    resumed_by_post = true;
  }
  Handler handler;
  bool* done;                  // run()'s flag: set when the job ran elsewhere
  std::exception_ptr* failed;  // run()'s: what the job threw there; may be null
  StatementTurns* turns;
  void grant() override {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, GrantedTurn<Handler>(turns, std::move(handler)));
    delete this;
  }
  void finish(std::exception_ptr failure) override {
    *done = true;
    if (failed != nullptr) *failed = std::move(failure);
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, std::move(handler));
    delete this;
  }
};

struct StatementTurns::DetachedJob final : Waiter {
  explicit DetachedJob(std::function<void()> j) : work(std::move(j)) {
    job = &work;
    detached = true;
  }
  std::function<void()> work;
  void grant() override {}  // never granted: unlock() runs it and passes the turn on
  void finish(std::exception_ptr) override { delete this; }  // nobody to tell
};

StatementTurns::~StatementTurns() {
  // Only suspended coroutines and detached jobs can still be queued here (a blocked thread
  // holds a share of the owner); dropping them destroys their frames and jobs unrun.
  for (Waiter* w : waiters_) delete w;
}

bool StatementTurns::try_take() {
  std::lock_guard l(mu_);
  if (held_) return false;
  held_ = true;
  owner_ = std::this_thread::get_id();
  return true;
}

boost::asio::awaitable<bool> StatementTurns::wait_for_turn(std::function<void()>* job, std::exception_ptr* failure) {
  bool done = false;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, job, &done, failure](auto handler) {
        std::unique_lock l(mu_);
        if (!held_) {
          held_ = true;
          l.unlock();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, GrantedTurn<decltype(handler)>(this, std::move(handler)));
          return;
        }
        waiters_.push_back(new SuspendedCoroutine<decltype(handler)>(this, std::move(handler), job, &done, failure));
      },
      boost::asio::use_awaitable);
  if (done) co_return true;  // run by the thread that held the turn
  std::lock_guard l(mu_);
  owner_ = std::this_thread::get_id();
  co_return false;
}

boost::asio::awaitable<void> StatementTurns::acquire() {
  if (!try_take()) co_await wait_for_turn(nullptr);
}

boost::asio::awaitable<void> StatementTurns::run(std::function<void()> job) {
  if (!try_take()) {
    std::exception_ptr failure;
    const bool ran_elsewhere = co_await wait_for_turn(&job, &failure);
    // A job that threw where it ran: its caller gets the exception, as if it ran here.
    if (failure) std::rethrow_exception(failure);
    if (ran_elsewhere) co_return;
  }
  TurnEnd end{this};
  job();
}

void StatementTurns::run_detached(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    if (held_) {
      waiters_.push_back(new DetachedJob(std::move(job)));
      return;
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
  }
  TurnEnd end{this};
  job();
}

void StatementTurns::lock() {
  std::unique_lock l(mu_);
  if (held_) {
    BlockedThread me;
    waiters_.push_back(&me);
    me.cv.wait(l, [&] { return me.granted; });
  }
  held_ = true;
  owner_ = std::this_thread::get_id();
}

void StatementTurns::unlock() {
  std::unique_lock l(mu_);
  // A statement thread ending its turn runs the jobs queued behind it while it still holds
  // the turn: the next statement starts without waking its own thread, whose coroutine is
  // resumed to answer in parallel. Bounded, so this thread's own connections are not kept
  // waiting. Detached jobs have no one to hand the turn to, so every thread runs those.
  const bool combine = StatementThreads::on_this_thread() && owner_ == std::this_thread::get_id();
  // Whoever ends the turn holds it until it passes on: the jobs run below see it held here,
  // also when the turn was ended by a granted coroutine's destroyed resumption.
  owner_ = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  int ran = 0;
  while (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    const bool run_here = next->detached || (combine && next->job != nullptr && ran < kCombineJobs &&
                                             std::chrono::steady_clock::now() - start < kCombineTime);
    if (!run_here) break;
    waiters_.pop_front();
    if (!next->detached) ++ran;
    l.unlock();
    // A job that throws goes back to its own caller: it neither keeps the turn nor ends the
    // work of this thread, which may be unwinding already (TurnEnd).
    std::exception_ptr failure;
    try {
      (*next->job)();
    } catch (...) {
      failure = std::current_exception();
    }
    // Resumed outside mu_: a post may wake another thread, and callers queueing for the
    // turn meanwhile should not wait for it on mu_.
    next->finish(std::move(failure));
    l.lock();
  }
  owner_ = std::thread::id();
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  // The turn stays taken: it passes to `next`. A coroutine's resumption is posted outside
  // mu_; a blocked thread's flag is set under it.
  if (next->resumed_by_post) l.unlock();
  next->grant();
}

bool StatementTurns::held_here() const {
  std::lock_guard l(mu_);
  return held_ && owner_ == std::this_thread::get_id();
}

size_t StatementTurns::waiting() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

}  // namespace brivak::grpc::pg_wire
