#include "kestro/cli/logging.hpp"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

using core::log::Level;
using core::log::LevelFilter;

constexpr std::string_view kProgram = "kestro_agent_cli::authentication";

TEST(CliLogFilter, LibraryCapsHoldInBothDirections) {
  const auto off = cli_log_filter(LevelFilter::Off);
  EXPECT_FALSE(off.enabled(Level::Error, kProgram));
  for (std::string_view target : kCappedLibraryTargets) {
    EXPECT_TRUE(off.enabled(Level::Warn, target)) << target;
    EXPECT_FALSE(off.enabled(Level::Info, target)) << target;
  }
  EXPECT_TRUE(off.enabled(Level::Warn, "kestro_net::http_client::pool"));
  EXPECT_EQ(off.max_level(), LevelFilter::Warn);

  const auto debug = cli_log_filter(LevelFilter::Debug);
  EXPECT_TRUE(debug.enabled(Level::Debug, kProgram));
  EXPECT_FALSE(debug.enabled(Level::Trace, kProgram));
  EXPECT_FALSE(debug.enabled(Level::Info, "kestro_net::tls"));
  EXPECT_FALSE(debug.enabled(Level::Debug, "grpc"));
  // The bearer-token layer and the operations are the program's own records, not capped.
  EXPECT_TRUE(debug.enabled(Level::Debug, "kestro_controlplane::connection::token"));
  EXPECT_TRUE(debug.enabled(Level::Debug, "kestro_controlplane::commands"));
  EXPECT_TRUE(debug.enabled(Level::Debug, "kestro_types::oidc"));

  const auto warn = cli_log_filter(LevelFilter::Warn);
  EXPECT_FALSE(warn.enabled(Level::Info, kProgram));
  EXPECT_TRUE(warn.enabled(Level::Warn, kProgram));
}

TEST(CliLogFilter, AbsentLevelIsInfo) {
  EXPECT_EQ(logger_level(std::nullopt), LevelFilter::Info);
  EXPECT_EQ(logger_level(types::LogLevel::Off), LevelFilter::Off);
  EXPECT_EQ(logger_level(types::LogLevel::Trace), LevelFilter::Trace);
}

TEST(CliLogFormat, FourFieldsAndSixFractionalDigits) {
  std::string line;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1752135330));
  core::log::format_log_record({Level::Warn, kProgram, "two\nlines"}, at, line);
  EXPECT_EQ(line, "2025-07-10T08:15:30.000000Z WARN kestro_agent_cli::authentication two\nlines\n");
}

}  // namespace
}  // namespace kestro::cli
