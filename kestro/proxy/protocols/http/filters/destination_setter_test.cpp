#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::destination_setter";
constexpr std::string_view kNoScheme =
    "Unable to get a URI scheme from the request. Defaulting to: http.";

struct Endpoint {
  std::uint16_t port;
  bool tls;
};

std::optional<directive::AgentProxyDirective> directive_with(std::optional<Endpoint> endpoint) {
  if (!endpoint) return std::nullopt;
  directive::AgentProxyDirective directive;
  directive::AgentProxyDirectiveServerWorkloadServiceEndpoint service_endpoint;
  service_endpoint.host = "ignored.example";
  service_endpoint.port = endpoint->port;
  service_endpoint.tls = endpoint->tls;
  directive.server_workload.service_endpoint = service_endpoint;
  return directive;
}

std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records_for(kTarget)) {
    if (record.level == Level::Warn) out.push_back(record.message);
  }
  return out;
}

struct DestinationCase {
  std::string_view name;
  beast_http::verb method;
  std::string_view target;
  // None: no Host header.
  std::optional<std::string_view> host;
  std::optional<Endpoint> endpoint;
  std::string_view rewritten;
  std::vector<std::string> warnings;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class DestinationSetterRewrites : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(DestinationSetterRewrites, TheTarget) {
  const auto& c = GetParam();
  shared::BaseContext context;
  context.directive = directive_with(c.endpoint);
  auto request = testing::make_request(c.method, c.target);
  if (c.host) request.head.insert("Host", *c.host);
  auto message = testing::message_with(std::move(request));
  const LogCapture logs;

  testing::run_filter(DestinationSetter::shared_instance(), context, message);

  ASSERT_TRUE(message.request.has_value()) << context.error_message.value_or("");
  EXPECT_EQ(message.request->head.target(), c.rewritten);
  EXPECT_EQ(message.request->head["Host"], c.host.value_or("")) << "the Host header stays";
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(warnings(logs), c.warnings);
}

using verb = beast_http::verb;

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationSetterRewrites,
    ::testing::Values(DestinationCase{"OriginForm",
                                      verb::get,
                                      "/items?x=1",
                                      "192.0.2.7:8080",
                                      std::nullopt,
                                      "http://192.0.2.7:8080/items?x=1",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"DirectiveEndpointWithTls",
                                      verb::get,
                                      "/items?x=1",
                                      "192.0.2.7:8080",
                                      Endpoint{443, true},
                                      "https://192.0.2.7:443/items?x=1",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"DirectiveEndpointWithoutTls",
                                      verb::get,
                                      "https://h.example/p",
                                      "h.example",
                                      Endpoint{8443, false},
                                      "http://h.example:8443/p",
                                      {}},
                      DestinationCase{"Ipv6WithPort",
                                      verb::get,
                                      "/items?x=1",
                                      "[2001:db8::1]:9000",
                                      std::nullopt,
                                      "http://[2001:db8::1]:9000/items?x=1",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"Ipv6WithoutPort",
                                      verb::get,
                                      "/items?x=1",
                                      "2001:db8::1",
                                      std::nullopt,
                                      "http://[2001:db8::1]:80/items?x=1",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"PortFromAbsoluteUri",
                                      verb::get,
                                      "http://192.0.2.7:8081/p",
                                      "192.0.2.7",
                                      std::nullopt,
                                      "http://192.0.2.7:8081/p",
                                      {}},
                      // The target's port counts only when it is a number within range.
                      DestinationCase{"PortZeroFromAbsoluteUri",
                                      verb::get,
                                      "https://h.example:0/p",
                                      "h.example",
                                      std::nullopt,
                                      "https://h.example:0/p",
                                      {}},
                      DestinationCase{"EmptyUriPortIsNone",
                                      verb::get,
                                      "https://h.example:/p",
                                      "h.example",
                                      std::nullopt,
                                      "https://h.example:443/p",
                                      {}},
                      DestinationCase{"UriPortOutOfRangeIsNone",
                                      verb::get,
                                      "http://h.example:65536/p",
                                      "h.example",
                                      std::nullopt,
                                      "http://h.example:80/p",
                                      {}},
                      DestinationCase{"HostPortBeatsUriPort",
                                      verb::get,
                                      "http://a.example:8081/p",
                                      "a.example:9000",
                                      std::nullopt,
                                      "http://a.example:9000/p",
                                      {}},
                      DestinationCase{"HttpsDefaultPort",
                                      verb::get,
                                      "https://api.example/p?q=1#x",
                                      "api.example",
                                      std::nullopt,
                                      "https://api.example:443/p?q=1",
                                      {}},
                      DestinationCase{"OriginFormFragmentDropped",
                                      verb::get,
                                      "/p?q=1#x",
                                      "api.example",
                                      std::nullopt,
                                      "http://api.example:80/p?q=1",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"SchemeInCapitals",
                                      verb::get,
                                      "HTTP://api.example/p",
                                      "api.example",
                                      std::nullopt,
                                      "http://api.example:80/p",
                                      {}},
                      // Host names compare and resolve in lower case; the Host header stays.
                      DestinationCase{"HostInCapitals",
                                      verb::get,
                                      "HTTP://WEB.Internal:8080/P",
                                      "WEB.Internal:8080",
                                      std::nullopt,
                                      "http://web.internal:8080/P",
                                      {}},
                      DestinationCase{"HostPortNotANumber",
                                      verb::get,
                                      "/items",
                                      "host.example:abc",
                                      std::nullopt,
                                      "http://host.example:80/items",
                                      {std::string(kNoScheme)}},
                      DestinationCase{
                          "OtherScheme",
                          verb::get,
                          "ftp://files.example/f",
                          "files.example",
                          std::nullopt,
                          "ftp://files.example:80/f",
                          {"Scheme other than HTTP or HTTPS found: ftp. Using port 80."}},
                      DestinationCase{"ConnectInAuthorityForm",
                                      verb::connect,
                                      "db.example:5432",
                                      "db.example",
                                      std::nullopt,
                                      "http://db.example:5432",
                                      {std::string(kNoScheme)}},
                      // Host names that begin like an IPv4 address (wildcard DNS services).
                      DestinationCase{"AbsoluteUriWithDottedQuadName",
                                      verb::get,
                                      "http://10.0.0.1.nip.io:8080/p?q=1",
                                      "10.0.0.1.nip.io:8080",
                                      std::nullopt,
                                      "http://10.0.0.1.nip.io:8080/p?q=1",
                                      {}},
                      DestinationCase{"PortFromAbsoluteUriWithDottedQuadName",
                                      verb::get,
                                      "https://1.2.3.4.example.com:8443",
                                      "1.2.3.4.example.com",
                                      std::nullopt,
                                      "https://1.2.3.4.example.com:8443",
                                      {}},
                      DestinationCase{"OriginFormWithDottedQuadHost",
                                      verb::get,
                                      "/p",
                                      "10.0.0.1.nip.io",
                                      std::nullopt,
                                      "http://10.0.0.1.nip.io:80/p",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"PortFromAbsoluteUriWithShortDottedQuadName",
                                      verb::get,
                                      "http://1.2.3.4.a:8081/p",
                                      "1.2.3.4.a",
                                      std::nullopt,
                                      "http://1.2.3.4.a:8081/p",
                                      {}},
                      DestinationCase{"PortFromAuthorityFormWithDottedQuadName",
                                      verb::connect,
                                      "1.2.3.4.a:5432",
                                      "1.2.3.4.a",
                                      std::nullopt,
                                      "http://1.2.3.4.a:5432",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"ConnectToDottedQuadName",
                                      verb::connect,
                                      "10.0.0.1.nip.io:443",
                                      "10.0.0.1.nip.io:443",
                                      std::nullopt,
                                      "http://10.0.0.1.nip.io:443",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"PathKeptAsReceived",
                                      verb::get,
                                      "/a/../b%2Fc?x=%20&y",
                                      "h.example",
                                      std::nullopt,
                                      "http://h.example:80/a/../b%2Fc?x=%20&y",
                                      {std::string(kNoScheme)}},
                      // Bytes that APIs use and RFC 3986 leaves out go on as written.
                      DestinationCase{"UnwiseBytesInOriginForm",
                                      verb::get,
                                      "/a[1]/b|c?filter[status]=open&fields=a|b&q={x}&x=a^b#f",
                                      "h.example",
                                      std::nullopt,
                                      "http://h.example:80/a[1]/b|c?filter[status]=open&fields=a|"
                                      "b&q={x}&x=a^b",
                                      {std::string(kNoScheme)}},
                      DestinationCase{"UnwiseBytesInAbsoluteForm",
                                      verb::get,
                                      "HTTP://10.0.0.1.nip.io/{id}/`x`?q=\"<>\"&b=\\&p=100%",
                                      "10.0.0.1.nip.io:8080",
                                      Endpoint{8443, true},
                                      "https://10.0.0.1.nip.io:8443/{id}/`x`?q=\"<>\"&b=\\&p=100%",
                                      {}}));

TEST(DestinationSetter, ARequestFromADecryptedTunnelGoesToTheTunnelsHostAndPortOverTls) {
  struct Case {
    std::string_view name;
    std::string tunnel_host;
    std::uint16_t tunnel_port;
    std::string_view target;
    std::string_view host;
    std::optional<Endpoint> endpoint;
    std::string_view rewritten;
  };
  const std::vector<Case> cases = {
      {"origin form", "nx.test", 8443, "/x?q=1", "nx.test:8443", std::nullopt,
       "https://nx.test:8443/x?q=1"},
      {"the https default port", "nx.test", 443, "/x", "NX.Test", std::nullopt,
       "https://nx.test:443/x"},
      // The scheme the client wrote inside the tunnel does not take the request out of TLS.
      {"absolute form naming http", "nx.test", 8443, "http://nx.test:8443/x", "nx.test:8443",
       std::nullopt, "https://nx.test:8443/x"},
      {"an IPv6 tunnel", "::1", 9443, "/x", "[::1]:9443", std::nullopt, "https://[::1]:9443/x"},
      // The directive's service endpoint still says where the service listens.
      {"a service endpoint without TLS", "nx.test", 8443, "/x", "nx.test:8443",
       Endpoint{8080, false}, "http://nx.test:8080/x"},
      {"a service endpoint with TLS", "nx.test", 8443, "/x", "nx.test:8443", Endpoint{9443, true},
       "https://nx.test:9443/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::BaseContext context;
    context.server_workload_host = c.tunnel_host;
    context.tunnel_port = c.tunnel_port;
    context.directive = directive_with(c.endpoint);
    auto message =
        testing::message_with(testing::make_request(verb::get, c.target, {{"Host", c.host}}));
    const LogCapture logs;

    testing::run_filter(DestinationSetter::shared_instance(), context, message);

    ASSERT_TRUE(message.request.has_value()) << context.error_message.value_or("");
    EXPECT_EQ(message.request->head.target(), c.rewritten);
    EXPECT_EQ(message.request->head["Host"], c.host) << "the Host header stays";
    EXPECT_EQ(warnings(logs), std::vector<std::string>{});
  }
}

struct RefusalCase {
  std::string_view name;
  beast_http::verb method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::string_view error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DestinationSetterRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DestinationSetterRefuses, With400) {
  const auto& c = GetParam();
  shared::BaseContext context;
  auto request = testing::make_request(c.method, c.target);
  if (c.host) request.head.insert("Host", *c.host);
  auto message = testing::message_with(std::move(request));
  const LogCapture logs;

  testing::run_filter(DestinationSetter::shared_instance(), context, message);

  EXPECT_FALSE(message.request.has_value());
  ASSERT_TRUE(message.response.has_value());
  EXPECT_EQ(message.response->head.result_int(), 400u);
  EXPECT_EQ(message.response->body.bytes(), "");
  EXPECT_TRUE(context.response_produced);
  EXPECT_EQ(context.error_message, c.error);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationSetterRefuses,
    ::testing::Values(
        RefusalCase{"HostOutsideVisibleAscii", verb::get, "/p", "h\xFF.example",
                    "Invalid destination: Host header value is not visible ASCII"},
        RefusalCase{"AuthorityFormWithoutConnect", verb::get, "db.example:5432", "db.example",
                    "Invalid destination: request target in authority form has no path"},
        // A host that is no host name or IP address is refused with a port or without one.
        RefusalCase{"HostRefusedBySplit", verb::get, "/p", "bad_host",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"HostWithTwoPorts", verb::get, "/p", "bad_host:80:90",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"HostWithAPath", verb::get, "/p", "evil.example/x?",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"HostWithUserInformation", verb::get, "/p", "user@evil.example",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"EmptyHost", verb::get, "/p", "",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"AsteriskForm", verb::options, "*", "h.example",
                    "Invalid destination: request target in asterisk form has no path"},
        RefusalCase{"TargetNotAUri", verb::get, "not a uri", "h.example",
                    "Invalid destination: request target is not a URI"},
        // A path or query takes visible bytes only; an authority takes no unwise ones.
        RefusalCase{"SpaceInTheQuery", verb::get, "/p?a=b c", "h.example",
                    "Invalid destination: request target is not a URI"},
        RefusalCase{"ByteAboveAsciiInThePath", verb::get, "/caf\xC3\xA9", "h.example",
                    "Invalid destination: request target is not a URI"},
        RefusalCase{"UnwiseByteInTheHost", verb::get, "http://a|b.example/p", "a.example",
                    "Invalid destination: request target is not a URI"},
        // Text after the port or address is no path: it neither moves the port nor reaches the
        // server workload.
        RefusalCase{"TextAfterThePort", verb::get, "http://192.0.2.7:80x/", "192.0.2.7",
                    "Invalid destination: request target is not a URI"},
        RefusalCase{"DottedQuadNameWithTwoPorts", verb::get, "/p", "10.0.0.1.nip.io:80:90",
                    "Invalid destination: Host header value does not form a URI"},
        RefusalCase{"NoHost", verb::get, "/p", std::nullopt,
                    "Invalid destination: no Host header"}));

TEST(DestinationSetter, LogsTheNewUriWithoutItsQuery) {
  shared::BaseContext context;
  auto message = testing::message_with(testing::make_request(
      verb::get, "https://api.example/v1/items?token=secret", {{"Host", "api.example"}}));
  const LogCapture logs;

  testing::run_filter(DestinationSetter::shared_instance(), context, message);

  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "Updated Destination URI: https://api.example:443/v1/items"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
  }
}

TEST(DestinationSetter, DoesNothingWithoutARequest) {
  shared::BaseContext context;
  WorkloadMessage message;
  const LogCapture logs;

  testing::run_filter(DestinationSetter::shared_instance(), context, message);

  EXPECT_FALSE(message.request || message.response);
  EXPECT_FALSE(context.error_message);
  EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
