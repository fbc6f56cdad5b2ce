#pragma once
// The server's one runtime, built once at start-up and handed to whoever needs it:
//  - an Asio io_context run by one worker thread per processor (BRIVAK_WORKER_THREADS
//    overrides the count) for sockets and timers of the side listeners and streams;
//  - a pool for work that may block (index inserts and searches, commits), so blocking
//    work never runs on gRPC or Asio I/O threads;
//  - a pool of its own where PostgreSQL statements wait for the database's statement
//    thread: statements run one at a time, so those queued behind a long one would
//    otherwise hold the threads the services share.
// Threads are owned: destroying the runtime stops the io_context and joins every thread.
// Thread safety: io() and blocking() may be used from any thread.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace brivak::grpc {

class Runtime {
 public:
  // `workers` 0 means one per available processor (or BRIVAK_WORKER_THREADS when set to
  // a positive number).
  explicit Runtime(size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& statements() { return statements_; }
  size_t worker_count() const { return workers_.size(); }

  // The worker count that `Runtime(0)` uses.
  static size_t default_worker_count();
  // Threads of statements(). Statements run one at a time on the executor's own thread and
  // each one waiting for it holds one of these, so with this many waiting, session starts
  // and lone SET or SHOW queue behind them too; none of it ever holds a thread the
  // services share.
  static constexpr size_t kStatementThreads = 2;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool statements_;
  std::vector<std::thread> workers_;
};

}  // namespace brivak::grpc
