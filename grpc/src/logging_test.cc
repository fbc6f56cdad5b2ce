#include "grpc/src/logging.h"

#include <gtest/gtest.h>

namespace brivak::grpc {
namespace {

using spdlog::level::level_enum;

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
