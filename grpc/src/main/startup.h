#pragma once
// The start-up routine of brivak-grpc-server: every start-up step in its fixed order,
// then serving gRPC until the server fails.

#include <string>

#include "core/src/result.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/runtime.h"

namespace brivak::grpc {

// Why start-up ended: a type-erased error carrying its debug text, which the process
// writes after "Error: " on standard error before exiting with status 1.
struct StartupError {
  std::string debug_text;
};

// Runs steps 2 to 14 for the parsed options. Returns only when start-up fails or the
// gRPC server stops serving. Everything it builds is released, in reverse order of
// construction, before it returns.
Status<StartupError> run(const Args& args, Runtime& runtime);

}  // namespace brivak::grpc
