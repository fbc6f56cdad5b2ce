#pragma once
// Reading a whole file that may hold a secret (keys, tokens): the buffer is sized once so
// no partial copy is left behind by regrowth, and every intermediate buffer is wiped.
// Thread safety: a pure function of the file system.

#include <string>

#include "core/src/result.h"

namespace brivak::grpc {

// The file's bytes, or the errno of the failed open or read.
Result<std::string, int> read_secret_file(const std::string& path);

}  // namespace brivak::grpc
