#include "kestro/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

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

TEST(LineThrottle, ABurstIsOneLineThenACountedOneAfterThePeriod) {
  using Clock = LineThrottle::Clock;
  LineThrottle throttle;
  const Clock::time_point start{};
  const auto first = throttle.admit(start);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->held_back, 0u);
  EXPECT_EQ(held_back_note(*first), "");
  // 57 more within the second: held back, counted.
  for (int i = 1; i <= 57; ++i) {
    EXPECT_FALSE(throttle.admit(start + std::chrono::milliseconds(i * 17)).has_value());
  }
  // The first after the second is written, with the exact count since the first.
  const auto later = throttle.admit(start + std::chrono::milliseconds(1500));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->held_back, 57u);
  EXPECT_EQ(later->since_last, std::chrono::milliseconds(1500));
  EXPECT_EQ(held_back_note(*later), " (and 57 more like it in the last 1.5 s)");
  // The period counts from that line: one at 2.4 s is held back, one at 2.5 s is written.
  EXPECT_FALSE(throttle.admit(start + std::chrono::milliseconds(2400)).has_value());
  const auto third = throttle.admit(start + std::chrono::milliseconds(2500));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->held_back, 1u);
  // Quiet since: the next one is written alone.
  const auto alone = throttle.admit(start + std::chrono::seconds(60));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->held_back, 0u);
}

TEST(LineThrottle, EachHeldBackLineIsCountedOnceAcrossThreads) {
  using Clock = LineThrottle::Clock;
  LineThrottle throttle(std::chrono::milliseconds(1));
  // Settles the throttle into the throttles' current generation, which a log capture advances.
  ASSERT_TRUE(throttle.admit(Clock::now() - std::chrono::hours(1)).has_value());
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (const auto admitted = throttle.admit(Clock::now())) {
          written.fetch_add(1);
          reported.fetch_add(admitted->held_back);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // What the last written line did not report yet, the next one will.
  const auto last = throttle.admit(Clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(written.load() + reported.load() + last->held_back,
            static_cast<std::uint64_t>(kThreads) * kEach);
  EXPECT_GT(written.load(), 0u);
}

TEST(LineThrottle, TheMacroWritesTheLineWithItsNote) {
  testing::LogCapture capture;
  LineThrottle throttle(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) KESTRO_ERROR_THROTTLED(throttle, "kestro_core::t", "failed: {}", i);
  EXPECT_THAT(capture.records(), ::testing::ElementsAre(testing::CapturedRecord{
                                     Level::Error, "kestro_core::t", "failed: 0"}));
  // Held back lines are not formatted.
  bool formatted = false;
  auto touch = [&formatted] {
    formatted = true;
    return 1;
  };
  KESTRO_ERROR_THROTTLED(throttle, "kestro_core::t", "{}", touch());
  EXPECT_FALSE(formatted);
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
