/*
 * Covers the level filter on its own, then the process-wide registry and the layout of its lines.
 * The filter tests work on local values, while the Logger tests change settings shared by the
 * whole process and put the defaults back before they end. Registered loggers stay in the
 * registry, so those tests use target names of their own.
 */
#include "core/src/logger.h"

#include <gtest/gtest.h>

namespace brivak {
namespace {

using spdlog::level::level_enum;

// With "info,brivak_grpc=debug" the target "grpc" is matched by the bare level alone and gets
// info, while "brivak_grpc_server" also matches the 11-character directive and gets debug.
TEST(LogFilter, DirectivesDecideTheLevelPerTarget) {
  struct Case {
    const char* directives;
    const char* target;
    level_enum want;
  };
  const Case cases[] = {
      {"warn", "brivak_grpc_server", spdlog::level::warn},
      {"WARN", "grpc", spdlog::level::warn},
      {"debug", "brivak_grpc::metrics_server", spdlog::level::debug},
      {"off", "brivak_grpc_server", spdlog::level::off},
      {"info,brivak_grpc=debug", "brivak_grpc::metrics_server", spdlog::level::debug},
      {"info,brivak_grpc=debug", "brivak_grpc_server", spdlog::level::debug},  // plain prefix
      {"info,brivak_grpc=debug", "grpc", spdlog::level::info},
      {"brivak_grpc=debug,brivak_grpc::metrics_server=error", "brivak_grpc::metrics_server", spdlog::level::err},
      {"brivak_grpc::metrics_server=error,brivak_grpc=debug", "brivak_grpc::metrics_server", spdlog::level::err},
      {"brivak_grpc::metrics_server=error,brivak_grpc=debug", "brivak_grpc::security", spdlog::level::debug},
      {"brivak_grpc_server", "brivak_grpc_server", spdlog::level::trace},  // bare target: everything
      {"brivak_grpc_server=info", "grpc", spdlog::level::off},             // no match: nothing
      {" warn , grpc = error ", "grpc", spdlog::level::err},
      {"info,warn", "x", spdlog::level::warn},  // the later of equal directives wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    auto f = LogFilter::parse(c.directives);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for(c.target), c.want);
  }
}

// The first three texts hold no item at all; in the others one bad item is enough to refuse the
// text. "x=y=z" splits at its first "=", leaving "y=z", which is no level.
TEST(LogFilter, InvalidDirectivesAreRefusedWhole) {
  for (const char* text : {"", " ", ",", "verbose=", "a=loud", "info,a b", "=info", "info,x=", "wa rn", "x=y=z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LogFilter::parse(text).has_value());
  }
}

TEST(LogFilter, UniformFilterCoversEveryTarget) {
  LogFilter f = LogFilter::uniform(spdlog::level::info);
  EXPECT_EQ(f.level_for("brivak_grpc_server"), spdlog::level::info);
  EXPECT_EQ(f.level_for(""), spdlog::level::info);
}

TEST(Logger, LoggersHandedOutEarlierFollowLaterSettings) {
  // Taken before the settings change, so the checks below show that the same object is updated in
  // place.
  spdlog::logger& early = logger("brivak_core_test::early");
  LoggingSettings s;
  s.filter = *LogFilter::parse("warn,brivak_core_test::late=debug");
  s.colours = false;
  apply_log_settings(s);
  EXPECT_EQ(early.level(), spdlog::level::warn);
  EXPECT_EQ(logger("brivak_core_test::late").level(), spdlog::level::debug);
  EXPECT_EQ(&logger("brivak_core_test::early"), &early);
  apply_log_settings(LoggingSettings{});
  EXPECT_EQ(early.level(), spdlog::level::info);
}

TEST(Logger, LineLayoutWithoutColours) {
  LoggingSettings s;
  s.colours = false;
  apply_log_settings(s);
  testing::internal::CaptureStdout();
  logger("brivak_core_test::layout").warn("value {}", 7);
  const std::string out = testing::internal::GetCapturedStdout();
  apply_log_settings(LoggingSettings{});
  // The time stamp varies, so only the end is compared. Two spaces follow the "Z" because the
  // label is padded to " WARN".
  EXPECT_TRUE(out.ends_with("Z  WARN brivak_core_test::layout: value 7\n")) << out;
}

}  // namespace
}  // namespace brivak
