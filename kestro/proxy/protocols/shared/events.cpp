#include "kestro/proxy/protocols/shared/events.hpp"

#include <chrono>
#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/core/error.hpp"

namespace kestro::proxy::protocols::shared {

std::string event_timestamp(core::Clock::SystemTime time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock_time(millis - day);
  // The system clock's range (1677 to 2262 with nanoseconds) keeps the year at four digits.
  const int year = static_cast<int>(date.year());
  // Two events per request take a stamp: fixed-width digits without a formatting library.
  std::string out = "0000-00-00T00:00:00.000Z";
  const auto put = [&out](std::size_t at, std::size_t width, auto value) {
    auto v = static_cast<unsigned long long>(value);
    for (std::size_t i = at + width; i-- > at; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, year);
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, clock_time.hours().count());
  put(14, 2, clock_time.minutes().count());
  put(17, 2, clock_time.seconds().count());
  put(20, 3, clock_time.subseconds().count());
  return out;
}

std::string_view event_protocol_label(const BaseContext& context) {
  return application_protocol_text(
      context.application_protocol.value_or(ApplicationProtocol::Unspecified));
}

std::string event_type_text(std::string_view label,
                            std::optional<controlplane::EventDirection> direction) {
  std::string out;
  out.reserve(label.size() + 9);
  out.append(label);
  out.push_back('.');
  if (direction) out.append(controlplane::event_direction_text(*direction));
  return out;
}

core::Result<controlplane::AccessEvent> event_context_client_addr(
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
  event.event_type = event_type_text(event_protocol_label(context), direction);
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

core::Result<controlplane::AccessEvent> event_context_client_addr(
    const BaseContext& context, std::optional<std::string> timestamp,
    std::optional<controlplane::EventDirection> direction, directive::EventSeverity severity,
    std::vector<nlohmann::json> extras, std::optional<std::string> identified_protocol) {
  static const EventSources system_sources;
  return event_context_client_addr(context, std::move(timestamp), direction, severity,
                                   std::move(extras), std::move(identified_protocol),
                                   system_sources);
}

std::string event_json_text(const controlplane::AccessEvent& event) {
  return controlplane::event_compact_text(event);
}

}  // namespace kestro::proxy::protocols::shared
