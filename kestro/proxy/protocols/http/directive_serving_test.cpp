// A served connection whose requests take their destination from the directive that the
// in-process control plane issues (real gRPC through the production client).
#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/trust_anchors.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using resolvers::testing::directive_for;
using resolvers::testing::policy_answer;
using testing_support::get;
using testing_support::ServedConnection;

class DirectiveServingTest : public resolvers::testing::ControlPlaneTest {
 protected:
  ConnectionServices services() {
    ConnectionServices made;
    made.control_plane_client = client_;
    made.directive_cache = enabled_cache();
    return made;
  }
};

TEST_F(DirectiveServingTest, TheDirectivesEndpointDecidesPortAndTls) {
  kestro::testing::TestCa ca;
  kestro::testing::TestHttpServer secure(ca.issue_server({"localhost"}, {"127.0.0.1"}));
  secure.on("/x", kestro::testing::ScriptedReply::text(200, "over tls"));
  kestro::testing::TestHttpServer plain;
  auto anchors = ServerTrustAnchors::from_pem(ca.certificate_pem());
  ASSERT_TRUE(anchors.has_value());
  kestro::testing::run(install_server_trust_anchors(*anchors));
  fake_.answer_always("GetPolicy", policy_answer(directive_for("127.0.0.1", secure.port()), "60"));

  ServedConnection served(core::system_clock(), services());
  const std::string authority = fmt::format("127.0.0.1:{}", plain.port());
  served.send(get("http://" + authority + "/x?q=1", authority));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "over tls");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].target, "/x?q=1");
  EXPECT_TRUE(plain.requests().empty());
  // The directive request named the host and port of the Host header.
  const auto request = nlohmann::json::parse(policy_request(0).client_request());
  EXPECT_EQ(request["network"]["targetHost"], "127.0.0.1");
  EXPECT_EQ(request["network"]["targetPort"], plain.port());
  kestro::testing::run(install_server_trust_anchors(*ServerTrustAnchors::from_pem("")));
}

TEST_F(DirectiveServingTest, ADirectiveForAnotherHostChangesNothingAndIsReported) {
  kestro::testing::TestHttpServer plain;
  plain.on("/y", kestro::testing::ScriptedReply::text(200, "as asked"));
  fake_.answer_always("GetPolicy", policy_answer(directive_for("elsewhere.test", 443), "60"));
  kestro::testing::LogCapture logs;
  ServedConnection served(core::system_clock(), services());
  const std::string authority = fmt::format("127.0.0.1:{}", plain.port());
  served.send(get("http://" + authority + "/y", authority));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "as asked");
  bool reported = false;
  for (const auto& record :
       logs.records_for("kestro_proxy::protocols::http::filters::directive_fetcher")) {
    reported |= record.level == core::log::Level::Error;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
