#pragma once
// The one process-wide logger. Every line goes to standard output as
//   <UTC time stamp> <LEVEL> <target>: <message>
// where the target is the module path of the code that logs ("brivak_grpc_server",
// "brivak_grpc::metrics_server"). Levels shown: ERROR, WARN, INFO, DEBUG, TRACE.
//
// Level filter: the directives of BRIVAK_LOG when it holds valid ones, else "debug" with
// --debug, else "info". Directive syntax: comma-separated items, each a level
// ("warn"), a target with a level ("brivak_grpc::metrics_server=debug") or a bare target
// (all levels of that target). A target directive applies to every target it prefixes;
// the longest match wins; targets no directive matches log nothing.
// Colours: ANSI colours on, also when piped, unless NO_COLOR holds a non-empty value.
//
// Lines of grpc's own core library are routed into the logger under the target "grpc",
// and spdlog's default logger writes under the target "brivak", so standard error stays
// free for the process's final "Error: ..." line.
//
// Thread safety: every function here may be called from any thread; one line is written
// with one locked write, and `write_stdout_block` keeps a multi-line block together.

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivak::grpc {

inline constexpr const char* kLogFilterVar = "BRIVAK_LOG";

class LogFilter {
 public:
  // nullopt when `directives` is empty or any item is not a valid directive.
  static std::optional<LogFilter> parse(std::string_view directives);
  // Everything at `level` and more severe, for every target.
  static LogFilter uniform(spdlog::level::level_enum level);

  // The least severe level the target logs (spdlog::level::off: nothing).
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

struct LoggingSettings {
  LogFilter filter = LogFilter::uniform(spdlog::level::info);
  bool colours = true;
};

// The settings from the environment: BRIVAK_LOG, --debug and NO_COLOR as described above.
LoggingSettings logging_settings_from_env(bool debug);

// Installs the process-wide logger; call once, before the first line is logged. Loggers
// handed out earlier pick up the new settings.
void install_logging(const LoggingSettings& settings);

// The logger of one target, created on first use and never destroyed; keeping the
// reference is cheap and safe.
spdlog::logger& logger(std::string_view target);

// Called with the text of every ERROR line of grpc's core library after it is logged, on
// the thread that logs it (grpc's own threads): it must be quick and must not block. One
// observer at a time; null removes it.
using GrpcErrorObserver = void (*)(std::string_view message);
void set_grpc_error_observer(GrpcErrorObserver observer);

// Writes `text` to standard output in one piece: no log line can come between its lines.
// A failed write is ignored.
void write_stdout_block(std::string_view text);

}  // namespace brivak::grpc
