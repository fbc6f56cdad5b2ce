#pragma once
// The one process-wide logger registry. Every line goes to standard output as
//   <UTC time stamp> <LEVEL> <target>: <message>
// where the target is the module path of the code that logs ("brivak_grpc_server",
// "brivak_memory::lifecycle"). Levels shown: ERROR, WARN, INFO, DEBUG, TRACE.
//
// Level filter (`LogFilter`): comma-separated directives, each a level ("warn"), a target
// with a level ("brivak_grpc::metrics_server=debug") or a bare target (all levels of that
// target). A target directive applies to every target it prefixes; the longest match wins;
// targets no directive matches log nothing.
// Colours: ANSI colours for the time stamp, level and target when the settings say so.
//
// Every library logs through `logger(target)`; the server entry chooses the settings once
// at start-up (`apply_log_settings`), and loggers handed out earlier follow them.
// Thread safety: every function here may be called from any thread; one line is written
// with one locked write, and `write_stdout_block` keeps a multi-line block together.

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivak {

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

// Applies `settings` to every logger, those handed out earlier included. Until the first
// call the registry logs at info and above, with colours.
void apply_log_settings(const LoggingSettings& settings);

// The logger of one target, created on first use and never destroyed; keeping the
// reference is cheap and safe.
spdlog::logger& logger(std::string_view target);

// Writes `text` to standard output in one piece: no log line can come between its lines.
// A failed write is ignored.
void write_stdout_block(std::string_view text);

}  // namespace brivak
