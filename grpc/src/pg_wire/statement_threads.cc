#include "grpc/src/pg_wire/statement_threads.h"

#include <algorithm>
#include <exception>

#include "grpc/src/logging.h"

namespace brivak::grpc::pg_wire {
namespace {

thread_local bool tls_statement_thread = false;

}  // namespace

StatementThreads::StatementThreads(size_t threads, size_t stack_bytes) : guard_(boost::asio::make_work_guard(io_)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto entry = [](void* arg) -> void* {
    static_cast<StatementThreads*>(arg)->run();
    return nullptr;
  };
  threads_.reserve(threads);
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, entry, this) == 0) threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

StatementThreads::~StatementThreads() {
  guard_.reset();
  io_.stop();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

bool StatementThreads::on_this_thread() { return tls_statement_thread; }

void StatementThreads::run() {
  tls_statement_thread = true;
  // A handler's escaped exception must not end the process; log it and keep serving.
  while (true) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      logger("brivak_grpc::pg_wire").error("Unhandled exception in a statement thread: {}", e.what());
    } catch (...) {
      logger("brivak_grpc::pg_wire").error("Unhandled exception in a statement thread");
    }
  }
}

}  // namespace brivak::grpc::pg_wire
