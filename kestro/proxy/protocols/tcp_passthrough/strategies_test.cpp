#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestro::proxy::protocols::tcp_passthrough {
namespace {

using namespace std::string_view_literals;

enum class Rule { ClientSide, Redis, Mysql };

struct IdentifyCase {
  std::string_view name;
  Rule rule;
  std::string_view bytes;
  std::optional<IdentifiedProtocol> expected;
};

const ProtocolIdentificationStrategy& strategy_for(Rule rule) {
  static const ClientSideStrategies client_side;
  static const RedisStrategy redis;
  static const MysqlStrategy mysql;
  switch (rule) {
    case Rule::ClientSide:
      return client_side;
    case Rule::Redis:
      return redis;
    case Rule::Mysql:
      return mysql;
  }
  return client_side;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Identify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, FirstBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(strategy_for(c.rule).try_identify(as_bytes(c.bytes)), c.expected);
}

constexpr auto kHttp = IdentifiedProtocol::Http;
constexpr auto kPostgres = IdentifiedProtocol::Postgres;
constexpr auto kRedis = IdentifiedProtocol::Redis;
constexpr auto kMysql = IdentifiedProtocol::Mysql;
constexpr std::optional<IdentifiedProtocol> kNone;

INSTANTIATE_TEST_SUITE_P(
    Cases, Identify,
    ::testing::Values(
        // HTTP: every method with its space, upper case, in full.
        IdentifyCase{"GetRequestLine", Rule::ClientSide, "GET / HT", kHttp},
        IdentifyCase{"PutExactlyFourBytes", Rule::ClientSide, "PUT ", kHttp},
        IdentifyCase{"HeadWithoutSpace", Rule::ClientSide, "HEAD", kNone},
        IdentifyCase{"Head", Rule::ClientSide, "HEAD / H", kHttp},
        IdentifyCase{"Post", Rule::ClientSide, "POST /a ", kHttp},
        IdentifyCase{"Delete", Rule::ClientSide, "DELETE /", kHttp},
        IdentifyCase{"Connect", Rule::ClientSide, "CONNECT ", kHttp},
        IdentifyCase{"ConnectCut", Rule::ClientSide, "CONNECT", kNone},
        IdentifyCase{"Trace", Rule::ClientSide, "TRACE / ", kHttp},
        IdentifyCase{"Patch", Rule::ClientSide, "PATCH / ", kHttp},
        IdentifyCase{"Options", Rule::ClientSide, "OPTIONS ", kNone},
        IdentifyCase{"GetThreeBytes", Rule::ClientSide, "GET", kNone},
        IdentifyCase{"LowerCase", Rule::ClientSide, "get / ht", kNone},
        IdentifyCase{"GetWithoutSpace", Rule::ClientSide, "GET/ HTT", kNone},
        // Postgres: the code at bytes 4 to 7, with all 8 bytes; the length is not looked at.
        IdentifyCase{"PostgresStartup", Rule::ClientSide, "\x00\x00\x00\x29\x00\x03\x00\x00"sv,
                     kPostgres},
        IdentifyCase{"PostgresSslRequest", Rule::ClientSide, "\x00\x00\x00\x08\x04\xd2\x16\x2f"sv,
                     kPostgres},
        IdentifyCase{"PostgresCancelRequest", Rule::ClientSide,
                     "\x00\x00\x00\x10\x04\xd2\x16\x2e"sv, kPostgres},
        IdentifyCase{"PostgresAnyLength", Rule::ClientSide, "\xff\xff\xff\xff\x00\x03\x00\x00"sv,
                     kPostgres},
        IdentifyCase{"PostgresSevenBytes", Rule::ClientSide, "\x00\x00\x00\x08\x04\xd2\x16"sv,
                     kNone},
        IdentifyCase{"PostgresProtocolTwo", Rule::ClientSide, "\x00\x00\x00\x08\x00\x02\x00\x00"sv,
                     kNone},
        IdentifyCase{"PostgresGssRequest", Rule::ClientSide, "\x00\x00\x00\x08\x04\xd2\x16\x30"sv,
                     kNone},
        // Redis: an asterisk and at least one digit.
        IdentifyCase{"RedisArrayHeader", Rule::ClientSide, "*3\r\n$3\r\n", kRedis},
        IdentifyCase{"RedisTwoBytes", Rule::ClientSide, "*1", kRedis},
        IdentifyCase{"RedisNoDigit", Rule::ClientSide, "*\r\n", kNone},
        IdentifyCase{"RedisAsteriskOnly", Rule::ClientSide, "*", kNone},
        IdentifyCase{"RedisDigitLater", Rule::ClientSide, "*a1", kNone},
        IdentifyCase{"RedisNotFirstByte", Rule::ClientSide, " *1", kNone},
        IdentifyCase{"RedisNonAsciiDigit", Rule::ClientSide, "*\xd9\xa3", kNone},
        IdentifyCase{"RedisSimpleString", Rule::ClientSide, "+PONG\r\n", kNone},
        IdentifyCase{"Empty", Rule::ClientSide, "", kNone},
        // Postgres comes before Redis when both rules match.
        IdentifyCase{"PostgresBeforeRedis", Rule::ClientSide, "*123\x00\x03\x00\x00"sv, kPostgres},
        IdentifyCase{"RedisAloneOnTheSame", Rule::Redis, "*123\x00\x03\x00\x00"sv, kRedis},
        // MySQL is a server-side rule only.
        IdentifyCase{"MysqlGreeting", Rule::Mysql, "\x4a\x00\x00\x00\x0a\x38\x2e\x30"sv, kMysql},
        IdentifyCase{"MysqlFiveBytes", Rule::Mysql, "\x4a\x00\x00\x00\x0a"sv, kMysql},
        IdentifyCase{"MysqlFourBytes", Rule::Mysql, "\x4a\x00\x00\x00"sv, kNone},
        IdentifyCase{"MysqlSequenceOne", Rule::Mysql, "\x4a\x00\x00\x01\x0a\x38\x2e\x30"sv, kNone},
        IdentifyCase{"MysqlProtocolNine", Rule::Mysql, "\x4a\x00\x00\x00\x09\x38\x2e\x30"sv, kNone},
        IdentifyCase{"MysqlGreetingFromAClient", Rule::ClientSide,
                     "\x4a\x00\x00\x00\x0a\x38\x2e\x30"sv, kNone},
        IdentifyCase{"MysqlOnHttp", Rule::Mysql, "GET / HT", kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentifiedProtocolName, IsTheEventText) {
  EXPECT_EQ(identified_protocol_name(IdentifiedProtocol::Http), "http");
  EXPECT_EQ(identified_protocol_name(IdentifiedProtocol::Postgres), "postgres");
  EXPECT_EQ(identified_protocol_name(IdentifiedProtocol::Redis), "redis");
  EXPECT_EQ(identified_protocol_name(IdentifiedProtocol::Mysql), "mysql");
}

}  // namespace
}  // namespace kestro::proxy::protocols::tcp_passthrough
