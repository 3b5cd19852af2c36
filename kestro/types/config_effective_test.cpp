#include "kestro/types/config_effective.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/types/debug_forms.hpp"

namespace kestro::types {
namespace {

using core::log::Level;
using core::log::LevelFilter;
using testing::CapturedRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string golden(std::string_view name) {
  const auto path = std::filesystem::path(KESTRO_TYPES_TESTDATA) / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CapturedRecord warning(std::string message) {
  return CapturedRecord{Level::Warn, "kestro_types", std::move(message)};
}

TEST(CurrentProxyArgs, WithoutAnInstalledRecordEachCallBuildsAFallback) {
  const auto first = current_agent_proxy_args();
  const auto second = current_agent_proxy_args();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->agent_controller_url.href(), "http://localhost:8080/");
  EXPECT_EQ(first->termination_strategy, TerminationStrategy::Immediate);
  EXPECT_EQ(first->max_events, 170000u);
  EXPECT_EQ(first->log_level, LogLevel::Info);
  EXPECT_EQ(first->http_idle_timeout_secs, 3600u);
  EXPECT_FALSE(first->enable_event_sending_endpoint);
  EXPECT_EQ(first->agent_proxy_deployment_model, std::nullopt);

  // The fallback differs from the other built-in record only where the two are meant to.
  AgentProxyExternalArgs expected = default_agent_proxy_args(std::nullopt);
  expected.agent_controller_url = first->agent_controller_url;
  expected.termination_strategy = TerminationStrategy::Immediate;
  expected.max_events = 170000;
  EXPECT_EQ(*first, expected);
}

TEST(CurrentProxyArgsDeathTest, InstallingFillsTheHolderOnceForEveryThread) {
  // Runs in a child process so that the rest of this binary keeps an empty holder.
  EXPECT_EXIT(
      {
        AgentProxyExternalArgs installed = default_agent_proxy_args(DeploymentModel::Vm);
        installed.max_events = 7;
        std::vector<std::thread> readers;
        std::atomic<int> seen_installed{0};
        const bool none_before = installed_agent_proxy_args() == nullptr;
        for (int i = 0; i < 4; ++i) {
          readers.emplace_back([&] {
            while (current_agent_proxy_args()->max_events != 7) std::this_thread::yield();
            const AgentProxyExternalArgs* record;
            while ((record = installed_agent_proxy_args()) == nullptr) std::this_thread::yield();
            if (record == current_agent_proxy_args().get() && record->max_events == 7) {
              ++seen_installed;
            }
          });
        }
        const bool first = install_agent_proxy_args(installed);
        AgentProxyExternalArgs other = installed;
        other.max_events = 8;
        const bool second = install_agent_proxy_args(other);
        for (auto& reader : readers) reader.join();
        const bool same = current_agent_proxy_args().get() == current_agent_proxy_args().get();
        std::exit(none_before && first && !second && seen_installed == 4 && same &&
                          current_agent_proxy_args()->max_events == 7
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultProxyArgs, StoresTheModelAndTheBuiltInValues) {
  const auto args = default_agent_proxy_args(DeploymentModel::LambdaContainer);
  EXPECT_EQ(args.agent_proxy_deployment_model, DeploymentModel::LambdaContainer);
  EXPECT_EQ(args.agent_controller_url.href(), "http://localhost:5000/");
  EXPECT_EQ(args.termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(args.max_events, 100u);
  ASSERT_TRUE(args.destination_address.has_value());
  EXPECT_EQ(args.destination_address->to_string(), "127.0.0.1:0");
}

TEST(ResolveLogLevel, DeprecatedNameWarnsOnEveryCall) {
  testing::LogCapture capture;
  EXPECT_EQ(resolve_log_level(default_agent_proxy_args(std::nullopt)), LevelFilter::Info);
  EXPECT_EQ(resolve_log_level(*current_agent_proxy_args()), LevelFilter::Info);
  AgentProxyExternalArgs none = default_agent_proxy_args(std::nullopt);
  none.log_level.reset();
  EXPECT_EQ(resolve_log_level(none), LevelFilter::Info);
  EXPECT_TRUE(capture.records().empty());

  struct Case {
    std::optional<LogLevel> level;
    std::optional<LogLevel> deprecated;
    LevelFilter expected;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {LogLevel::Error, std::nullopt, LevelFilter::Error, std::nullopt},
      {LogLevel::Off, std::nullopt, LevelFilter::Off, std::nullopt},
      {std::nullopt, LogLevel::Debug, LevelFilter::Debug,
       "KESTRO_LOG environment variable is deprecated. Use KESTRO_LOG_LEVEL instead."},
      {LogLevel::Warn, LogLevel::Trace, LevelFilter::Warn,
       "Both KESTRO_LOG_LEVEL and KESTRO_LOG specified. Using the value in KESTRO_LOG_LEVEL: "
       "warn."},
      {LogLevel::Off, LogLevel::Trace, LevelFilter::Off,
       "Both KESTRO_LOG_LEVEL and KESTRO_LOG specified. Using the value in KESTRO_LOG_LEVEL: "
       "off."},
  };
  for (const auto& c : cases) {
    AgentProxyExternalArgs args = default_agent_proxy_args(std::nullopt);
    args.log_level = c.level;
    args.log_level_deprecated = c.deprecated;
    for (int call = 0; call < 2; ++call) {
      capture.clear();
      EXPECT_EQ(resolve_log_level(args), c.expected);
      if (c.warning) {
        EXPECT_THAT(capture.records(), ElementsAre(warning(*c.warning)));
      } else {
        EXPECT_TRUE(capture.records().empty());
      }
    }
  }
}

TEST(ResolveHttpIdleTimeout, DeprecatedNameWarnsOnEveryCall) {
  testing::LogCapture capture;
  EXPECT_EQ(resolve_http_idle_timeout(default_agent_proxy_args(std::nullopt)), 3600u);
  EXPECT_EQ(resolve_http_idle_timeout(*current_agent_proxy_args()), 3600u);
  EXPECT_TRUE(capture.records().empty());

  struct Case {
    std::optional<std::uint64_t> secs;
    std::optional<std::uint64_t> sec;
    std::uint64_t expected;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3600, std::nullopt},
      {0, std::nullopt, 0, std::nullopt},
      {std::nullopt, 90, 90,
       "KESTRO_HTTP_IDLE_TIMEOUT_SEC environment variable is deprecated. Use "
       "KESTRO_HTTP_IDLE_TIMEOUT_SECS instead."},
      {120, 90, 120,
       "Both KESTRO_HTTP_IDLE_TIMEOUT_SECS and KESTRO_HTTP_IDLE_TIMEOUT_SEC specified. Using the "
       "value in KESTRO_HTTP_IDLE_TIMEOUT_SECS: 120."},
  };
  for (const auto& c : cases) {
    AgentProxyExternalArgs args = default_agent_proxy_args(std::nullopt);
    args.http_idle_timeout_secs = c.secs;
    args.http_idle_timeout_sec = c.sec;
    for (int call = 0; call < 2; ++call) {
      capture.clear();
      EXPECT_EQ(resolve_http_idle_timeout(args), c.expected);
      if (c.warning) {
        EXPECT_THAT(capture.records(), ElementsAre(warning(*c.warning)));
      } else {
        EXPECT_TRUE(capture.records().empty());
      }
    }
  }
}

TEST(ResolveDeathTest, NoWarningWhileNoLoggerAdmitsIt) {
  // A fresh process without an installed logger: the warning is neither formatted nor written.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AgentProxyExternalArgs args = default_agent_proxy_args(std::nullopt);
        args.log_level.reset();
        args.log_level_deprecated = LogLevel::Debug;
        args.http_idle_timeout_secs.reset();
        args.http_idle_timeout_sec = 5;
        const bool ok = !core::log::enabled(Level::Warn, "kestro_types") &&
                        resolve_log_level(args) == LevelFilter::Debug &&
                        resolve_http_idle_timeout(args) == 5;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigDump, DefaultConfigurationMatchesTheGoldenFile) {
  EXPECT_EQ(to_string(default_agent_proxy_args(std::nullopt)), golden("config_dump_default.json"));
}

TEST(ConfigDump, TrustedDomainMatchesTheGoldenFile) {
  AgentProxyExternalArgs args = default_agent_proxy_args(std::nullopt);
  args.trusted_issuer_domains.push_back(parse_trusted_issuer_domain("Issuer.Example.com").value());
  std::ostringstream out;
  out << args;
  EXPECT_EQ(out.str(), golden("config_dump_trusted_domain.json"));
}

TEST(ConfigDump, WritesEveryValueForm) {
  AgentProxyExternalArgs args = *current_agent_proxy_args();
  args.agent_proxy_deployment_model = DeploymentModel::EcsFargate;
  args.log_level_deprecated = LogLevel::Trace;
  args.destination_address = parse_socket_address("[::ffff:10.0.0.1]:443").value();
  args.steering_hosts = {"tab\there", "quote\"d", std::string("ctl\x01", 4), "back\\slash",
                         "caf\xc3\xa9"};
  args.trusted_issuer_domains = {parse_trusted_issuer_domain("1.2.3.4").value(),
                                 parse_trusted_issuer_domain("[::1]").value(),
                                 parse_trusted_issuer_domain("[::ffff:1.2.3.4]").value()};
  args.diagnostic_probe_urls = std::vector<net::Url>{net::Url::parse("HTTPS://P.example").value()};
  args.debug_max_captured_packets_per_device = 5;
  const std::string dump = to_string(args);
  EXPECT_THAT(dump, HasSubstr("\n  \"agent_controller_url\": \"http://localhost:8080/\",\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"agent_proxy_deployment_model\": \"EcsFargate\",\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"log_level_deprecated\": \"Trace\",\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"termination_strategy\": \"Immediate\",\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"max_events\": 170000,\n"));
  // IPv4-mapped addresses end in dotted decimal, not in the hexadecimal form of URLs.
  EXPECT_THAT(dump, HasSubstr("\n  \"destination_address\": \"[::ffff:10.0.0.1]:443\",\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"steering_hosts\": [\n    \"tab\\there\",\n    "
                              "\"quote\\\"d\",\n    \"ctl\\u0001\",\n    \"back\\\\slash\",\n    "
                              "\"caf\xc3\xa9\"\n  ],\n"));
  EXPECT_THAT(dump,
              HasSubstr("\n  \"trusted_issuer_domains\": [\n    {\n      \"Ipv4\": "
                        "\"1.2.3.4\"\n    },\n    {\n      \"Ipv6\": \"::1\"\n    },\n    {\n      "
                        "\"Ipv6\": \"::ffff:1.2.3.4\"\n    }\n  ],\n"));
  EXPECT_THAT(dump,
              HasSubstr("\n  \"diagnostic_probe_urls\": [\n    \"https://p.example/\"\n  ],\n"));
  EXPECT_THAT(dump, HasSubstr("\n  \"debug_max_captured_packets_per_device\": 5,\n"));
  EXPECT_EQ(dump.back(), '}');
}

}  // namespace
}  // namespace kestro::types
