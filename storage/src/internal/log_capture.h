#pragma once
// LogCapture: collects the lines one logger target writes ("[level] message") while the
// object lives, beside the target's own sinks. For tests.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "core/src/logger.h"

namespace brivak::storage {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("[%l] %v");
    logger(target_).sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger(target_).sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  const std::string target_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace brivak::storage
