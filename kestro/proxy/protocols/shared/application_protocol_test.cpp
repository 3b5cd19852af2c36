#include "kestro/proxy/protocols/shared/application_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::proxy::protocols::shared {
namespace {

TEST(ApplicationProtocol, LabelTextsAndValues) {
  const std::pair<ApplicationProtocol, std::string_view> table[] = {
      {ApplicationProtocol::Unspecified, "unspecified"},
      {ApplicationProtocol::Postgres, "postgres"},
      {ApplicationProtocol::Redshift, "redshift"},
      {ApplicationProtocol::MySQL, "mysql"},
      {ApplicationProtocol::HTTP, "http"},
      {ApplicationProtocol::Redis, "redis"},
      {ApplicationProtocol::Snowflake, "snowflake"},
  };
  int value = 0;
  for (const auto& [protocol, text] : table) {
    EXPECT_EQ(static_cast<int>(protocol), value++) << text;
    EXPECT_EQ(application_protocol_text(protocol), text);
  }
}

struct NameCase {
  std::optional<std::string_view> name;
  ApplicationProtocol expected;
};

class ApplicationProtocolFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ApplicationProtocolFromName, ExactCaseSensitiveNames) {
  const auto& c = GetParam();
  EXPECT_EQ(application_protocol_from_name(c.name), c.expected)
      << (c.name ? std::string(*c.name) : std::string("(none)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationProtocolFromName,
    ::testing::Values(NameCase{"HTTP", ApplicationProtocol::HTTP},
                      NameCase{"MySQL", ApplicationProtocol::MySQL},
                      NameCase{"Redis", ApplicationProtocol::Redis},
                      NameCase{"Postgres", ApplicationProtocol::Postgres},
                      NameCase{"PostgreSQL", ApplicationProtocol::Postgres},
                      NameCase{"Redshift", ApplicationProtocol::Redshift},
                      NameCase{"Amazon Redshift", ApplicationProtocol::Redshift},
                      NameCase{"Snowflake", ApplicationProtocol::Snowflake},
                      NameCase{std::nullopt, ApplicationProtocol::Unspecified},
                      NameCase{"", ApplicationProtocol::Unspecified},
                      NameCase{"postgresql", ApplicationProtocol::Unspecified},
                      NameCase{"http", ApplicationProtocol::Unspecified},
                      NameCase{"HTTP ", ApplicationProtocol::Unspecified},
                      NameCase{"Amazon  Redshift", ApplicationProtocol::Unspecified},
                      NameCase{"unspecified", ApplicationProtocol::Unspecified}));

TEST(ApplicationProtocolFromName, TakesTheDirectivesOptionalText) {
  const std::optional<std::string> from_directive = "Snowflake";
  EXPECT_EQ(application_protocol_from_name(from_directive), ApplicationProtocol::Snowflake);
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
