#include "kestro/proxy/protocols/shared/events.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/core/error.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/http/http_headers/field_walk.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"
#include "kestro/proxy/protocols/http/http_headers/redaction.hpp"

namespace kestro::proxy::protocols::shared {

namespace {

constexpr std::size_t kTimestampSize = 24;

core::Error no_client_address() { return core::Error("no client_socket_addr in context"); }

// "2024-05-01T12:34:56.789Z" into `out`.
void put_timestamp(char* out, core::Clock::SystemTime time) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock_time(millis - day);
  // The system clock's range (1677 to 2262 with nanoseconds) keeps the year at four digits.
  const int year = static_cast<int>(date.year());
  // Two events per request take a stamp: fixed-width digits without a formatting library.
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  kShape.copy(out, kShape.size());
  const auto put = [out](std::size_t at, std::size_t width, auto value) {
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
}

}  // namespace

std::string event_timestamp(core::Clock::SystemTime time) {
  std::string out;
  write_event_timestamp(out, time);
  return out;
}

void write_event_timestamp(std::string& out, core::Clock::SystemTime time) {
  out.resize(kTimestampSize);
  put_timestamp(out.data(), time);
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
  if (!context.client_socket_addr) return core::unexpected(no_client_address());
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

namespace {

using controlplane::EventTextCursor;

constexpr std::string_view kLowerHex = "0123456789abcdef";

void put_json_or_null(EventTextCursor& out, const std::optional<std::string>& text) {
  if (text) {
    out.put_json_string(*text);
  } else {
    out.put("null");
  }
}

// The address as the record's writer spells it; IPv4, the common case, without a temporary.
void put_ip_text(EventTextCursor& out, const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // '"', four octets of up to three digits, three dots, '"'.
    char* const start = out.room(2 + 4 * 3 + 3);
    char* at = start;
    *at++ = '"';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) *at++ = '.';
      const unsigned octet = bytes[i];
      if (octet >= 100) *at++ = static_cast<char>('0' + octet / 100);
      if (octet >= 10) *at++ = static_cast<char>('0' + octet / 10 % 10);
      *at++ = static_cast<char>('0' + octet % 10);
    }
    *at++ = '"';
    out.advance(static_cast<std::size_t>(at - start));
  } else {
    out.put('"');
    out.put(net::ip_address_text(address));
    out.put('"');
  }
}

// A version 4 UUID drawn as core::uuid_v4 draws it, written in place.
void put_uuid_v4(EventTextCursor& out, core::RandomSource& random) {
  static constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
      pairs[2 * i] = kLowerHex[i >> 4];
      pairs[2 * i + 1] = kLowerHex[i & 15];
    }
    return pairs;
  }();
  // Where each byte's two digits go in the quoted text.
  static constexpr std::array<std::uint8_t, 16> kAt = {1,  3,  5,  7,  10, 12, 15, 17,
                                                       20, 22, 25, 27, 29, 31, 33, 35};
  constexpr std::string_view kShape = R"("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")";
  std::array<std::uint8_t, 16> b{};
  random.fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char* const at = out.room(kShape.size());
  std::memcpy(at, kShape.data(), kShape.size());
  for (std::size_t i = 0; i < b.size(); ++i) std::memcpy(at + kAt[i], &kHexPairs[2 * b[i]], 2);
  out.advance(kShape.size());
}

void put_workload(EventTextCursor& out, const std::optional<std::string>& id,
                  const std::optional<std::string>& name) {
  out.put(R"({"id":)");
  put_json_or_null(out, id);
  out.put(R"(,"name":)");
  put_json_or_null(out, name);
  out.put('}');
}

void put_application(EventTextCursor& out, std::string_view label, const EventHttpMessage& http) {
  out.put(R"("application":{)");
  out.put_json_string(label);
  out.put(R"(:{"headers":[)");
  bool first = true;
  for (const auto& [name, value] : http.request_headers) {
    controlplane::append_event_header_entry(out, first, name, value);
  }
  if (http.response_fields != nullptr) {
    http::http_headers::for_each_field_grouped(
        *http.response_fields, [&out, &first](std::string_view name, std::string_view value) {
          if (http::http_headers::is_listed_header_name(
                  name, http::http_headers::kResponseRedactionList)) {
            value = http::http_headers::kRedactedValue;
          } else if (!http::http_headers::is_visible_ascii_text(value)) {
            value = "invalid ASCII";
          }
          controlplane::append_event_header_entry(out, first, name, value);
        });
  }
  out.put(']');
  controlplane::append_event_http_message_members(out, http.method, http.response_code,
                                                  http.version, http.uri);
  out.put("}},");
}

std::size_t optional_size(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// What the text will hold before escaping, so that it is allocated once.
std::size_t expected_size(const BaseContext& context, const EventWriter::Parts& parts) {
  // The member names, punctuation, IDs, time stamp, addresses and fixed texts.
  std::size_t size =
      640 + context.connection_id.size() + optional_size(context.server_workload_host) +
      optional_size(context.error_message) + optional_size(context.response_error_message);
  if (context.directive) {
    const auto& d = *context.directive;
    size += d.id.size() + optional_size(d.resource_set_id) + optional_size(d.server_workload.id) +
            optional_size(d.server_workload.name);
    if (d.client_workload) {
      size += optional_size(d.client_workload->id) + optional_size(d.client_workload->name);
    }
    if (d.error) size += d.error->message.size();
  }
  if (parts.identified_protocol) size += parts.identified_protocol->size();
  if (const auto* http = parts.http) {
    size += 96 + http->version.size() + (http->method ? http->method->size() : 0) +
            (http->uri ? http->uri->size() : 0);
    for (const auto& [name, value] : http->request_headers) size += name.size() + value.size() + 8;
    if (http->response_fields != nullptr) {
      for (const auto& field : *http->response_fields) {
        size += field.name_string().size() + field.value().size() + 8;
      }
    }
  }
  return size;
}

}  // namespace

bool EventWriter::append_text(std::string& text, const BaseContext& context, const Parts& parts,
                              const EventSources& sources) {
  if (!context.client_socket_addr) return false;
  const auto& directive = context.directive;
  const std::string_view label = event_protocol_label(context);
  EventTextCursor out(text, expected_size(context, parts));
  // Members in byte order of their names, as the record's writer puts them.
  out.put('{');
  if (parts.http != nullptr) put_application(out, label, *parts.http);

  out.put(R"("meta":{"action":"forward","connectionId":)");
  out.put_json_string(context.connection_id);
  out.put(R"(,"eventId":)");
  put_uuid_v4(out, *sources.random);
  out.put(R"(,"eventType":")");
  out.put(label);
  out.put('.');
  if (parts.direction) out.put(controlplane::event_direction_text(*parts.direction));
  out.put('"');
  if (parts.identified_protocol) {
    out.put(R"(,"identifiedProtocol":)");
    out.put_json_string(*parts.identified_protocol);
  }
  out.put(R"(,"policyId":)");
  if (directive) {
    out.put_json_string(directive->id);
    if (directive->resource_set_id) {
      out.put(R"(,"resourceSetId":)");
      out.put_json_string(*directive->resource_set_id);
    }
  } else {
    out.put("null");
  }
  out.put(R"(,"severity":")");
  out.put(directive::event_severity_text(parts.severity));
  out.put(R"(","timestamp":)");
  if (parts.timestamp) {
    out.put_json_string(*parts.timestamp);
  } else {
    char* const stamp = out.room(kTimestampSize + 2);
    stamp[0] = '"';
    put_timestamp(stamp + 1, sources.clock->system_now());
    stamp[kTimestampSize + 1] = '"';
    out.advance(kTimestampSize + 2);
  }

  out.put(R"(},"network":{"clientWorkloadIP":)");
  put_ip_text(out, context.client_socket_addr->address());
  out.put(R"(,"clientWorkloadPort":)");
  out.put_unsigned(context.client_socket_addr->port());
  out.put(R"(,"proxyPort":)");
  out.put_unsigned(context.proxy_port);
  out.put(R"(,"serverWorkloadHost":)");
  put_json_or_null(out, context.server_workload_host);
  if (context.server_workload_addr) {
    out.put(R"(,"serverWorkloadIP":)");
    put_ip_text(out, context.server_workload_addr->address());
    out.put(R"(,"serverWorkloadPort":)");
    out.put_unsigned(context.server_workload_addr->port());
  } else {
    out.put(R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)");
  }
  out.put(R"(,"transportProtocol":"TCP"},"outcome":{)");
  const std::string* reason = nullptr;
  if (context.error_message) {
    reason = &*context.error_message;
  } else if (directive && directive->error) {
    reason = &directive->error->message;
  } else if (context.response_error_message) {
    reason = &*context.response_error_message;
  }
  if (reason != nullptr) {
    out.put(R"("reason":)");
    out.put_json_string(*reason);
    out.put(',');
  }
  out.put(R"("result":")");
  out.put(controlplane::event_result_text(context.event_result));
  out.put(R"("},"version":"1.0.0","workload":{"client":)");
  if (directive && directive->client_workload) {
    put_workload(out, directive->client_workload->id, directive->client_workload->name);
  } else {
    out.put("null");
  }
  out.put(R"(,"server":)");
  if (directive) {
    put_workload(out, directive->server_workload.id, directive->server_workload.name);
  } else {
    out.put("null");
  }
  out.put("}}");
  out.finish();
  return true;
}

core::Result<controlplane::WrittenEvent> EventWriter::write(const BaseContext& context,
                                                            const Parts& parts,
                                                            const EventSources& sources) {
  std::string text;
  if (!append_text(text, context, parts, sources)) return core::unexpected(no_client_address());
  return controlplane::WrittenEvent(std::move(text));
}

core::Result<void> EventWriter::write_to(controlplane::QueuedEvents& events,
                                         const BaseContext& context, const Parts& parts,
                                         const EventSources& sources) {
  std::string& buffer = events.buffer();
  const std::size_t start = buffer.size();
  if (!append_text(buffer, context, parts, sources)) return core::unexpected(no_client_address());
  events.close_written(start);
  return {};
}

std::string event_json_text(const controlplane::AccessEvent& event) {
  return controlplane::event_compact_text(event);
}

}  // namespace kestro::proxy::protocols::shared
