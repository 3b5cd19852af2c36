#include "kestro/controlplane/commands.hpp"

#include <nlohmann/json.hpp>

#include "kestro/core/log.hpp"

namespace kestro::controlplane {

// Every co_return names the coroutine's exact return type: GCC 12 destroys a value that co_return
// converts to the return type twice. For the same reason no class temporary is built inside a
// co_await expression.

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::commands";
constexpr int kMaxEventDepth = 128;

template <class M>
GrpcRequest<M> unary_request(M message) {
  GrpcRequest<M> request{std::move(message), {}, {}};
  set_unary_deadline(request.metadata);
  return request;
}

}  // namespace

asio::awaitable<ControlPlaneResult<DirectiveAnswer>> run_get_directive(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment) {
  using R = ControlPlaneResult<DirectiveAnswer>;
  KESTRO_DEBUG(kTarget, "GetPolicy start");
  auto request = unary_request(PolicyRequest{std::move(client_request), std::move(agent_assessment),
                                             std::move(workload_assessment)});
  auto response = co_await client.get_policy(std::move(request));
  KESTRO_DEBUG(kTarget, "GetPolicy response ={}", debug_string(response));
  if (!response) {
    const std::string text = failure_text(response.error());
    KESTRO_ERROR(kTarget, "{}", text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  Metadata metadata = response->metadata;
  auto directive = directive::parse_directive_json(response->message.policy);
  if (!directive) {
    co_return R(
        core::unexpected(ControlPlaneError::payload_parse_failure(directive.error().message())));
  }
  co_return R(DirectiveAnswer{std::move(*directive), max_age_from_metadata(metadata)});
}

std::string credentials_request_json(std::string_view directive_id,
                                     const std::vector<std::string>& credential_names,
                                     CollectedHttpDataList collection) {
  nlohmann::json request = nlohmann::json::object();
  request["version"] = "1.0.0";
  request["directiveId"] = std::string(directive_id);
  request["credentials"] = credential_names;
  if (collection) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& data : *collection) {
      values.push_back(types::serialize_collected_http_data(data));
    }
    request["collection"] = std::move(values);
    collection.reset();
  }
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<ControlPlaneResult<CredentialsAnswer>> run_get_credentials(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string_view directive_id,
    std::vector<std::string> credential_names, CollectedHttpDataList collection) {
  using R = ControlPlaneResult<CredentialsAnswer>;
  KESTRO_DEBUG(kTarget, "GetCredentials start");
  if (credential_names.empty()) {
    co_return R(core::unexpected(ControlPlaneError::empty_credentials_list()));
  }
  const std::uint64_t requested = credential_names.size();
  auto request = unary_request(CredentialsRequest{
      std::move(client_request), std::move(agent_assessment), std::move(workload_assessment),
      credentials_request_json(directive_id, credential_names, std::move(collection))});
  auto response = co_await client.get_credentials(std::move(request));
  KESTRO_DEBUG(kTarget, "GetCredentials end");
  if (!response) {
    const std::string text = failure_text(response.error());
    KESTRO_ERROR(kTarget, "Unable to get the server workload credential: {}", text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  Metadata metadata = response->metadata;
  const std::string& payload = response->message.credentials;
  if (payload == "[]") {
    co_return R(
        core::unexpected(ControlPlaneError::unexpected_number_of_credentials(requested, 0)));
  }
  auto document = parse_credentials_response(payload);
  if (!document) {
    co_return R(
        core::unexpected(ControlPlaneError::payload_parse_failure(document.error().message())));
  }
  if (document->credentials.size() != requested) {
    co_return R(core::unexpected(ControlPlaneError::unexpected_number_of_credentials(
        requested, document->credentials.size())));
  }
  const auto lifetime = max_age_from_metadata(metadata);
  if (!lifetime) {
    co_return R(core::unexpected(ControlPlaneError::grpc_ttl_header_missing()));
  }
  KESTRO_INFO(kTarget, "Received credentials for access policy. Context ID: {}.", directive_id);
  co_return R(CredentialsAnswer{std::move(document->credentials), *lifetime});
}

asio::awaitable<ControlPlaneResult<std::string>> run_get_certificate(
    CuspCommanding& client, std::string client_request, std::string workload_assessment,
    std::string agent_assessment, std::string certificate_signing_request) {
  using R = ControlPlaneResult<std::string>;
  KESTRO_DEBUG(kTarget, "GetCertificate start");
  auto request = unary_request(
      CertificateRequest{std::move(client_request), std::move(agent_assessment),
                         std::move(workload_assessment), std::move(certificate_signing_request)});
  auto response = co_await client.get_certificate(std::move(request));
  KESTRO_DEBUG(kTarget, "GetCertificate end");
  if (!response) {
    const std::string text = failure_text(response.error());
    KESTRO_ERROR(kTarget, "Unable to get the certificate chain: {}", text);
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  co_return R(std::move(response->message.certificate_chain));
}

EventsReport build_events_report(const std::vector<std::string>& events) {
  EventsReport report;
  nlohmann::json values = nlohmann::json::array();
  for (const auto& text : events) {
    bool too_deep = false;
    auto value = nlohmann::json::parse(
        text,
        [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxEventDepth) {
            too_deep = true;
          }
          return true;
        },
        /*allow_exceptions=*/false);
    if (too_deep) {
      report.errors.push_back("recursion limit exceeded");
    } else if (value.is_discarded()) {
      // Parse again with exceptions for the reader's own description of the failure.
      try {
        const auto unexpected_success = nlohmann::json::parse(text);
        report.errors.push_back(unexpected_success.is_discarded() ? "invalid JSON" : "");
      } catch (const nlohmann::json::exception& e) {
        report.errors.push_back(e.what());
      }
    } else {
      values.push_back(std::move(value));
    }
  }
  nlohmann::json body = nlohmann::json::object();
  body["count"] = values.size();
  body["events"] = std::move(values);
  report.text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return report;
}

asio::awaitable<ControlPlaneResult<void>> run_report_events(CuspCommanding& client,
                                                            std::vector<std::string> events) {
  using R = ControlPlaneResult<void>;
  auto report = build_events_report(events);
  if (!report.errors.empty()) {
    std::string rendered = "[";
    for (std::size_t i = 0; i < report.errors.size(); ++i) {
      if (i > 0) {
        rendered += ", ";
      }
      rendered += "Error(" + debug_quoted(report.errors[i]) + ")";
    }
    rendered += "]";
    KESTRO_ERROR(kTarget, "Could not deserialize some events: {}", rendered);
  }
  KESTRO_DEBUG(kTarget, "Preparing events to send...");
  auto request = unary_request(EventRequests{report.text});
  auto response = co_await client.report_events(std::move(request));
  if (!response) {
    const std::string text = failure_text(response.error());
    KESTRO_WARN(kTarget, "{}", text);
    KESTRO_WARN(kTarget, "Failed to report events: {}", debug_quoted(report.text));
    co_return R(core::unexpected(ControlPlaneError::tonic_response_error(text)));
  }
  co_return R();
}

}  // namespace kestro::controlplane
