#include "grpc/src/logging.h"

#include <grpc/support/log.h>

#include <cstdlib>
#include <memory>

#include "core/src/unicode.h"

namespace brivak::grpc {
namespace {

using spdlog::level::level_enum;

// grpc's INFO lines are internal chatter ("grpc epoll fd: 5"): shown at debug, its DEBUG
// lines at trace.
void route_grpc_log(gpr_log_func_args* args) {
  level_enum level = spdlog::level::err;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = spdlog::level::trace; break;
    case GPR_LOG_SEVERITY_INFO: level = spdlog::level::debug; break;
    case GPR_LOG_SEVERITY_ERROR: level = spdlog::level::err; break;
  }
  logger("grpc").log(level, "{}", args->message);
}

}  // namespace

LoggingSettings logging_settings_from_env(bool debug) {
  LoggingSettings s;
  std::optional<LogFilter> from_env;
  if (const char* v = std::getenv(kLogFilterVar)) from_env = LogFilter::parse(v);
  s.filter = from_env ? *from_env : LogFilter::uniform(debug ? spdlog::level::debug : spdlog::level::info);
  const char* no_color = std::getenv("NO_COLOR");
  s.colours = !(no_color != nullptr && no_color[0] != '\0' && is_valid_utf8(no_color));
  return s;
}


void install_logging(const LoggingSettings& settings) {
  apply_log_settings(settings);
  level_enum grpc_level = settings.filter.level_for("grpc");
  gpr_set_log_verbosity(grpc_level <= spdlog::level::trace   ? GPR_LOG_SEVERITY_DEBUG
                        : grpc_level <= spdlog::level::debug ? GPR_LOG_SEVERITY_INFO
                                                             : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(route_grpc_log);
  // Code that logs through spdlog's default logger lands in the same output and format.
  spdlog::set_default_logger(std::shared_ptr<spdlog::logger>(&logger("brivak"), [](spdlog::logger*) {}));
}

}  // namespace brivak::grpc
