#include "kestro/directive/directive.hpp"

#include "kestro/json/reader.hpp"
#include "kestro/json/typed.hpp"

namespace kestro::directive {

std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>
AgentProxyDirectiveFiltersInject::http_filters() const {
  if (kind != Kind::kHttp && kind != Kind::kSnowflake) {
    return std::nullopt;
  }
  return std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(record);
}

std::optional<std::string> AgentProxyDirective::target_host() const {
  if (!server_workload.service_endpoint) {
    return std::nullopt;
  }
  return server_workload.service_endpoint->host;
}

std::optional<std::string> AgentProxyDirective::target_address() const {
  if (!server_workload.service_endpoint) {
    return std::nullopt;
  }
  return server_workload.service_endpoint->host + ":" +
         std::to_string(server_workload.service_endpoint->port);
}

std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> AgentProxyDirective::http_filters()
    const {
  if (!server_workload.filters) {
    return std::nullopt;
  }
  return server_workload.filters->inject.http_filters();
}

namespace {

using json::Presence;
using json::Reader;
using json::Result;

constexpr json::Field kDirectiveFields[] = {
    {"version", Presence::kRequired},        {"id", Presence::kRequired},
    {"resourceSetId", Presence::kOptional},  {"issuedAt", Presence::kRequired},
    {"expirationTime", Presence::kRequired}, {"clientWorkload", Presence::kOptional},
    {"targetWorkload", Presence::kRequired}, {"error", Presence::kOptional},
    {"agent", Presence::kOptional},          {"cuspFunctions", Presence::kOptional}};
constexpr json::RecordSpec kDirectiveSpec{
    "struct AgentProxyDirective", "struct AgentProxyDirective with 10 elements", kDirectiveFields};

constexpr json::Field kClientFields[] = {
    {"id", Presence::kOptional}, {"name", Presence::kOptional}, {"tls", Presence::kDefault}};
constexpr json::RecordSpec kClientSpec{"struct ClientWorkload",
                                       "struct ClientWorkload with 3 elements", kClientFields};

constexpr json::Field kServerFields[] = {{"id", Presence::kOptional},
                                         {"name", Presence::kOptional},
                                         {"serviceEndpoint", Presence::kOptional},
                                         {"action", Presence::kRequired},
                                         {"filters", Presence::kOptional},
                                         {"collect", Presence::kOptional}};
constexpr json::RecordSpec kServerSpec{"struct AgentProxyDirectiveServerWorkload",
                                       "struct AgentProxyDirectiveServerWorkload with 6 elements",
                                       kServerFields};

constexpr json::Field kEndpointFields[] = {{"applicationProtocol", Presence::kOptional},
                                           {"transportProtocol", Presence::kRequired},
                                           {"host", Presence::kRequired},
                                           {"port", Presence::kRequired},
                                           {"tls", Presence::kDefault},
                                           {"tlsCertificateVerificationMode", Presence::kDefault}};
constexpr json::RecordSpec kEndpointSpec{
    "struct AgentProxyDirectiveServerWorkloadServiceEndpoint",
    "struct AgentProxyDirectiveServerWorkloadServiceEndpoint with 6 elements", kEndpointFields};

constexpr json::Field kFiltersFields[] = {{"inject", Presence::kRequired}};
constexpr json::RecordSpec kFiltersSpec{"struct AgentProxyDirectiveFilters",
                                        "struct AgentProxyDirectiveFilters with 1 element",
                                        kFiltersFields};

constexpr json::Field kLoginFields[] = {{"username", Presence::kOptional},
                                        {"password", Presence::kRequired}};
constexpr json::RecordSpec kLoginSpec{
    "struct AgentProxyDirectiveFiltersInjectUsernamePassword",
    "struct AgentProxyDirectiveFiltersInjectUsernamePassword with 2 elements", kLoginFields};

constexpr json::Field kErrorFields[] = {{"message", Presence::kRequired},
                                        {"severity", Presence::kRequired}};
constexpr json::RecordSpec kErrorSpec{"struct ErrorMessage", "struct ErrorMessage with 2 elements",
                                      kErrorFields};

constexpr json::Field kAgentFields[] = {{"collect", Presence::kRequired}};
constexpr json::RecordSpec kAgentSpec{"struct Agent", "struct Agent with 1 element", kAgentFields};

constexpr std::string_view kInjectKinds[] = {"http",  "postgres", "redshift",
                                             "mysql", "redis",    "snowflake"};
constexpr json::EnumSpec kInjectSpec{"enum AgentProxyDirectiveFiltersInject", kInjectKinds};
constexpr std::string_view kActionNames[] = {"forward"};
constexpr json::EnumSpec kActionSpec{"enum DirectiveAction", kActionNames};
constexpr std::string_view kVerificationNames[] = {"fullVerification", "noVerification"};
constexpr json::EnumSpec kVerificationSpec{"enum TlsCertificateVerificationMode",
                                           kVerificationNames};

// Reads a record; the braced body after the record description is its field callback.
#define KESTRO_READ_RECORD(spec, ...)                                                             \
  auto kestro_record = src.read_record(spec, [&](std::size_t field) -> Result<void> __VA_ARGS__); \
  if (!kestro_record) return core::unexpected(std::move(kestro_record).error())

Result<ClientWorkload> read_client_workload(Reader& src) {
  ClientWorkload out;
  KESTRO_READ_RECORD(kClientSpec, {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.id, json::read_optional_string(src));
        return {};
      case 1:
        KESTRO_JSON_SET(out.name, json::read_optional_string(src));
        return {};
      default:
        KESTRO_JSON_SET(out.tls, json::read_bool_or_null(src));
        return {};
    }
  });
  return out;
}

Result<AgentProxyDirectiveServerWorkloadServiceEndpoint> read_endpoint(Reader& src) {
  AgentProxyDirectiveServerWorkloadServiceEndpoint out;
  KESTRO_READ_RECORD(kEndpointSpec, {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.application_protocol, json::read_optional_string(src));
        return {};
      case 1:
        KESTRO_JSON_SET(out.transport_protocol, src.read_string());
        return {};
      case 2:
        KESTRO_JSON_SET(out.host, src.read_string());
        return {};
      case 3: {
        auto port = src.read_unsigned(65535, "u16");
        if (!port) return core::unexpected(std::move(port).error());
        out.port = static_cast<std::uint16_t>(*port);
        return {};
      }
      case 4:
        KESTRO_JSON_SET(out.tls, json::read_bool_or_null(src));
        return {};
      default:
        KESTRO_JSON_SET(out.tls_certificate_verification_mode,
                        json::read_enum<TlsCertificateVerificationMode>(src, kVerificationSpec));
        return {};
    }
  });
  return out;
}

Result<AgentProxyDirectiveFiltersInjectUsernamePassword> read_login(Reader& src) {
  AgentProxyDirectiveFiltersInjectUsernamePassword out;
  KESTRO_READ_RECORD(kLoginSpec, {
    if (field == 0) {
      KESTRO_JSON_SET(out.username, json::read_optional_string(src));
    } else {
      KESTRO_JSON_SET(out.password, src.read_string());
    }
    return {};
  });
  return out;
}

Result<AgentProxyDirectiveFiltersInject> read_inject(Reader& src) {
  AgentProxyDirectiveFiltersInject out;
  auto kind = src.read_variant(
      kInjectSpec, json::VariantContent::kNewtype, [&](std::size_t index) -> Result<void> {
        out.kind = static_cast<AgentProxyDirectiveFiltersInject::Kind>(index);
        if (out.kind == AgentProxyDirectiveFiltersInject::Kind::kHttp ||
            out.kind == AgentProxyDirectiveFiltersInject::Kind::kSnowflake) {
          KESTRO_JSON_SET(out.record, types::read_inject_http(src));
        } else {
          KESTRO_JSON_SET(out.record, read_login(src));
        }
        return {};
      });
  if (!kind) {
    return core::unexpected(std::move(kind).error());
  }
  return out;
}

Result<AgentProxyDirectiveFilters> read_filters(Reader& src) {
  AgentProxyDirectiveFilters out;
  KESTRO_READ_RECORD(kFiltersSpec, {
    (void)field;
    KESTRO_JSON_SET(out.inject, read_inject(src));
    return {};
  });
  return out;
}

Result<std::vector<CollectRequest>> read_collect_list(Reader& src) {
  return json::read_list(src, [&] { return read_collect_request(src); });
}

Result<AgentProxyDirectiveServerWorkload> read_server_workload(Reader& src) {
  AgentProxyDirectiveServerWorkload out;
  KESTRO_READ_RECORD(kServerSpec, {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.id, json::read_optional_string(src));
        return {};
      case 1:
        KESTRO_JSON_SET(out.name, json::read_optional_string(src));
        return {};
      case 2:
        KESTRO_JSON_SET(out.service_endpoint,
                        json::read_optional(src, [&] { return read_endpoint(src); }));
        return {};
      case 3:
        KESTRO_JSON_SET(out.action, json::read_enum<DirectiveAction>(src, kActionSpec));
        return {};
      case 4:
        KESTRO_JSON_SET(out.filters, json::read_optional(src, [&] { return read_filters(src); }));
        return {};
      default:
        KESTRO_JSON_SET(out.collect,
                        json::read_optional(src, [&] { return read_collect_list(src); }));
        return {};
    }
  });
  return out;
}

Result<ErrorMessage> read_error(Reader& src) {
  ErrorMessage out;
  KESTRO_READ_RECORD(kErrorSpec, {
    if (field == 0) {
      KESTRO_JSON_SET(out.message, src.read_string());
    } else {
      KESTRO_JSON_SET(out.severity, read_event_severity(src));
    }
    return {};
  });
  return out;
}

Result<Agent> read_agent(Reader& src) {
  Agent out;
  KESTRO_READ_RECORD(kAgentSpec, {
    (void)field;
    KESTRO_JSON_SET(out.collect_requests, read_collect_list(src));
    return {};
  });
  return out;
}

Result<AgentProxyDirective> read_directive(Reader& src) {
  AgentProxyDirective out;
  KESTRO_READ_RECORD(kDirectiveSpec, {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.version, src.read_string());
        return {};
      case 1:
        KESTRO_JSON_SET(out.id, src.read_string());
        return {};
      case 2:
        KESTRO_JSON_SET(out.resource_set_id, json::read_optional_string(src));
        return {};
      case 3:
        KESTRO_JSON_SET(out.issued_at, src.read_string());
        return {};
      case 4:
        KESTRO_JSON_SET(out.expiration_time, src.read_string());
        return {};
      case 5:
        KESTRO_JSON_SET(out.client_workload,
                        json::read_optional(src, [&] { return read_client_workload(src); }));
        return {};
      case 6:
        KESTRO_JSON_SET(out.server_workload, read_server_workload(src));
        return {};
      case 7:
        KESTRO_JSON_SET(out.error, json::read_optional(src, [&] { return read_error(src); }));
        return {};
      case 8:
        KESTRO_JSON_SET(out.agent, json::read_optional(src, [&] { return read_agent(src); }));
        return {};
      default:
        KESTRO_JSON_SET(out.cusp_functions, json::read_optional(src, [&] {
                          return json::read_list(src,
                                                 [&] { return types::read_cusp_function(src); });
                        }));
        return {};
    }
  });
  return out;
}

#undef KESTRO_READ_RECORD

}  // namespace

json::Result<AgentProxyDirective> parse_directive_json(std::string_view text) {
  return json::read_document(text, [](Reader& src) { return read_directive(src); });
}

core::Result<AgentProxyDirective, DirectiveError> AgentProxyDirective::from_json_text(
    std::string_view text) {
  auto directive = parse_directive_json(text);
  if (!directive) {
    return core::unexpected(DirectiveError::from_json(std::move(directive).error()));
  }
  return std::move(*directive);
}

core::Result<AgentProxyDirective, DirectiveError> AgentProxyDirective::from_json_value(
    const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return from_json_text(text);
}

}  // namespace kestro::directive
