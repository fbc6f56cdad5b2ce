#pragma once
// StatementThreads: the threads that serve PostgreSQL connections and run their
// statements. An io_context run by a few threads, each with a stack large enough for the
// deepest statement the depth check lets through (kStatementStackBytes), so a connection's
// coroutine reads its message, runs the statement (waiting for the executor's mutex if
// another statement holds it) and writes the answer on one thread, with no hand-off in
// between. These threads never wait on a client: reads and writes that cannot complete at
// once are awaited asynchronously and free the thread. None of the services' threads is
// among them, so statements queued behind a long one never hold a thread the services
// share.
//
// Lifetime: the destructor stops the io_context, joins the threads, then destroys what is
// still queued on it (suspended connections among them) on the destroying thread. It must
// not run on one of its own threads.
// Thread safety: executor() and on_this_thread() may be called from any thread.

#include <utility>  // before Asio: its awaitable support needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <cstddef>
#include <vector>

namespace brivak::grpc::pg_wire {

class StatementThreads {
 public:
  // Starts `threads` threads (at least one) with `stack_bytes` of stack each. A thread that
  // cannot be started is left out; with none started, statements still run through the
  // executor's own fallback (on_this_thread() is then false everywhere).
  StatementThreads(size_t threads, size_t stack_bytes);
  ~StatementThreads();
  StatementThreads(const StatementThreads&) = delete;
  StatementThreads& operator=(const StatementThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  size_t thread_count() const { return threads_.size(); }

  // True on a thread of any StatementThreads: a statement may run here directly.
  static bool on_this_thread();

 private:
  void run();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<pthread_t> threads_;
};

}  // namespace brivak::grpc::pg_wire
