#pragma once

// The test oracle of the access events: the event of a context built as the record of the
// control-plane API, field by field, and written by the record's own writer, so that what the
// engine's one event writer writes can be compared with it byte for byte.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/controlplane/events.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/error.hpp"
#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols::shared {

namespace event_record_detail {

// label + "." + "request"/"response"; label + "." without a direction.
inline std::string event_type_text(std::string_view label,
                                   std::optional<controlplane::EventDirection> direction) {
  std::string out(label);
  out.push_back('.');
  if (direction) out.append(controlplane::event_direction_text(*direction));
  return out;
}

}  // namespace event_record_detail

// The event of the context at this moment: a new event ID, and the current time when no time
// stamp is given. The only failure is a context without a client address.
inline core::Result<controlplane::AccessEvent> event_context_client_addr(
    const BaseContext& context, std::optional<std::string> timestamp,
    std::optional<controlplane::EventDirection> direction, directive::EventSeverity severity,
    std::vector<nlohmann::json> extras, std::optional<std::string> identified_protocol,
    const EventSources& sources) {
  if (!context.client_socket_addr) {
    return core::unexpected(core::Error("no client_socket_addr in context"));
  }
  const auto& directive = context.directive;
  controlplane::AccessEvent event;
  event.timestamp =
      timestamp ? std::move(*timestamp) : event_timestamp(sources.clock->system_now());
  event.event_type = event_record_detail::event_type_text(event_protocol_label(context), direction);
  event.connection_id = context.connection_id;
  event.event_id = core::uuid_v4(*sources.random);
  if (directive) {
    event.policy_id = directive->id;
    event.resource_set_id = directive->resource_set_id;
  }
  event.identified_protocol = std::move(identified_protocol);
  event.severity = severity;
  if (directive && directive->client_workload) {
    event.client = controlplane::EventWorkload{directive->client_workload->id,
                                               directive->client_workload->name};
  }
  if (directive) {
    event.server =
        controlplane::EventWorkload{directive->server_workload.id, directive->server_workload.name};
  }
  event.client_addr = *context.client_socket_addr;
  event.server_workload_host = context.server_workload_host;
  event.server_addr = context.server_workload_addr;
  event.proxy_port = context.proxy_port;
  event.result = context.event_result;
  if (context.error_message) {
    event.reason = context.error_message;
  } else if (directive && directive->error) {
    event.reason = directive->error->message;
  } else {
    event.reason = context.response_error_message;
  }
  event.extra = std::move(extras);
  return event;
}

// The same over the system clock and the CSPRNG.
inline core::Result<controlplane::AccessEvent> event_context_client_addr(
    const BaseContext& context, std::optional<std::string> timestamp,
    std::optional<controlplane::EventDirection> direction, directive::EventSeverity severity,
    std::vector<nlohmann::json> extras, std::optional<std::string> identified_protocol) {
  static const EventSources system_sources;
  return event_context_client_addr(context, std::move(timestamp), direction, severity,
                                   std::move(extras), std::move(identified_protocol),
                                   system_sources);
}

// The record's compact text, as the report carries it.
inline std::string event_json_text(const controlplane::AccessEvent& event) {
  return controlplane::event_compact_text(event);
}

}  // namespace kestro::proxy::protocols::shared
