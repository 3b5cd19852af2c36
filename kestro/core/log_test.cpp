#include "kestro/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kestro/testing/log_capture.hpp"

namespace kestro::core::log {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(FormatLogRecord, OneLineWithFourFieldsAndMicroseconds) {
  // 2025-07-10T08:15:30Z
  const system_clock::time_point t{seconds(1752135330)};
  std::string out;
  format_log_record({Level::Info, "kestro_agent_cli::authentication", "hello\nworld"},
                    t + microseconds(250), out);
  EXPECT_EQ(out,
            "2025-07-10T08:15:30.000250Z INFO kestro_agent_cli::authentication hello\nworld\n");

  out.clear();
  format_log_record({Level::Warn, "t", "m"}, t, out);
  EXPECT_EQ(out, "2025-07-10T08:15:30.000000Z WARN t m\n");

  out.clear();
  format_log_record({Level::Error, "kestro_types", "x y"}, system_clock::now(), out);
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR|WARN|INFO|DEBUG|TRACE) \S+ )")))
      << out;
}

TEST(FormatLogRecord, TruncatesToMicroseconds) {
  const system_clock::time_point t{seconds(0)};
  std::string out;
  format_log_record({Level::Trace, "a", "b"}, t + std::chrono::nanoseconds(999'999'999), out);
  EXPECT_EQ(out, "1970-01-01T00:00:00.999999Z TRACE a b\n");
}

TEST(TargetFilter, LongestPrefixDecidesInBothDirections) {
  struct Case {
    LevelFilter default_level;
    Level level;
    std::string target;
    bool written;
  };
  const Case cases[] = {
      // Off: nothing of our own, but a library's warning still passes its cap.
      {LevelFilter::Off, Level::Error, "kestro_agent_cli", false},
      {LevelFilter::Off, Level::Warn, "http_client::pool", true},
      {LevelFilter::Off, Level::Info, "http_client", false},
      // Debug: our debug records pass, the capped library's info does not.
      {LevelFilter::Debug, Level::Debug, "kestro_agent_cli::authentication", true},
      {LevelFilter::Debug, Level::Trace, "kestro_agent_cli::authentication", false},
      {LevelFilter::Debug, Level::Info, "tls", false},
      {LevelFilter::Debug, Level::Warn, "tls::conn", true},
      // Warn: our info is dropped, our warnings pass.
      {LevelFilter::Warn, Level::Info, "kestro_agent_cli", false},
      {LevelFilter::Warn, Level::Warn, "kestro_agent_cli", true},
      // A longer, more verbose prefix under a cap wins over the cap.
      {LevelFilter::Off, Level::Debug, "tls::handshake", true},
  };
  for (const auto& c : cases) {
    TargetFilter f;
    f.add({"", c.default_level});
    f.add({"http_client", LevelFilter::Warn});
    f.add({"tls", LevelFilter::Warn});
    f.add({"tls::handshake", LevelFilter::Debug});
    EXPECT_EQ(f.enabled(c.level, c.target), c.written)
        << "default " << static_cast<int>(c.default_level) << " level " << level_name(c.level)
        << " target " << c.target;
  }
}

TEST(TargetFilter, MaxLevelIsTheMostVerboseDirective) {
  TargetFilter f;
  EXPECT_EQ(f.max_level(), LevelFilter::Off);
  f.add({"", LevelFilter::Off});
  f.add({"lib", LevelFilter::Warn});
  EXPECT_EQ(f.max_level(), LevelFilter::Warn);
  f.add({"", LevelFilter::Trace});
  EXPECT_EQ(f.max_level(), LevelFilter::Trace);
  // The later of two equal prefixes replaces the earlier.
  EXPECT_EQ(f.level_for("anything"), LevelFilter::Trace);
}

TEST(LogCapture, AssertsLevelTargetAndText) {
  testing::LogCapture capture;
  KESTRO_INFO("kestro_types::client_id", "parsed {} segments", 6);
  KESTRO_DEBUG("kestro_core::x", "debug");
  EXPECT_THAT(
      capture.records(),
      ::testing::ElementsAre(
          testing::CapturedRecord{Level::Info, "kestro_types::client_id", "parsed 6 segments"},
          testing::CapturedRecord{Level::Debug, "kestro_core::x", "debug"}));
  EXPECT_TRUE(capture.contains(Level::Debug, "kestro_core::x", "debug"));
}

TEST(LogCapture, MessageIsNotFormattedWhenDisabled) {
  // Before any logger exists in a fresh process, nothing is enabled. Check in a child process so
  // that this binary's capturing logger does not interfere.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool formatted = false;
        auto touch = [&formatted] {
          formatted = true;
          return 1;
        };
        KESTRO_ERROR("t", "{}", touch());
        std::_Exit(formatted ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InstallLogger, SecondInstallationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_logger(std::make_unique<StderrLogger>(TargetFilter{}), LevelFilter::Warn);
        install_logger(std::make_unique<StderrLogger>(TargetFilter{}), LevelFilter::Warn);
      },
      ::testing::ExitedWithCode(101), "a logger is already installed");
}

TEST(StderrLogger, WritesOneFilteredLinePerRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TargetFilter f;
        f.add({"", LevelFilter::Info});
        install_logger(std::make_unique<StderrLogger>(f), f.max_level());
        KESTRO_DEBUG("kestro_test", "hidden");
        KESTRO_INFO("kestro_test", "shown {}", 1);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3),
      R"(^[0-9T:.-]+Z INFO kestro_test shown 1
$)");
}

}  // namespace
}  // namespace kestro::core::log
