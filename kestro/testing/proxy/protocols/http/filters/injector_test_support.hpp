#pragma once

// Test-only support for the credential injectors: a request context whose directive carries a
// given inject section, a credential cache of the test's own, and GetCredentials answers from the
// in-process control plane (real gRPC through the production client), which hands out the
// credentials that each call asks for.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestro/proxy/resolvers/credentials.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::filters::testing {

using resolvers::testing::json;

// The credential names and values that the control plane knows in these tests.
using CredentialValues = std::vector<std::pair<std::string, std::string>>;

inline json credential_list(const CredentialValues& values) {
  json list = json::array();
  for (const auto& [name, value] : values) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// A directive for api.example.com whose target's inject section is `inject`.
inline directive::AgentProxyDirective directive_with_inject(const json& inject) {
  auto parsed =
      directive::AgentProxyDirective::from_json_value(kestro::testing::directive::with_inject(
          resolvers::testing::directive_for("api.example.com"), inject));
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *std::move(parsed) : directive::AgentProxyDirective{};
}

inline json http_inject(json section) { return json{{"http", std::move(section)}}; }

// A context as the earlier filters leave it for a request from 10.0.0.5:50000 to
// api.example.com under `directive`, with `client` as its control plane.
inline shared::BaseContext injection_context(
    std::shared_ptr<controlplane::ControlPlaneClient> client,
    directive::AgentProxyDirective directive) {
  shared::BaseContext context;
  context.control_plane_client = std::move(client);
  context.client_socket_addr =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
  context.proxy_port = 8000;
  context.directive_request = resolvers::testing::request_for("api.example.com", "10.0.0.5", 50000);
  context.set_directive(std::move(directive));
  return context;
}

// The in-process control plane answers GetCredentials for exactly the names asked, from the
// values the test set; a name it does not know gets no value. With no values set, calls go on to
// the scripted answers.
class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto token =
        kestro::testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
    kestro::testing::run(resolvers::testing::store_transport(
        std::make_shared<controlplane::connection::BearerTokenInjector>(
            controlplane::open_cusp_commander_channel(::kestro::testing::test_runtime().executor(),
                                                      fake_.address(), nullptr),
            controlplane::connection::fixed_token_manager(token))));
  }
  void TearDown() override { kestro::testing::run(resolvers::testing::store_transport(nullptr)); }

  // A context as the earlier filters leave it for a request under `directive`.
  shared::BaseContext context_with(directive::AgentProxyDirective directive) {
    return injection_context(client_, std::move(directive));
  }
  shared::BaseContext context_for(const json& inject) {
    return context_with(directive_with_inject(inject));
  }

  // A JSON POST for api.example.com with a query and a password member: every injection kind
  // has something to change in it.
  static WorkloadMessage json_login_post() {
    auto request = make_request(beast_http::verb::post, "/login?key=x",
                                {{"Host", "api.example.com"},
                                 {"Content-Type", "application/json"},
                                 {"Content-Length", "16"}});
    request.body.replace(R"({"password":"p"})");
    return message_with(std::move(request));
  }

  void answer_credentials(CredentialValues values) {
    std::lock_guard lock(known_->mutex);
    known_->values = std::move(values);
  }
  std::size_t credential_calls() const { return fake_.calls("GetCredentials").size(); }

  resolvers::CredentialResolverServices credential_services() {
    return {gathering_.gathering(), clock_};
  }

 private:
  struct Known {
    std::mutex mutex;
    std::optional<CredentialValues> values;
  };
  static std::optional<resolvers::testing::Answer> answer(
      const Known& known, const kestro::testing::controlplane::RecordedCall& call) {
    if (call.method != "GetCredentials" || !known.values) return std::nullopt;
    kestro::CredentialsRequest request;
    if (!request.ParseFromString(call.request)) return std::nullopt;
    const json asked = json::parse(request.credentials_request(), nullptr, false);
    if (!asked.is_object() || !asked.contains("credentials")) return std::nullopt;
    json list = json::array();
    for (const auto& name : asked["credentials"]) {
      json value;
      for (const auto& [known_name, known_value] : *known.values) {
        if (name == known_name) value = known_value;
      }
      list.push_back({{"name", name}, {"value", value}});
    }
    return resolvers::testing::credentials_answer(list, "60");
  }
  kestro::testing::controlplane::FakeControlPlane::Options options() {
    kestro::testing::controlplane::FakeControlPlane::Options made;
    made.responder = [known = known_](const kestro::testing::controlplane::RecordedCall& call) {
      std::lock_guard lock(known->mutex);
      return answer(*known, call);
    };
    return made;
  }

  std::shared_ptr<Known> known_ = std::make_shared<Known>();

 protected:
  kestro::testing::controlplane::FakeControlPlane fake_{options()};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  resolvers::testing::FixedAssessments gathering_{
      resolvers::testing::sample_assessments("identity-token-3c9e")};
  std::shared_ptr<controlplane::ControlPlaneClient> client_ =
      controlplane::make_grpc_control_plane_client();
  // A cache of this test's own, so that no test finds another's credentials.
  // The purge task is never run, and it ends with the test: on the shared runtime its sleep on
  // the manual clock would keep the cache, the clock and itself alive for good.
  boost::asio::io_context purge_io_;
  resolvers::CredentialCache cache_{purge_io_.get_executor(), std::chrono::seconds(60), clock_};
};

}  // namespace kestro::proxy::protocols::http::filters::testing
