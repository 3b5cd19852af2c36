#include "kestro/proxy/protocols/http/request_service_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace kestro::proxy::protocols::http {
namespace {

struct TargetCase {
  std::string_view name;
  shared::HeaderList headers;
  // The target, or the error's message.
  std::variant<HostHeaderTarget, std::string> expected;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetFromHostHeader : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetFromHostHeader, Gives) {
  const auto& c = GetParam();
  shared::BaseContext context;
  context.request_headers = c.headers;
  const auto target = target_from_host_header(context);
  if (const auto* expected = std::get_if<HostHeaderTarget>(&c.expected)) {
    ASSERT_TRUE(target.has_value()) << target.error().message();
    EXPECT_EQ(*target, *expected);
  } else {
    ASSERT_FALSE(target.has_value()) << target->host << ":" << target->port;
    EXPECT_EQ(target.error().message(), std::get<std::string>(c.expected));
  }
}

using T = HostHeaderTarget;

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetFromHostHeader,
    ::testing::Values(
        TargetCase{
            "PortFromTheHeader", {{"host", "api.example.com:8443"}}, T{"api.example.com", 8443}},
        TargetCase{"HeaderPortBeatsForwardedProto",
                   {{"x-forwarded-proto", "https"}, {"host", "api.example.com:8080"}},
                   T{"api.example.com", 8080}},
        TargetCase{"ForwardedHttps",
                   {{"host", "api.example.com"}, {"x-forwarded-proto", "https"}},
                   T{"api.example.com", 443}},
        TargetCase{"ForwardedHttpsInCapitals",
                   {{"host", "api.example.com"}, {"x-forwarded-proto", "HTTPS"}},
                   T{"api.example.com", 80}},
        TargetCase{"ForwardedHttp",
                   {{"host", "api.example.com"}, {"x-forwarded-proto", "http"}},
                   T{"api.example.com", 80}},
        TargetCase{"ForwardedHttpsPadded",
                   {{"host", "api.example.com"}, {"x-forwarded-proto", "https "}},
                   T{"api.example.com", 80}},
        TargetCase{"FirstForwardedProtoWins",
                   {{"host", "api.example.com"},
                    {"x-forwarded-proto", "http"},
                    {"x-forwarded-proto", "https"}},
                   T{"api.example.com", 80}},
        TargetCase{"NoForwardedProto", {{"host", "api.example.com"}}, T{"api.example.com", 80}},
        // split_host_port drops a port that is no number; the default port applies.
        TargetCase{"UnreadablePort",
                   {{"host", "api.example.com:abc"}, {"x-forwarded-proto", "https"}},
                   T{"api.example.com", 443}},
        TargetCase{"Ipv6WithPort", {{"host", "[2001:db8::1]:8443"}}, T{"2001:db8::1", 8443}},
        TargetCase{"Ipv4WithoutPort", {{"host", "192.0.2.1"}}, T{"192.0.2.1", 80}},
        TargetCase{"FirstHostWins",
                   {{"host", "first.example:1"}, {"host", "second.example:2"}},
                   T{"first.example", 1}},
        TargetCase{"FirstHostWinsEvenWhenBad",
                   {{"host", "bad_host"}, {"host", "good.example"}},
                   std::string("Invalid hostname: bad_host")},
        TargetCase{
            "MissingHost", {{"x-forwarded-proto", "https"}}, std::string("Missing host Header!")},
        TargetCase{"NoHeaders", {}, std::string("Missing host Header!")},
        TargetCase{"BadHost", {{"host", "bad_host:80"}}, std::string("Invalid hostname: bad_host")},
        TargetCase{"TwoColons", {{"host", "a:1:2"}}, std::string("Invalid host: a")}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::proxy::protocols::http
