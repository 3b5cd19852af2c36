#include "kestro/proxy/dns_forward_lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <string>
#include <type_traits>

#include "kestro/testing/net/fake_dns_server.hpp"
#include "kestro/testing/net/private_resolver.hpp"
#include "kestro/testing/proxy/dns_forward_lookup_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy {
namespace {

namespace ip = boost::asio::ip;

static_assert(!std::is_abstract_v<MockDnsForwardLookup>, "the double overrides every operation");

core::Result<ip::tcp::endpoint> resolve(std::string_view host_port) {
  const SystemDnsForwardLookup lookup;
  return testing::run(lookup.resolve(host_port));
}

struct LiteralCase {
  std::string_view text;
  std::string_view address;
  std::uint16_t port;
};

class LiteralAddresses : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralAddresses, AreTheAddress) {
  const auto& c = GetParam();
  const auto resolved = resolve(c.text);
  ASSERT_TRUE(resolved.has_value()) << c.text << ": " << resolved.error().message();
  EXPECT_EQ(*resolved, ip::tcp::endpoint(ip::make_address(c.address), c.port)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiteralAddresses,
    ::testing::Values(LiteralCase{"127.0.0.1:8080", "127.0.0.1", 8080},
                      LiteralCase{"192.0.2.7:0", "192.0.2.7", 0},
                      LiteralCase{"[::1]:443", "::1", 443},
                      LiteralCase{"[2001:db8::1]:65535", "2001:db8::1", 65535},
                      // Stays an IPv6 address, which the loop check treats as loopback.
                      LiteralCase{"[::ffff:127.0.0.1]:8000", "::ffff:127.0.0.1", 8000}));

TEST(SystemDnsForwardLookup, ResolvesLocalhostToALoopbackAddress) {
  const auto resolved = resolve("localhost:8443");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_TRUE(resolved->address().is_loopback()) << resolved->address().to_string();
  EXPECT_EQ(resolved->port(), 8443);
}

TEST(SystemDnsForwardLookup, ANameThatDoesNotResolveGivesTheResolversText) {
  // The ".invalid" top-level domain never resolves; a resolver answers it at once.
  const auto resolved = resolve("kestro-lookup-test.invalid:443");
  ASSERT_FALSE(resolved.has_value());
  namespace error = boost::asio::error;
  EXPECT_THAT(resolved.error().message(),
              ::testing::AnyOf(boost::system::error_code(error::host_not_found).message(),
                               boost::system::error_code(error::host_not_found_try_again).message(),
                               boost::system::error_code(error::no_data).message(),
                               boost::system::error_code(error::no_recovery).message()));
}

TEST(SystemDnsForwardLookup, ANameThatNeverAnswersIsGivenUpAtTheLimit) {
  // The DNS server's own time-out lies far beyond the limit.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:30 attempts:1");
  auto dns = testing::FakeDnsServer::start();
  ASSERT_TRUE(dns) << dns.error().message();
  (*dns)->never_answer("never.test");
  const auto limit = std::chrono::milliseconds(300);
  const SystemDnsForwardLookup lookup(limit);
  const auto started = std::chrono::steady_clock::now();
  const auto resolved = testing::run(lookup.resolve("never.test:443"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(),
            boost::system::error_code(boost::asio::error::timed_out).message());
  EXPECT_GE((*dns)->questions_for("never.test"), 1u);
}

class MalformedTexts : public ::testing::TestWithParam<std::string_view> {};

TEST_P(MalformedTexts, AreInvalidSocketAddresses) {
  const auto resolved = resolve(GetParam());
  ASSERT_FALSE(resolved.has_value()) << GetParam();
  EXPECT_EQ(resolved.error().message(), "invalid socket address") << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedTexts,
                         ::testing::Values("127.0.0.1", "localhost", "localhost:", "localhost:http",
                                           "localhost:65536", "localhost:-1", ":443", "[::1]",
                                           "[]:443", "::1", "::1:443", "[127.0.0.1]:80",
                                           "[localhost]:80", ""));

}  // namespace
}  // namespace kestro::proxy
