#pragma once

#include <boost/asio/io_context.hpp>

#include <exception>
#include <string_view>

#include "grpc/src/logging.h"

namespace brivak::grpc {

// Runs `io` until it stops. A handler's escaped exception must not end the process or the
// thread: it is logged under `target` as "Unhandled exception in <what>[: <message>]" and
// the loop serves on. Header-only so every target that owns an io_context thread can use it.
inline void run_serving_through_escapes(boost::asio::io_context& io, std::string_view target,
                                        std::string_view what) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger(target).error("Unhandled exception in {}: {}", what, e.what());
    } catch (...) {
      logger(target).error("Unhandled exception in {}", what);
    }
  }
}

}  // namespace brivak::grpc
