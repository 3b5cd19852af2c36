#pragma once

// The access event: what the proxy records for every request, response, tunnel and passed-through
// connection, and the JSON document the control plane receives for it.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/directive/collect.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::controlplane {

// A workload as an event names it; written as {"id", "name"} with null for an absent value.
struct EventWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
  friend bool operator==(const EventWorkload&, const EventWorkload&) = default;
};

nlohmann::json event_workload_to_json(const EventWorkload& workload);
// Reads the same form (an object, or an array of the two values in order).
json::Result<EventWorkload> read_event_workload(json::Reader& src);

enum class EventDirection { Request, Response };
// "request" or "response".
std::string_view event_direction_text(EventDirection direction);

enum class EventResult { Passthrough = 0, Modified = 1, Error = 2 };
// "Passthrough", "Modified" or "Error".
std::string_view event_result_text(EventResult result);

struct AccessEvent {
  std::string timestamp;
  std::string event_type;
  std::string connection_id;
  std::string event_id;
  // Further top-level members: each object's members are moved into the document.
  std::vector<nlohmann::json> extra;
  std::optional<std::string> policy_id;
  std::optional<std::string> server_workload_host;
  std::optional<std::string> reason;
  std::optional<std::string> identified_protocol;
  std::optional<std::string> resource_set_id;
  std::optional<EventWorkload> client;
  std::optional<EventWorkload> server;
  boost::asio::ip::tcp::endpoint client_addr;
  std::optional<boost::asio::ip::tcp::endpoint> server_addr;
  std::uint16_t proxy_port = 0;
  directive::EventSeverity severity = directive::EventSeverity::kInfo;
  EventResult result = EventResult::Passthrough;
};

// The event's JSON document; objects keep their members in byte order of their names.
nlohmann::json event_to_json(AccessEvent event);

}  // namespace kestro::controlplane
