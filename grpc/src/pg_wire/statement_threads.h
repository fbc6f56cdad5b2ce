#pragma once
// StatementThreads: the threads that serve PostgreSQL connections and run their
// statements. A few threads, each running an io_context of its own and each with a stack
// large enough for the deepest statement the depth check lets through
// (kStatementStackBytes). A connection lives on one of them: its coroutine reads a
// message, runs the statement (waiting for the executor's mutex if another statement holds
// it) and writes the answer on that one thread, so a statement costs one wake-up, that of
// its thread when the message arrives. One thread per io_context also means no thread
// wakes another to watch the sockets while it runs a handler. These threads never wait on
// a client: reads and writes that cannot complete at once are awaited asynchronously, and
// a statement waits for its turn (StatementTurns) without holding its thread. While a
// statement runs, the other connections on its thread wait for it. None of the services'
// threads is among them, so statements queued behind a long one never hold a thread the
// services share.
//
// Lifetime: the destructor stops the io_contexts, joins the threads, then destroys what is
// still queued on them unrun: suspended connections end (their sessions' end handed to the
// executor's turns) and turns granted to coroutines that will not run are passed on. It
// must not run on one of its own threads.
// Thread safety: next_executor() and on_this_thread() may be called from any thread.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brivak::grpc::pg_wire {

class StatementThreads {
 public:
  // Starts `threads` threads (at least one) with `stack_bytes` of stack each. When none can
  // be started, one io_context is still handed out, unrun (connections on it never start),
  // and on_this_thread() is false everywhere.
  StatementThreads(size_t threads, size_t stack_bytes);
  ~StatementThreads();
  StatementThreads(const StatementThreads&) = delete;
  StatementThreads& operator=(const StatementThreads&) = delete;

  // The io_context of the next thread, in turn; where a new connection lives.
  boost::asio::any_io_executor next_executor();
  size_t thread_count() const { return threads_.size(); }

  // True on a thread of any StatementThreads: a statement may run here directly.
  static bool on_this_thread();

 private:
  // An io_context whose queued handlers can be destroyed while the object stays.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };
  struct Loop {
    Loop() : io(1), guard(boost::asio::make_work_guard(io)) {}
    Context io;  // run by one thread
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };
  static void run(boost::asio::io_context& io);
  // Bounds the shutdown passes of the destructor.
  static constexpr uint64_t kMaxShutdownPasses = 100'000;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<pthread_t> threads_;
  std::atomic<size_t> turn_{0};
};

// StatementTurns: one statement at a time, in the order the statements asked. A mutex
// whose waiters are served first come, first served, and that a coroutine waits for
// without holding its thread: a connection whose statement waits for its turn leaves its
// thread free for the other connections there. A thread may also wait for a turn by
// blocking (lock()), in the same queue. unlock() hands the turn straight to the next
// waiter: a blocked thread is woken, a coroutine is resumed on its own executor. A turn
// passed to a coroutine whose context is shut down before it resumes is ended as its
// resumption is destroyed.
//
// A turn belongs to the thread that took it until unlock(): a coroutine must not suspend
// while holding one (it might resume elsewhere).
// Thread safety: every member may be called from any thread.
class StatementTurns {
 public:
  StatementTurns() = default;
  ~StatementTurns();
  StatementTurns(const StatementTurns&) = delete;
  StatementTurns& operator=(const StatementTurns&) = delete;

  // Waits for the turn without holding the thread; resumes on the caller's executor.
  boost::asio::awaitable<void> acquire();
  // Runs `job` in a turn and resumes on the caller's executor once it has run: here at once
  // when the turn is free; else queued, and run either by the statement thread that holds
  // the turn, as it ends its own job (queued jobs back to back, with no wake-up between
  // them, for up to kCombineJobs jobs and kCombineTime), or here once the turn is handed
  // over. `job` should not throw; one that does still ends its turn, and its exception
  // reaches this caller, wherever the job ran.
  boost::asio::awaitable<void> run(std::function<void()> job);
  // Runs `job` in a turn without waiting for it: here at once when the turn is free; else
  // queued, and run by whichever thread ends the turn before it passes the turn on (any
  // thread, so no executor has to be running for it). Never blocks; for work that must not
  // overlap a statement but has no caller left to resume (a torn-down connection's session).
  // `job` should not throw; one that does still ends its turn, and its exception reaches
  // this caller when it ran here, else nobody.
  void run_detached(std::function<void()> job);
  // Waits for the turn, blocking the calling thread.
  void lock();
  // Ends the turn of the calling thread.
  void unlock();
  // True while the calling thread holds the turn.
  bool held_here() const;
  // Callers waiting for the turn.
  size_t waiting() const;

 private:
  static constexpr int kCombineJobs = 16;
  static constexpr std::chrono::microseconds kCombineTime{1000};

  struct Waiter {
    virtual ~Waiter() = default;
    // The turn has passed to this waiter, already removed from the queue; called with mu_
    // held unless `resumed_by_post`.
    virtual void grant() = 0;
    // For a waiter of run(): its job was run by the holder of the turn, already removed
    // from the queue; resume it, with the exception the job threw, if any. Called without
    // mu_.
    virtual void finish(std::exception_ptr /*failure*/) {}
    // The job of a waiter of run() or run_detached(); null for the others.
    std::function<void()>* job = nullptr;
    // A job of run_detached(): run by the thread that ends the turn, whatever thread it is.
    bool detached = false;
    // A suspended coroutine: granting it posts its resumption and reads nothing under mu_.
    bool resumed_by_post = false;
  };
  struct BlockedThread;
  struct DetachedJob;
  // Ends the turn held here as it goes out of scope, however the job before it ended.
  struct TurnEnd {
    StatementTurns* turns;
    ~TurnEnd() { turns->unlock(); }
  };
  template <typename Handler>
  class GrantedTurn;
  template <typename Handler>
  struct SuspendedCoroutine;

  // Takes the turn for the calling thread when it is free.
  bool try_take();
  // Queues the caller (with its job, for run(); else null) until the turn passes to it, then
  // takes it for the thread it resumes on and answers false; answers true when the holder
  // of the turn ran the job instead (the turn is then not held here), setting `failure` to
  // what the job threw.
  boost::asio::awaitable<bool> wait_for_turn(std::function<void()>* job, std::exception_ptr* failure = nullptr);

  mutable std::mutex mu_;
  bool held_ = false;
  std::thread::id owner_;
  // Waiters in arrival order; blocked threads live on their own stacks, suspended
  // coroutines are owned here until granted.
  std::deque<Waiter*> waiters_;
};

}  // namespace brivak::grpc::pg_wire
