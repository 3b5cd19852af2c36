#include "kestro/testing/services/local_services.hpp"

#include <nlohmann/json.hpp>

#include "kestro.pb.h"
#include "kestro/testing/directive/test_helpers.hpp"

namespace kestro::testing::services {

namespace {

using kestro::testing::controlplane::Answer;
using kestro::testing::controlplane::FakeControlPlane;
using kestro::testing::controlplane::RecordedCall;

bool has_bearer_token(const RecordedCall& call) {
  const auto values = call.headers("authorization");
  return values.size() == 1 && values.front().starts_with("Bearer ") && values.front().size() > 7;
}

Answer with_max_age(Answer answer, int max_age_seconds) {
  answer.headers.emplace_back("cache-control", "max-age=" + std::to_string(max_age_seconds));
  return answer;
}

Answer policy_answer(const RecordedCall& call, const LocalServicesOptions& options) {
  kestro::PolicyRequest request;
  if (!request.ParseFromString(call.request)) {
    return Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse");
  }
  kestro::PolicyResponse response;
  response.set_policy(kestro::testing::directive::postgres_directive().dump());
  return with_max_age(Answer::reply(response), options.max_age_seconds);
}

Answer credentials_answer(const RecordedCall& call, const LocalServicesOptions& options) {
  kestro::CredentialsRequest request;
  if (!request.ParseFromString(call.request)) {
    return Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse");
  }
  const auto document = nlohmann::json::parse(request.credentials_request(), nullptr, false);
  if (!document.is_object() || !document.contains("credentials") ||
      !document["credentials"].is_array() || !document.contains("directiveId") ||
      !document["directiveId"].is_string()) {
    return Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "credentials_request does not read");
  }
  const std::string directive_id = document["directiveId"].get<std::string>();
  if (directive_id != kestro::testing::directive::kDirectiveId) {
    return Answer::failure(grpc::StatusCode::NOT_FOUND, "no access policy with id " + directive_id);
  }
  std::vector<std::string> names;
  for (const auto& name : document["credentials"]) {
    if (!name.is_string()) {
      return Answer::failure(grpc::StatusCode::INVALID_ARGUMENT, "a credential name is no text");
    }
    names.push_back(name.get<std::string>());
  }
  if (options.credentials_answer == CredentialsAnswer::kReversed) {
    std::reverse(names.begin(), names.end());
  }

  kestro::CredentialsResponse response;
  if (options.credentials_answer == CredentialsAnswer::kEmptyList) {
    response.set_credentials("[]");
  } else {
    nlohmann::ordered_json credentials = nlohmann::ordered_json::array();
    for (const auto& name : names) {
      credentials.push_back({{"name", name}, {"value", local_credential_value(name)}});
    }
    const nlohmann::ordered_json body = {{"version", "1.0.0"}, {"credentials", credentials}};
    response.set_credentials(body.dump());
  }
  Answer answer = Answer::reply(response);
  if (options.credentials_answer == CredentialsAnswer::kWithoutCacheControl) {
    return answer;
  }
  return with_max_age(std::move(answer), options.max_age_seconds);
}

std::optional<Answer> respond(const RecordedCall& call, const LocalServicesOptions& options,
                              HandlingTimes& times) {
  const auto arrived = std::chrono::steady_clock::now();
  std::optional<Answer> answer;
  if (!has_bearer_token(call)) {
    answer = Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "one bearer token is required");
  } else if (call.method == "GetPolicy") {
    answer = policy_answer(call, options);
  } else if (call.method == "GetCredentials") {
    answer = credentials_answer(call, options);
  }
  times.add(std::chrono::steady_clock::now() - arrived);
  return answer;
}

std::string listen_address(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string local_credential_value(std::string_view name) {
  return "local secret of " + std::string(name);
}

core::Result<std::unique_ptr<LocalServices>> LocalServices::start(LocalServicesOptions options) {
  std::unique_ptr<LocalServices> services(new LocalServices(std::move(options)));
  const LocalServicesOptions& o = services->options_;

  IdentityServiceOptions identity;
  identity.listen_address = o.identity_address;
  identity.port = o.identity_port;
  identity.certificate = services->ca_.issue_server({services->identity_host()}, {});
  identity.issuer = "https://" + services->identity_host();
  identity.tenant = o.tenant;
  identity.token_failure_status = o.token_failure_status;
  auto started = IdentityService::start(std::move(identity), services->identity_times_);
  if (!started) {
    return core::unexpected(std::move(started).error().context("identity service"));
  }
  services->identity_ = std::move(*started);

  const IssuedCertificate certificate =
      services->ca_.issue_server({services->control_plane_host()}, {});
  FakeControlPlane::Options control_plane;
  control_plane.tls =
      kestro::testing::controlplane::ServerTls{certificate.chain_pem, certificate.private_key_pem};
  control_plane.listen_address = listen_address(o.control_plane_address, o.control_plane_port);
  control_plane.responder = [options = o,
                             times = services->control_plane_times_](const RecordedCall& call) {
    return respond(call, options, *times);
  };
  services->control_plane_ = std::make_unique<FakeControlPlane>(std::move(control_plane));
  if (services->control_plane_->port() == 0) {
    return core::fail("control plane: cannot listen on " +
                      listen_address(o.control_plane_address, o.control_plane_port));
  }
  return services;
}

LocalServices::~LocalServices() = default;

std::string LocalServices::identity_host() const {
  return options_.tenant + ".id." + options_.stack_domain;
}

std::string LocalServices::control_plane_host() const {
  return options_.tenant + ".ec." + options_.stack_domain;
}

}  // namespace kestro::testing::services
