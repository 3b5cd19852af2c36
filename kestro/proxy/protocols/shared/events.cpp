#include "kestro/proxy/protocols/shared/events.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/core/error.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::shared {

namespace {

constexpr std::size_t kTimestampSize = 24;

core::Error no_client_address() { return core::Error("no client_socket_addr in context"); }

// Writes `value` as `width` digits at `out`.
void put_digits(char* out, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0; value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// "2024-05-01T12:34:56.789Z" into `out`.
void put_timestamp(char* out, core::Clock::SystemTime time) {
  using namespace std::chrono;
  constexpr std::int64_t kDayMillis = 86'400'000;
  const std::int64_t millis = floor<milliseconds>(time).time_since_epoch().count();
  std::int64_t day = millis / kDayMillis;
  std::int64_t of_day = millis % kDayMillis;
  if (of_day < 0) {
    of_day += kDayMillis;
    --day;
  }
  // Every event takes a stamp and the date changes once a day: each thread keeps the last
  // date's text, so a stamp costs the calendar's arithmetic once a day.
  constexpr std::size_t kDateSize = 11;  // "2024-05-01T"
  thread_local std::int64_t date_day = std::numeric_limits<std::int64_t>::min();
  thread_local std::array<char, kDateSize> date_text{};
  if (day != date_day) {
    const year_month_day date{sys_days{days{day}}};
    // The system clock's range (1677 to 2262 with nanoseconds) keeps the year at four digits.
    put_digits(date_text.data(), 4, static_cast<std::uint64_t>(static_cast<int>(date.year())));
    date_text[4] = '-';
    put_digits(date_text.data() + 5, 2, static_cast<unsigned>(date.month()));
    date_text[7] = '-';
    put_digits(date_text.data() + 8, 2, static_cast<unsigned>(date.day()));
    date_text[10] = 'T';
    date_day = day;
  }
  std::memcpy(out, date_text.data(), kDateSize);
  const auto in_day = static_cast<std::uint32_t>(of_day);
  const std::uint32_t seconds = in_day / 1000;
  const std::uint32_t millis_of_second = in_day % 1000;
  char* const at = out + kDateSize;
  std::memcpy(at, &controlplane::kDigitPairs[seconds / 3600 * 2], 2);
  at[2] = ':';
  std::memcpy(at + 3, &controlplane::kDigitPairs[seconds / 60 % 60 * 2], 2);
  at[5] = ':';
  std::memcpy(at + 6, &controlplane::kDigitPairs[seconds % 60 * 2], 2);
  at[8] = '.';
  at[9] = static_cast<char>('0' + millis_of_second / 100);
  std::memcpy(at + 10, &controlplane::kDigitPairs[millis_of_second % 100 * 2], 2);
  at[12] = 'Z';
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
void put_json_or_null(EventTextCursor& out, const ConnectionValue<std::string>& text) {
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

// Whether every name of `names` is written in lower case, as a lowered field name is compared.
constexpr bool all_lower_case(std::span<const std::string_view> names) {
  for (const auto name : names) {
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}
static_assert(all_lower_case(kResponseRedactionList));

// One response field as its entry of the header list: the name in lower case, the value redacted
// when the name is listed, "invalid ASCII" when it is not visible ASCII. A plain name and value,
// the common case, are each checked, lowered and copied in one pass.
void put_response_field(EventTextCursor& out, bool& first, std::string_view name,
                        std::string_view value) {
  out.put(first ? std::string_view("{") : std::string_view(",{"));
  first = false;
  bool listed = false;
  if (const auto lowered = out.put_plain_string(name, {.lower_case = true})) {
    // Plain ASCII: its lower case is the bytes written.
    for (const auto redacted : kResponseRedactionList) {
      listed = listed || *lowered == redacted;
    }
  } else {
    // A name that needs escaping, rare: it may hold a character whose lower case is ASCII.
    std::string lowered_text(name);
    for (char& c : lowered_text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.put_json_string(lowered_text);
    listed = is_listed_header_name(lowered_text, kResponseRedactionList);
  }
  out.put(':');
  if (listed) {
    out.put_json_string(kRedactedValue);
  } else if (!out.put_plain_string(value, {.delete_is_plain = false})) {
    out.put_json_string(is_visible_ascii_text(value) ? value : std::string_view("invalid ASCII"));
  }
  out.put('}');
}

void put_application(EventTextCursor& out, std::string_view label, const EventHttpMessage& http) {
  out.put(R"("application":{)");
  out.put_json_string(label);
  out.put(R"(:{"headers":[)");
  bool first = true;
  if (http.request_headers != nullptr) {
    http.request_headers->for_each([&](std::string_view name, std::string_view value) {
      controlplane::append_event_header_entry(out, first, name, value);
    });
  }
  if (http.response_fields != nullptr) {
    // Grouped by name, in the order of each name's first field, as the event lists headers.
    http.response_fields->for_each_grouped([&](std::string_view name, std::string_view value) {
      put_response_field(out, first, name, value);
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
std::size_t optional_size(const ConnectionValue<std::string>& text) {
  return text ? text->size() : 0;
}

// The pieces that stay the same across a connection's requests, each written once into the
// connection's ready texts.

void put_connection_id(EventTextCursor& out, const BaseContext& context) {
  out.put_json_string(context.connection_id);
}

void put_policy(EventTextCursor& out, const SharedDirective& directive) {
  out.put(R"(,"policyId":)");
  if (!directive) {
    out.put("null");
    return;
  }
  out.put_json_string(directive->id);
  if (directive->resource_set_id) {
    out.put(R"(,"resourceSetId":)");
    out.put_json_string(*directive->resource_set_id);
  }
}

void put_workloads(EventTextCursor& out, const SharedDirective& directive) {
  out.put(R"({"client":)");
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
  out.put('}');
}

void put_client_network(EventTextCursor& out, const BaseContext& context) {
  out.put(R"({"clientWorkloadIP":)");
  put_ip_text(out, context.client_socket_addr->address());
  out.put(R"(,"clientWorkloadPort":)");
  out.put_unsigned(context.client_socket_addr->port());
  out.put(R"(,"proxyPort":)");
  out.put_unsigned(context.proxy_port);
  out.put(R"(,"serverWorkloadHost":)");
}

void put_server_network(EventTextCursor& out, const BaseContext& context) {
  put_json_or_null(out, context.server_workload_host);
  if (context.server_workload_addr) {
    out.put(R"(,"serverWorkloadIP":)");
    put_ip_text(out, context.server_workload_addr->address());
    out.put(R"(,"serverWorkloadPort":)");
    out.put_unsigned(context.server_workload_addr->port());
  } else {
    out.put(R"(,"serverWorkloadIP":null,"serverWorkloadPort":null)");
  }
  out.put(R"(,"transportProtocol":"TCP"})");
}

// `ready` holds what `write` writes, and nothing else.
template <class Write>
void rewrite(std::string& ready, std::size_t expected, Write&& write) {
  ready.clear();
  EventTextCursor out(ready, expected);
  write(out);
}

// Writes again each piece whose source differs from what the context now says, and returns the
// server workload's piece for the context. A request normally finds them all standing: the
// comparisons cost less than one piece's escaping.
const EventReadyTexts::Server& refresh_ready_texts(EventReadyTexts& ready,
                                                   const BaseContext& context) {
  const auto& client_addr = *context.client_socket_addr;
  if (!ready.connection_set || ready.proxy_port != context.proxy_port ||
      ready.client_addr != client_addr || ready.connection_id != context.connection_id) {
    ready.connection_set = true;
    ready.connection_id = context.connection_id;
    ready.client_addr = client_addr;
    ready.proxy_port = context.proxy_port;
    rewrite(ready.connection_id_text, context.connection_id.size() + 2,
            [&](EventTextCursor& out) { put_connection_id(out, context); });
    rewrite(ready.client_text, 128,
            [&](EventTextCursor& out) { put_client_network(out, context); });
  }
  const auto same_server = [&context](const EventReadyTexts::Server& server) {
    return server.set && server.addr == context.server_workload_addr &&
           server.host == context.server_workload_host;
  };
  const EventReadyTexts::Server* server = nullptr;
  if (same_server(ready.servers[0])) {
    server = &ready.servers[0];
  } else if (same_server(ready.servers[1])) {
    server = &ready.servers[1];
  } else {
    auto& older = ready.servers[ready.older_server];
    ready.older_server ^= 1U;
    older.set = true;
    older.host = context.server_workload_host;
    older.addr = context.server_workload_addr;
    rewrite(older.text, 128 + optional_size(context.server_workload_host),
            [&](EventTextCursor& out) { put_server_network(out, context); });
    server = &older;
  }
  const auto& directive = context.directive;
  if (!ready.directive_set || ready.directive.get() != directive.shared().get()) {
    ready.directive_set = true;
    ready.directive = directive.shared();
    std::size_t policy = 32;
    std::size_t workloads = 64;
    if (directive) {
      const auto& d = *directive;
      policy += d.id.size() + optional_size(d.resource_set_id);
      workloads += optional_size(d.server_workload.id) + optional_size(d.server_workload.name);
      if (d.client_workload) {
        workloads += optional_size(d.client_workload->id) + optional_size(d.client_workload->name);
      }
    }
    rewrite(ready.policy_text, policy, [&](EventTextCursor& out) { put_policy(out, directive); });
    rewrite(ready.workload_text, workloads,
            [&](EventTextCursor& out) { put_workloads(out, directive); });
  }
  return *server;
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
    if (http->request_headers != nullptr) {
      size += http->request_headers->text_size();
    }
    if (http->response_fields != nullptr) {
      for (const auto& field : *http->response_fields) {
        size += field.name_string().size() + field.value().size() + 8;
      }
    }
  }
  return size;
}

}  // namespace

bool EventWriter::append_text(std::string& text, EventReadyTexts& ready, const BaseContext& context,
                              const Parts& parts, const EventSources& sources) {
  if (!context.client_socket_addr) return false;
  const std::string_view label = event_protocol_label(context);
  const EventReadyTexts::Server& server = refresh_ready_texts(ready, context);
  EventTextCursor out(text, expected_size(context, parts));
  // Members in byte order of their names, as the record's writer puts them.
  out.put('{');
  if (parts.http != nullptr) put_application(out, label, *parts.http);

  out.put(R"("meta":{"action":"forward","connectionId":)");
  out.put(ready.connection_id_text);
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
  out.put(ready.policy_text);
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

  out.put(R"(},"network":)");
  out.put(ready.client_text);
  out.put(server.text);
  out.put(R"(,"outcome":{)");
  const std::string* reason = nullptr;
  const auto& directive = context.directive;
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
  out.put(R"("},"version":"1.0.0","workload":)");
  out.put(ready.workload_text);
  out.put('}');
  out.finish();
  return true;
}

core::Result<void> EventWriter::write_to(controlplane::QueuedEvents& events,
                                         const BaseContext& context, const Parts& parts,
                                         const EventSources& sources) {
  std::string& buffer = events.buffer();
  const std::size_t start = buffer.size();
  // A served request's context always lends its connection's ready texts.
  if (!append_text(buffer, *context.event_ready_texts, context, parts, sources)) {
    return core::unexpected(no_client_address());
  }
  events.close_written(start);
  return {};
}

core::Result<std::string> EventWriter::text(const BaseContext& context, const Parts& parts,
                                            const EventSources& sources) {
  EventReadyTexts own;
  EventReadyTexts& ready = context.event_ready_texts != nullptr ? *context.event_ready_texts : own;
  std::string out;
  if (!append_text(out, ready, context, parts, sources)) {
    return core::unexpected(no_client_address());
  }
  return out;
}

}  // namespace kestro::proxy::protocols::shared
