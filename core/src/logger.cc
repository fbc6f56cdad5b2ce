/*
 * Parses level filters, keeps one logger per target and writes their lines to standard output
 * through a single shared sink. A filter becomes a list of directives, and the level it yields for
 * a target is stored in that target's logger, so the filter is consulted when a logger is created
 * or settings change, not for each line. Two locks are in play: the registry's mutex guards the
 * settings and the logger map, the sink's mutex guards the output and the colour flag. Where both
 * are held, the registry's is taken first.
 */
#include "core/src/logger.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/src/mutex.h"

namespace brivak {
namespace {

using spdlog::level::level_enum;

// Folds ASCII letters by hand, so the result does not depend on the locale. "critical" is not
// among the accepted names.
std::optional<level_enum> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// An empty target is refused here, which is what makes "=info" invalid; the empty target inside a
// directive is reserved for bare levels.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Returns a view into the caller's text, so it lives no longer than that text.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each label is five characters wide, so targets line up; critical messages are shown as ERROR.
std::string_view level_label(level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
  }
  return "     ";
}

std::string_view level_colour(level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    case spdlog::level::err:
    case spdlog::level::critical: return "\x1b[31m";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Formats and writes each line itself, so the layout does not depend on spdlog's pattern
// flags; its mutex also guards raw blocks such as the banner.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_colours(bool on) {
    // sink_it_ reads the flag under this same mutex, so a line is never half coloured.
    std::lock_guard<std::mutex> lock(mutex_);
    colours_ = on;
  }

  void write_block(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 protected:
  // base_sink already holds mutex_ when it calls this. Locking it again here, or calling
  // write_block, would deadlock, as std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Only the part below a full second: 12.345678 s gives 12 in secs and 345678 here.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));

    std::string line;
    line.reserve(64 + msg.payload.size());
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (colours_) {
      line.append(kDim).append(stamp).append(kReset).append(" ");
      line.append(level_colour(msg.level)).append(level_label(msg.level)).append(kReset).append(" ");
      line.append(kDim).append(target).append(":").append(kReset).append(" ");
    } else {
      line.append(stamp).append(" ").append(level_label(msg.level)).append(" ").append(target).append(": ");
    }
    line.append(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void flush_() override { std::fflush(stdout); }
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool colours_ = true;  // guarded by mutex_
};

// The sink pointer is const and the sink locks itself, so it may be used without holding mu.
struct LoggerRegistry {
  const std::shared_ptr<StdoutSink> sink = std::make_shared<StdoutSink>();
  Mutex mu;
  LoggingSettings settings BRIVAK_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers BRIVAK_GUARDED_BY(mu);
};

LoggerRegistry& registry() {
  static LoggerRegistry* r = new LoggerRegistry();  // never destroyed: threads may log at exit
  return *r;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    // On the last item comma is npos, and substr then takes all the remaining text.
    std::string_view item = trim_ascii(text.substr(0, comma));
    // Empty items are skipped, so "info,,warn" equals "info,warn".
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so a target called "info" must be written with a
        // level, as in "info=debug". Any other valid word counts as a target, even a misspelt
        // level name.
        if (auto level = parse_level(item)) {
          f.directives_.push_back({"", *level});
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), spdlog::level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim_ascii(item.substr(0, eq));
        auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

LogFilter LogFilter::uniform(level_enum level) {
  LogFilter f;
  f.directives_.push_back({"", level});
  return f;
}

level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // substr stops at the target's end, so a directive longer than the target cannot match; an
    // empty directive matches everything.
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Later directives override earlier ones of the same length.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best == nullptr ? spdlog::level::off : best->level;
}

void apply_log_settings(const LoggingSettings& settings) {
  LoggerRegistry& r = registry();
  // Held across both the store and the loop, so a logger created at the same time gets its level
  // from the new settings or is updated by the loop.
  MutexLock lock(r.mu);
  r.settings = settings;
  r.sink->set_colours(settings.colours);
  for (auto& [target, lg] : r.loggers) lg->set_level(settings.filter.level_for(target));
}

spdlog::logger& logger(std::string_view target) {
  LoggerRegistry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    lg->set_level(r.settings.filter.level_for(target));
    // Trace is the lowest level, so every message that is logged also triggers a flush.
    lg->flush_on(spdlog::level::trace);
    // A line that cannot be formatted or written is lost; it must never reach stderr.
    lg->set_error_handler([](const std::string&) {});
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  // The map holds a shared_ptr and entries are not erased, so the reference outlives the lock and
  // later insertions.
  return *it->second;
}

void write_stdout_block(std::string_view text) { registry().sink->write_block(text); }

}  // namespace brivak
