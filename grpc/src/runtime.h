#pragma once
// The server's one runtime, built once at start-up and handed to whoever needs it:
//  - an Asio io_context run by one worker thread per processor (BRIVAK_WORKER_THREADS
//    overrides the count) for sockets and timers of the side listeners and streams;
//  - a pool for work that may block (index inserts and searches, commits), so blocking
//    work never runs on gRPC or Asio I/O threads.
// (The PostgreSQL listener serves its connections and statements on threads of its own.)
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
  size_t worker_count() const { return workers_.size(); }

  // The worker count that `Runtime(0)` uses.
  static size_t default_worker_count();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace brivak::grpc
