#include "grpc/src/logging.h"

#include <gtest/gtest.h>

namespace brivak::grpc {
namespace {

TEST(Logging, LoggersFollowTheInstalledFilter) {
  spdlog::logger& early = logger("brivak_test::early");
  LoggingSettings s;
  s.filter = *LogFilter::parse("warn,brivak_test::late=debug");
  s.colours = false;
  install_logging(s);
  EXPECT_EQ(early.level(), spdlog::level::warn);
  EXPECT_EQ(logger("brivak_test::late").level(), spdlog::level::debug);
  EXPECT_EQ(&logger("brivak_test::early"), &early);
  // spdlog's default logger is ours, so its lines keep our layout and filter.
  EXPECT_EQ(spdlog::default_logger_raw(), &logger("brivak"));
  EXPECT_EQ(spdlog::default_logger_raw()->level(), spdlog::level::warn);
  install_logging(LoggingSettings{});
}

}  // namespace
}  // namespace brivak::grpc
