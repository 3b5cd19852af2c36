#pragma once

// The directive: the access-policy document the control plane returns for one client-workload
// connection, read strictly from JSON, and the questions the engine asks of it. A directive is a
// plain value; copies share nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/directive/collect.hpp"
#include "kestro/json/error.hpp"
#include "kestro/types/cusp_function.hpp"
#include "kestro/types/filter.hpp"
#include "nlohmann/json.hpp"

namespace kestro::directive {

struct ClientWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool tls = false;
  friend bool operator==(const ClientWorkload&, const ClientWorkload&) = default;
};

enum class TlsCertificateVerificationMode { kFullVerification, kNoVerification };

struct AgentProxyDirectiveServerWorkloadServiceEndpoint {
  std::optional<std::string> application_protocol;
  std::string transport_protocol;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  TlsCertificateVerificationMode tls_certificate_verification_mode =
      TlsCertificateVerificationMode::kFullVerification;
  friend bool operator==(const AgentProxyDirectiveServerWorkloadServiceEndpoint&,
                         const AgentProxyDirectiveServerWorkloadServiceEndpoint&) = default;
};

struct AgentProxyDirectiveFiltersInjectUsernamePassword {
  std::optional<std::string> username;
  std::string password;
  friend bool operator==(const AgentProxyDirectiveFiltersInjectUsernamePassword&,
                         const AgentProxyDirectiveFiltersInjectUsernamePassword&) = default;
};

// Exactly one of six kinds: HTTP-like kinds carry inject filters, the others a login.
struct AgentProxyDirectiveFiltersInject {
  enum class Kind { kHttp, kPostgres, kRedshift, kMysql, kRedis, kSnowflake };
  Kind kind = Kind::kHttp;
  std::variant<types::AgentProxyDirectiveFiltersInjectHTTP,
               AgentProxyDirectiveFiltersInjectUsernamePassword>
      record;

  // A copy of the filters for http and snowflake; none for the login kinds.
  std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> http_filters() const;

  friend bool operator==(const AgentProxyDirectiveFiltersInject&,
                         const AgentProxyDirectiveFiltersInject&) = default;
};

struct AgentProxyDirectiveFilters {
  AgentProxyDirectiveFiltersInject inject;
  friend bool operator==(const AgentProxyDirectiveFilters&,
                         const AgentProxyDirectiveFilters&) = default;
};

enum class DirectiveAction { kForward };

struct AgentProxyDirectiveServerWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<AgentProxyDirectiveServerWorkloadServiceEndpoint> service_endpoint;
  DirectiveAction action = DirectiveAction::kForward;
  std::optional<AgentProxyDirectiveFilters> filters;
  std::optional<std::vector<CollectRequest>> collect;
  friend bool operator==(const AgentProxyDirectiveServerWorkload&,
                         const AgentProxyDirectiveServerWorkload&) = default;
};

struct ErrorMessage {
  std::string message;
  EventSeverity severity = EventSeverity::kInfo;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct Agent {
  std::vector<CollectRequest> collect_requests;  // "collect"
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The directive model's error: a message of the caller's, or a reading failure.
class DirectiveError {
 public:
  enum class Kind { kInvalid, kNotAllowed, kJson };

  static DirectiveError invalid(std::string message) {
    return {Kind::kInvalid, std::move(message), {}};
  }
  static DirectiveError not_allowed(std::string message) {
    return {Kind::kNotAllowed, std::move(message), {}};
  }
  static DirectiveError from_json(json::Error error) { return {Kind::kJson, {}, std::move(error)}; }

  Kind kind() const { return kind_; }
  const json::Error& json_error() const { return json_; }
  // The carried message, or the reader's message for kJson.
  std::string message() const { return kind_ == Kind::kJson ? json_.message() : message_; }

  friend bool operator==(const DirectiveError&, const DirectiveError&) = default;

 private:
  DirectiveError(Kind kind, std::string message, json::Error json)
      : kind_(kind), message_(std::move(message)), json_(std::move(json)) {}

  Kind kind_;
  std::string message_;
  json::Error json_;
};

struct AgentProxyDirective {
  std::string version;
  std::string id;
  std::optional<std::string> resource_set_id;
  std::string issued_at;
  std::string expiration_time;
  std::optional<ClientWorkload> client_workload;
  AgentProxyDirectiveServerWorkload server_workload;  // "targetWorkload"
  std::optional<ErrorMessage> error;
  std::optional<Agent> agent;
  std::optional<std::vector<types::CuspFunction>> cusp_functions;

  // The service endpoint's host; none without an endpoint.
  std::optional<std::string> target_host() const;
  // host + ":" + port; none without an endpoint.
  std::optional<std::string> target_address() const;
  std::string directive_id() const { return id; }
  // A copy of the target's inject filters when they are of an HTTP-like kind.
  std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> http_filters() const;

  // Writes the value as compact JSON text and reads that with parse_directive_json.
  static core::Result<AgentProxyDirective, DirectiveError> from_json_value(
      const nlohmann::json& value);
  static core::Result<AgentProxyDirective, DirectiveError> from_json_text(std::string_view text);

  friend bool operator==(const AgentProxyDirective&, const AgentProxyDirective&) = default;
};

// Reads one whole directive; only whitespace may follow it.
json::Result<AgentProxyDirective> parse_directive_json(std::string_view text);

}  // namespace kestro::directive
