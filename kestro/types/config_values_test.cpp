#include "kestro/types/config_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/testing/log_capture.hpp"

namespace kestro::types {
namespace {

using core::log::Level;

struct NumberCase {
  std::string_view text;
  std::optional<std::uint64_t> value;  // none: rejected with `reason`
  std::string_view reason;
};

TEST(ConfigNumbers, PortParserReadsSignedDecimalsAndChecksTheRange) {
  const NumberCase cases[] = {
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"+80", 80, ""},
      {"0080", 80, ""},
      {"65536", std::nullopt, "65536 is not in 0..=65535"},
      {"-1", std::nullopt, "-1 is not in 0..=65535"},
      {"-0", 0, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"8o", std::nullopt, "invalid digit found in string"},
      {" 80", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775808 is not in 0..=65535"},
  };
  for (const auto& c : cases) {
    const auto port = parse_port(c.text);
    if (c.value) {
      ASSERT_TRUE(port.has_value()) << c.text << ": " << port.error();
      EXPECT_EQ(*port, *c.value) << c.text;
    } else {
      ASSERT_FALSE(port.has_value()) << c.text;
      EXPECT_EQ(port.error(), c.reason) << c.text;
    }
  }
}

TEST(ConfigNumbers, UnsignedParsersTakeAnOptionalPlusAndNoMinus) {
  const NumberCase cases[] = {
      {"0", 0, ""},
      {"+170000", 170000, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"1e5", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      // The first fault in reading order decides: the overflow comes before the letter.
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    for (const auto& parsed : {parse_u64(c.text), parse_count(c.text)}) {
      if (c.value) {
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, *c.value) << c.text;
      } else {
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.reason) << c.text;
      }
    }
  }
}

TEST(ConfigNumbers, PacketCapRefusesZero) {
  EXPECT_EQ(parse_nonzero_count("1").value(), 1u);
  for (std::string_view zero : {"0", "00", "+0"}) {
    ASSERT_FALSE(parse_nonzero_count(zero).has_value()) << zero;
    EXPECT_EQ(parse_nonzero_count(zero).error(), "number would be zero for non-zero type");
  }
  EXPECT_EQ(parse_nonzero_count("").error(), "cannot parse integer from empty string");
}

TEST(ConfigAddresses, Ipv4NeedsFourPlainDecimalOctets) {
  EXPECT_EQ(parse_ipv4_address("127.0.0.1").value().to_string(), "127.0.0.1");
  EXPECT_EQ(parse_ipv4_address("255.255.255.255").value().to_string(), "255.255.255.255");
  EXPECT_EQ(parse_ipv4_address("0.0.0.0").value().to_string(), "0.0.0.0");
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ",
                               "0x7f.0.0.1", "1..2.3", "1.2.3.-4", "1234.1.1.1", "localhost"}) {
    const auto address = parse_ipv4_address(bad);
    ASSERT_FALSE(address.has_value()) << bad;
    EXPECT_EQ(address.error(), "invalid IPv4 address syntax") << bad;
  }
}

TEST(ConfigAddresses, SocketAddressesRoundTripToTheirTextForm) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"[::102:304]:1", "[::102:304]:1"},
  };
  for (const auto& [text, written] : good) {
    const auto address = parse_socket_address(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(address->to_string(), written);
  }
  for (std::string_view bad :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]", "[::1]80", "[::1:80",
        "localhost:80", "1.2.3.4:-1", "[1.2.3.4]:80", "[fe80::1%1]:80"}) {
    const auto address = parse_socket_address(bad);
    ASSERT_FALSE(address.has_value()) << bad;
    EXPECT_EQ(address.error(), "invalid socket address syntax") << bad;
  }
}

TEST(ConfigWords, YesNoWordsIgnoreCase) {
  for (std::string_view yes : {"y", "yes", "t", "true", "on", "1", "YES", "True", "On"}) {
    EXPECT_EQ(parse_yes_no_word(yes).value(), true) << yes;
  }
  for (std::string_view no : {"n", "no", "f", "false", "off", "0", "NO", "False", "OFF"}) {
    EXPECT_EQ(parse_yes_no_word(no).value(), false) << no;
  }
  for (std::string_view bad : {"", "maybe", "2", "enable", " true"}) {
    ASSERT_FALSE(parse_yes_no_word(bad).has_value()) << bad;
    EXPECT_EQ(parse_yes_no_word(bad).error(), "value was not a boolean");
  }
}

TEST(ConfigEnumerations, MatchCommandLineValuesWithOrWithoutCase) {
  EXPECT_EQ(match_log_level("INFO", true), LogLevel::Info);
  EXPECT_EQ(match_log_level("Info", true), LogLevel::Info);
  EXPECT_EQ(match_log_level("INFO", false), std::nullopt);
  EXPECT_EQ(match_log_level("verbose", true), std::nullopt);
  EXPECT_EQ(match_log_level(" info", true), std::nullopt);
  EXPECT_EQ(match_deployment_model("ECS_FARGATE", true), DeploymentModel::EcsFargate);
  EXPECT_EQ(match_deployment_model("Ecs_Fargate", true), DeploymentModel::EcsFargate);
  EXPECT_EQ(match_deployment_model("ecs-fargate", true), std::nullopt);
  EXPECT_EQ(match_deployment_model("virtual_appliance", false), DeploymentModel::VirtualAppliance);
}

TEST(ConfigEnumerations, ParseLogLevelLowerCasesAndQuotesTheLoweredText) {
  EXPECT_EQ(parse_log_level("DEBUG").value(), LogLevel::Debug);
  EXPECT_EQ(parse_log_level("off").value(), LogLevel::Off);
  const auto bad = parse_log_level("Verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid log level 'verbose'");
}

TEST(ConfigEnumerations, TerminationStrategyFallsBackToSigkillWithAWarning) {
  testing::LogCapture capture;
  EXPECT_EQ(parse_termination_strategy("sigkill"), TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(parse_termination_strategy("immediate"), TerminationStrategy::Immediate);
  EXPECT_TRUE(capture.records().empty());

  EXPECT_EQ(parse_termination_strategy("SIGKILL"), TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(parse_termination_strategy("Immediate"), TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(parse_termination_strategy(""), TerminationStrategy::AwaitSigkill);
  EXPECT_THAT(
      capture.records(),
      ::testing::ElementsAre(
          testing::CapturedRecord{Level::Warn, "kestro_types",
                                  "Unknown termination strategy 'SIGKILL', defaulting to sigkill."},
          testing::CapturedRecord{
              Level::Warn, "kestro_types",
              "Unknown termination strategy 'Immediate', defaulting to sigkill."},
          testing::CapturedRecord{Level::Warn, "kestro_types",
                                  "Unknown termination strategy '', defaulting to sigkill."}));
}

TEST(ConfigUrls, ControllerUrlMustBeHttpOrHttps) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"https://controller.example.com:8443", "https://controller.example.com:8443/"},
      {"https://controller.example.com:8443/", "https://controller.example.com:8443/"},
      {"HTTP://LOCALHOST:80", "http://localhost/"},
      {"http://localhost:8080", "http://localhost:8080/"},
  };
  for (const auto& [text, href] : accepted) {
    const auto url = parse_agent_controller_url(text);
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error();
    EXPECT_EQ(url->href(), href);
  }
  const std::string kFormat =
      "The value of KESTRO_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". "
      "Got: ";
  const std::pair<std::string_view, std::string> rejected[] = {
      {"ftp://files.example.com", kFormat + "ftp://files.example.com/"},
      {"localhost:8080", kFormat + "localhost:8080"},
      {"127.0.0.1:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
  };
  for (const auto& [text, reason] : rejected) {
    const auto url = parse_agent_controller_url(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error(), reason) << text;
  }
}

TEST(ConfigUrls, ProbeUrlsTakeAnyScheme) {
  EXPECT_EQ(parse_absolute_url("ftp://x").value().href(), "ftp://x/");
  EXPECT_EQ(parse_absolute_url("mailto:a@b").value().href(), "mailto:a@b");
  EXPECT_EQ(parse_absolute_url("/relative").error(), "relative URL without a base");
}

TEST(ConfigUrls, TrustedIssuerDomainsAreHosts) {
  auto domain = parse_trusted_issuer_domain("Issuer.EXAMPLE.com");
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(domain->kind(), net::Host::Kind::Domain);
  EXPECT_EQ(domain->text(), "issuer.example.com");

  auto v4 = parse_trusted_issuer_domain("100.200.100.100");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->kind(), net::Host::Kind::Ipv4);
  EXPECT_EQ(v4->ipv4().to_string(), "100.200.100.100");

  auto v6 = parse_trusted_issuer_domain("[::1]");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->kind(), net::Host::Kind::Ipv6);
  EXPECT_EQ(v6->ipv6().to_string(), "::1");

  const std::pair<std::string, std::string_view> failures[] = {
      {"", "empty host"},
      {"1.2.3.999", "invalid IPv4 address"},
      {"bad host", "invalid international domain name"},
      {"a/b", "invalid international domain name"},
      {"[::1", "invalid IPv6 address"},
      {"[zz]", "invalid IPv6 address"},
  };
  for (const auto& [text, reason] : failures) {
    const auto host = parse_trusted_issuer_domain(text);
    ASSERT_FALSE(host.has_value()) << text;
    EXPECT_EQ(host.error(), "Invalid trusted issuer domain '" + text + "': " + std::string(reason) +
                                ". Please provide a valid domain.");
  }
}

}  // namespace
}  // namespace kestro::types
