#pragma once
// The server's logging set-up over the process-wide logger registry of core
// (core/src/logger.h), whose names are re-exported here for grpc/ code.
//
// Level filter: the directives of BRIVAK_LOG when it holds valid ones, else "debug" with
// --debug, else "info" (directive syntax in core/src/logger.h).
// Colours: ANSI colours on, also when piped, unless NO_COLOR holds a non-empty value.
//
// Lines of grpc's own core library are routed into the logger under the target "grpc",
// and spdlog's default logger writes under the target "brivak", so standard error stays
// free for the process's final "Error: ..." line.
//
// Thread safety: every function here may be called from any thread.

#include <spdlog/spdlog.h>

#include "core/src/logger.h"

namespace brivak::grpc {

inline constexpr const char* kLogFilterVar = "BRIVAK_LOG";

using brivak::LogFilter;
using brivak::LoggingSettings;
using brivak::logger;
using brivak::write_stdout_block;

// The settings from the environment: BRIVAK_LOG, --debug and NO_COLOR as described above.
LoggingSettings logging_settings_from_env(bool debug);

// Installs the process-wide settings and grpc's log routing; call once, before the first
// line is logged. Loggers handed out earlier pick up the new settings.
void install_logging(const LoggingSettings& settings);
}  // namespace brivak::grpc
