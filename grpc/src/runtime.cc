#include "grpc/src/runtime.h"

#include <cstdlib>
#include <exception>

#include "grpc/src/io_loop.h"
#include "grpc/src/logging.h"

namespace brivak::grpc {
namespace {

// Blocking work waits on locks, disks and data-parallel loops; a few threads per
// processor keep the workers free without unbounded growth.
size_t blocking_pool_size() {
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(8, cores * 2);
}

}  // namespace

size_t Runtime::default_worker_count() {
  if (const char* v = std::getenv("BRIVAK_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return n;
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

Runtime::Runtime(size_t workers)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_pool_size()) {
  if (workers == 0) workers = default_worker_count();
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      run_serving_through_escapes(io_, "brivak_grpc::runtime", "runtime worker");
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (std::thread& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace brivak::grpc
