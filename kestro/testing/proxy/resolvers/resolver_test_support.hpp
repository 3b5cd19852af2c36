#pragma once

// Test-only support for the resolver and directive-fetcher tests: the in-process control plane
// reached through the real ControlPlaneClient, fixed assessments in place of platform probing, a
// manual clock, GetPolicy answers built from directive documents, and the parts of a credential
// resolution.

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/controlplane/cusp_commander_messages.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"
#include "kestro/proxy/resolvers/directive.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::resolvers::testing {

using kestro::testing::controlplane::Answer;
using kestro::testing::controlplane::FakeControlPlane;
using nlohmann::json;

// A directive document whose endpoint is `host`:`port`, with a complete client workload.
inline json directive_for(std::string_view host, std::uint16_t port = 443) {
  json endpoint = {{"applicationProtocol", "HTTP"},
                   {"tls", true},
                   {"transportProtocol", "TCP"},
                   {"host", host},
                   {"port", port}};
  return kestro::testing::directive::base_directive(std::move(endpoint));
}

// A GetPolicy answer with `policy` as its text and, when given, "cache-control: max-age=<n>".
inline Answer policy_text_answer(std::string policy, std::optional<std::string> max_age) {
  kestro::PolicyResponse response;
  response.set_policy(std::move(policy));
  Answer answer = Answer::reply(response);
  if (max_age) answer.headers.emplace_back("cache-control", "max-age=" + *max_age);
  return answer;
}
inline Answer policy_answer(const json& directive, std::optional<std::string> max_age) {
  return policy_text_answer(directive.dump(), std::move(max_age));
}

// A GetCredentials answer carrying `credentials` (a JSON array of {"name", "value"} objects) and,
// when given, "cache-control: max-age=<n>".
inline Answer credentials_answer(const json& credentials, std::optional<std::string> max_age) {
  kestro::CredentialsResponse response;
  response.set_credentials(json{{"version", "1"}, {"credentials", credentials}}.dump());
  Answer answer = Answer::reply(response);
  if (max_age) answer.headers.emplace_back("cache-control", "max-age=" + *max_age);
  return answer;
}

// A request for `host`:443 from `source_ip`:`source_port` through proxy port 8000.
inline directive::DirectiveRequest request_for(std::string host, std::string_view source_ip,
                                               std::uint16_t source_port) {
  return directive::DirectiveRequest({boost::asio::ip::make_address(source_ip), source_port},
                                     std::move(host), 443, "TCP", 8000);
}

inline boost::asio::awaitable<assessment::Assessments> hand_over(
    assessment::Assessments assessments) {
  co_return assessments;
}

// Gives the same assessments to every caller and remembers whom it was asked for.
class FixedAssessments {
 public:
  explicit FixedAssessments(assessment::Assessments assessments)
      : assessments_(std::move(assessments)) {}

  ClientAssessmentGathering gathering() {
    return [this](boost::asio::ip::tcp::endpoint client) {
      std::lock_guard lock(mutex_);
      asked_.push_back(client);
      return hand_over(assessments_);
    };
  }
  // The same as a plain call, which answers at once unless `hold` made it say it would wait.
  ClientAssessmentGatheringNow gathering_now() {
    return [this](boost::asio::ip::tcp::endpoint client)
               -> std::shared_ptr<const assessment::Assessments> {
      std::lock_guard lock(mutex_);
      if (held_) return nullptr;
      asked_.push_back(client);
      return std::make_shared<const assessment::Assessments>(assessments_);
    };
  }
  // While held, gathering_now() gives none, as when a source must be asked.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  std::vector<boost::asio::ip::tcp::endpoint> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  assessment::Assessments assessments_;
  std::vector<boost::asio::ip::tcp::endpoint> asked_;
  bool held_ = false;
};

// Assessments with a workload part and an identity token, so that both documents are non-empty
// and the agent document carries a bearer secret.
inline assessment::Assessments sample_assessments(std::string identity_token) {
  assessment::Assessments assessments;
  assessments.agent_assessment.github = assessment::OidcTokenWorkloadAssessment{identity_token};
  assessments.workload_assessment.emplace();
  return assessments;
}

inline boost::asio::awaitable<void> store_transport(
    std::shared_ptr<controlplane::connection::BearerTokenInjector> transport) {
  auto state = co_await controlplane::connection::lock_control_plane_connection();
  state->transport = std::move(transport);
}

// The in-process control plane reached through the production ControlPlaneClient over the
// process-wide connection record, which each test leaves without a transport.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto token =
        kestro::testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
    kestro::testing::run(
        store_transport(std::make_shared<controlplane::connection::BearerTokenInjector>(
            controlplane::open_cusp_commander_channel(::kestro::testing::test_runtime().executor(),
                                                      fake_.address(), nullptr),
            controlplane::connection::fixed_token_manager(token))));
  }
  void TearDown() override { kestro::testing::run(store_transport(nullptr)); }

  DirectiveResolverServices services() {
    return {gathering_.gathering(), clock_, gathering_.gathering_now()};
  }
  cache::DirectiveCacheHandle enabled_cache() {
    return cache::make_directive_cache_handle(std::make_unique<cache::DirectiveCache>(clock_));
  }

  // The documents the control plane receives for a request.
  kestro::PolicyRequest policy_request(std::size_t index) const {
    const auto calls = fake_.calls("GetPolicy");
    if (index >= calls.size()) {
      ADD_FAILURE() << "no GetPolicy call " << index;
      return {};
    }
    return calls[index].request_as<kestro::PolicyRequest>();
  }

  static constexpr std::string_view kToken = "sentinel-identity-token-6f1d2c";
  FakeControlPlane fake_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  FixedAssessments gathering_{sample_assessments(std::string(kToken))};
  std::shared_ptr<controlplane::ControlPlaneClient> client_ =
      controlplane::make_grpc_control_plane_client();
};

// The credential resolution's parts around the in-process control plane: a cache, the services, a
// context and a request.
class CredentialResolutionTest : public ControlPlaneTest {
 protected:
  std::size_t credential_calls() const { return fake_.calls("GetCredentials").size(); }

  // The purge task is never run: the tests stand on the clock's expiry boundary themselves.
  boost::asio::io_context purge_io_;
  CredentialCache cache_{purge_io_.get_executor(), std::chrono::seconds(60), clock_,
                         cache::CredentialCacheKeyHash(1, 2)};
  CredentialResolverServices services_{gathering_.gathering(), clock_};
  protocols::shared::BaseContext context_;
  directive::DirectiveRequest request_ = request_for("api.example.com", "10.0.0.5", 50000);
};

// An error as failure output shows it: the kind's name and the quoted message,
// `DirectiveHostMismatch("Directive host 'a' ...")`.
inline std::string debug_string(const ResolverError& error) {
  const char* kind = "CannotGetDirective";
  switch (error.kind()) {
    case ResolverError::Kind::CannotGetDirective:
      break;
    case ResolverError::Kind::CannotParseDirective:
      kind = "CannotParseDirective";
      break;
    case ResolverError::Kind::CannotGetCredential:
      kind = "CannotGetCredential";
      break;
    case ResolverError::Kind::DirectiveHostMismatch:
      kind = "DirectiveHostMismatch";
      break;
  }
  return std::string(kind) + "(" + ::kestro::controlplane::debug_quoted(error.message()) + ")";
}

}  // namespace kestro::proxy::resolvers::testing
