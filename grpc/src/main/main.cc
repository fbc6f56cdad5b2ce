// Process entry of brivak-grpc-server: parse the command line, build the runtime, run
// start-up and serving, and turn the outcome into the exit status.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "grpc/src/cli_args.h"
#include "grpc/src/main/grpc_serving.h"
#include "grpc/src/main/startup.h"
#include "grpc/src/metrics_server.h"
#include "grpc/src/runtime.h"

namespace {

int fail(const std::string& debug_text) {
  std::fprintf(stderr, "Error: %s\n", debug_text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection whose peer has gone must fail with EPIPE, which each listener
  // handles, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  brivak::grpc::process_start_instant();
  // Every connection costs a descriptor: take all the kernel allows this process.
  brivak::grpc::raise_open_file_limit();
  // Large buffers (answers, messages) are mapped on their own and returned to the system
  // when freed; glibc would otherwise raise this threshold after the first such free and
  // keep the memory of a burst (clients holding answers unread) for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::vector<std::string> argv_text(argv, argv + argc);
  auto args = brivak::grpc::parse_args(argv_text);
  if (args.is_err()) {
    const brivak::grpc::CliExit& exit = args.error();
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stdout);
    return exit.exit_code;
  }

  try {
    brivak::grpc::Runtime runtime;
    auto result = brivak::grpc::run(*args, runtime);
    if (result.is_err()) return fail(result.error().debug_text);
    return 0;
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error");
  }
}
