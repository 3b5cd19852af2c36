#include "kestro/proxy/protocols/http/filters/loop_blocker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/dns_forward_lookup_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace ip = boost::asio::ip;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using ::testing::StrictMock;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::loop_blocker";
constexpr std::string_view kLoop = "Agent Proxy not allowed to connect to itself.";
constexpr std::uint16_t kHttpListener = 18000;

boost::asio::awaitable<core::Result<ip::tcp::endpoint>> answer(
    core::Result<ip::tcp::endpoint> result) {
  co_return result;
}

ip::tcp::endpoint endpoint(std::string_view address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

// The outcome for a request that was checked and let through.
void expect_forwarded(const shared::BaseContext& context, const WorkloadMessage& message) {
  EXPECT_TRUE(message.request.has_value());
  EXPECT_FALSE(message.response.has_value());
  EXPECT_FALSE(context.response_produced);
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kInfo);
}

void expect_refused(const shared::BaseContext& context, const WorkloadMessage& message,
                    const LogCapture& logs) {
  EXPECT_FALSE(message.request.has_value());
  ASSERT_TRUE(message.response.has_value());
  EXPECT_EQ(message.response->head.result_int(), 403u);
  EXPECT_EQ(message.response->body.bytes(), kLoop);
  EXPECT_TRUE(context.response_produced);
  EXPECT_EQ(context.error_message, kLoop);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
  EXPECT_EQ(
      testing::without_step_lines(logs.records_for(kTarget)),
      (std::vector<CapturedRecord>{{Level::Error, std::string(kTarget), std::string(kLoop)}}));
}

struct LoopCase {
  std::string_view name;
  std::string_view target;
  // What the lookup is asked for and what it answers (an address or an error text).
  std::string_view looked_up;
  std::variant<ip::tcp::endpoint, std::string> answer;
  bool refused;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopBlockerWithLookup : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopBlockerWithLookup, Decides) {
  const auto& c = GetParam();
  ListenerPortCell listeners;
  listeners.set(make_listener_port_map(kHttpListener));
  StrictMock<MockDnsForwardLookup> lookup;
  core::Result<ip::tcp::endpoint> result =
      std::holds_alternative<ip::tcp::endpoint>(c.answer)
          ? core::Result<ip::tcp::endpoint>(std::get<ip::tcp::endpoint>(c.answer))
          : core::Result<ip::tcp::endpoint>(core::fail(std::get<std::string>(c.answer)));
  EXPECT_CALL(lookup, resolve(std::string_view(c.looked_up))).WillOnce([result](std::string_view) {
    return answer(result);
  });
  LoopBlocker blocker(lookup, listeners);
  shared::BaseContext context;
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, c.target, {{"Host", "ignored.example"}}));
  const LogCapture logs;

  testing::run_filter(blocker, context, message);

  if (c.refused) {
    expect_refused(context, message, logs);
    return;
  }
  expect_forwarded(context, message);
  std::vector<CapturedRecord> expected;
  if (const auto* error = std::get_if<std::string>(&c.answer)) {
    expected.push_back(
        {Level::Warn, std::string(kTarget),
         fmt::format("Unable to resolve the address {}. Error message: {}", c.looked_up, *error)});
  }
  EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopBlockerWithLookup,
    ::testing::Values(LoopCase{"LoopbackOnAListener", "http://127.0.0.1:18000/p?q=1",
                               "127.0.0.1:18000", endpoint("127.0.0.1", kHttpListener), true},
                      LoopCase{"LoopbackOnTheAllTrafficListener", "http://127.0.0.1:38080/",
                               "127.0.0.1:38080", endpoint("127.0.0.1", kAllTrafficPort), true},
                      LoopCase{"LoopbackOnAnotherPort", "http://127.0.0.1:18001/",
                               "127.0.0.1:18001", endpoint("127.0.0.1", 18001), false},
                      // Only the first address counts, and it is the one the lookup gives.
                      LoopCase{"NameResolvingToLoopback", "https://loop.example:18000/",
                               "loop.example:18000", endpoint("127.0.0.1", kHttpListener), true},
                      LoopCase{"Ipv6LoopbackKeepsItsBrackets", "http://[::1]:18000/", "[::1]:18000",
                               endpoint("::1", kHttpListener), true},
                      // Linux delivers a connection to an unspecified address to the host itself.
                      LoopCase{"UnspecifiedIpv4OnAListener", "http://0.0.0.0:18000/x",
                               "0.0.0.0:18000", endpoint("0.0.0.0", kHttpListener), true},
                      LoopCase{"UnspecifiedIpv6OnAListener", "http://[::]:18000/x", "[::]:18000",
                               endpoint("::", kHttpListener), true},
                      LoopCase{"UnspecifiedOnAnotherPort", "http://0.0.0.0:18001/x",
                               "0.0.0.0:18001", endpoint("0.0.0.0", 18001), false},
                      LoopCase{"OtherHostOnAListenerPort", "http://192.0.2.7:18000/",
                               "192.0.2.7:18000", endpoint("192.0.2.7", kHttpListener), false},
                      LoopCase{"NameThatDoesNotResolve", "http://nowhere.example:80/",
                               "nowhere.example:80", std::string("Host not found (authoritative)"),
                               false}));

// The check looks up the destination decided for the request, the one forwarding connects to,
// never the target's text: an escaped host there is no other destination.
TEST(LoopBlocker, LooksUpTheDecidedDestination) {
  ListenerPortCell listeners;
  listeners.set(make_listener_port_map(kHttpListener));
  struct Case {
    std::string host;
    shared::Destination::HostKind kind;
    std::string_view looked_up;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", shared::Destination::HostKind::kIpv4, "127.0.0.1:18000"},
      {"::1", shared::Destination::HostKind::kIpv6, "[::1]:18000"},
      {"localhost", shared::Destination::HostKind::kName, "localhost:18000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    StrictMock<MockDnsForwardLookup> lookup;
    EXPECT_CALL(lookup, resolve(c.looked_up)).WillOnce([](std::string_view) {
      return answer(endpoint("127.0.0.1", kHttpListener));
    });
    LoopBlocker blocker(lookup, listeners);
    shared::BaseContext context;
    auto& decision = context.target.destination();
    decision.outcome = shared::DestinationDecision::Outcome::kDecided;
    decision.value = shared::Destination{"http", c.host, c.kind, kHttpListener};
    auto message = testing::message_with(testing::make_request(
        beast_http::verb::get, "http://127%2E0%2E0%2E1:9/p", {{"Host", "127%2E0%2E0%2E1:9"}}));
    const LogCapture logs;

    testing::run_filter(blocker, context, message);

    expect_refused(context, message, logs);
  }
}

TEST(LoopBlocker, RefusesTheProxyItselfWithTheSystemLookup) {
  ListenerPortCell listeners;
  listeners.set(make_listener_port_map(kHttpListener));
  LoopBlocker blocker(standard_dns_forward_lookup(), listeners);
  for (const std::string_view target :
       {"http://127.0.0.1:18000/p", "http://[::ffff:127.0.0.1]:18000/p"}) {
    SCOPED_TRACE(target);
    shared::BaseContext context;
    auto message = testing::message_with(
        testing::make_request(beast_http::verb::get, target, {{"Host", "x"}}));
    const LogCapture logs;

    testing::run_filter(blocker, context, message);

    expect_refused(context, message, logs);
  }

  shared::BaseContext context;
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "http://127.0.0.1:18001/p", {{"Host", "x"}}));
  testing::run_filter(blocker, context, message);
  expect_forwarded(context, message);
}

// The host's interfaces as a test gives them.
class FixedListing final : public InterfaceListing {
 public:
  core::Result<std::vector<InterfaceAddress>> interface_addresses() const override {
    return std::vector<InterfaceAddress>{{"lo", ip::make_address("127.0.0.1")},
                                         {"eth0", ip::make_address("192.0.2.10")}};
  }
};

TEST(LoopBlocker, RefusesTheHostsOwnAddressOnAWildcardListener) {
  ListenerPortCell ports;
  ports.set(make_listener_port_map(kHttpListener));
  const FixedListing listing;
  const shared::HostAddressCache host(listing);
  for (const bool wildcard : {true, false}) {
    SCOPED_TRACE(wildcard ? "bound to 0.0.0.0" : "bound to 127.0.0.1");
    ListenerAddressCell addresses;
    addresses.set({{ip::make_address(wildcard ? "0.0.0.0" : "127.0.0.1"), kHttpListener}});
    StrictMock<MockDnsForwardLookup> lookup;
    EXPECT_CALL(lookup, resolve(std::string_view("own.example:18000")))
        .WillOnce([](std::string_view) { return answer(endpoint("192.0.2.10", kHttpListener)); });
    LoopBlocker blocker(lookup, ports, addresses, host);
    shared::BaseContext context;
    auto message = testing::message_with(testing::make_request(
        beast_http::verb::get, "http://own.example:18000/x", {{"Host", "own.example"}}));
    const LogCapture logs;

    testing::run_filter(blocker, context, message);

    if (wildcard) {
      expect_refused(context, message, logs);
    } else {
      expect_forwarded(context, message);
    }
  }
}

TEST(LoopBlocker, LetsATargetWithoutHostAndPortGoOnWithAWarning) {
  for (const std::string_view target : {"/p?token=secret", "http://h.example/p", "http://:80/p"}) {
    SCOPED_TRACE(target);
    StrictMock<MockDnsForwardLookup> lookup;
    LoopBlocker blocker(lookup);
    shared::BaseContext context;
    auto message = testing::message_with(testing::make_request(beast_http::verb::get, target));
    const LogCapture logs;

    testing::run_filter(blocker, context, message);

    expect_forwarded(context, message);
    const auto records = logs.records_for(kTarget);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, Level::Warn);
    EXPECT_EQ(records[1].message.find("secret"), std::string::npos) << records[1].message;
  }
}

TEST(LoopBlocker, DoesNothingWithoutARequest) {
  StrictMock<MockDnsForwardLookup> lookup;
  LoopBlocker blocker(lookup);
  shared::BaseContext context;
  WorkloadMessage message;
  const LogCapture logs;

  testing::run_filter(blocker, context, message);

  EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
