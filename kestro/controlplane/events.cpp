#include "kestro/controlplane/events.hpp"

#include <array>

#include "kestro/json/typed.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::controlplane {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

constexpr std::array<json::Field, 2> kEventWorkloadFields = {
    json::Field{"id", json::Presence::kOptional}, json::Field{"name", json::Presence::kOptional}};
constexpr json::RecordSpec kEventWorkloadSpec{
    "struct EventWorkload", "struct EventWorkload with 2 elements", kEventWorkloadFields};

}  // namespace

nlohmann::json event_workload_to_json(const EventWorkload& workload) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = optional_text(workload.id);
  out["name"] = optional_text(workload.name);
  return out;
}

json::Result<EventWorkload> read_event_workload(json::Reader& src) {
  EventWorkload out;
  auto r = src.read_record(kEventWorkloadSpec, [&](std::size_t field) -> json::Result<void> {
    auto value = json::read_optional_string(src);
    if (!value) {
      return core::unexpected(std::move(value).error());
    }
    (field == 0 ? out.id : out.name) = std::move(*value);
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

std::string_view event_direction_text(EventDirection direction) {
  return direction == EventDirection::Request ? "request" : "response";
}

std::string_view event_result_text(EventResult result) {
  switch (result) {
    case EventResult::Passthrough:
      return "Passthrough";
    case EventResult::Modified:
      return "Modified";
    case EventResult::Error:
      return "Error";
  }
  return "Passthrough";
}

nlohmann::json event_to_json(AccessEvent event) {
  nlohmann::json top = nlohmann::json::object();
  top["version"] = "1.0.0";

  nlohmann::json meta = nlohmann::json::object();
  meta["timestamp"] = std::move(event.timestamp);
  meta["eventType"] = std::move(event.event_type);
  meta["connectionId"] = std::move(event.connection_id);
  meta["eventId"] = std::move(event.event_id);
  meta["policyId"] = optional_text(event.policy_id);
  meta["action"] = "forward";
  meta["severity"] = std::string(directive::event_severity_text(event.severity));
  top["meta"] = std::move(meta);

  nlohmann::json workload = nlohmann::json::object();
  workload["client"] = event.client ? event_workload_to_json(*event.client) : nullptr;
  workload["server"] = event.server ? event_workload_to_json(*event.server) : nullptr;
  top["workload"] = std::move(workload);

  nlohmann::json network = nlohmann::json::object();
  network["clientWorkloadIP"] = net::ip_address_text(event.client_addr.address());
  network["clientWorkloadPort"] = event.client_addr.port();
  network["transportProtocol"] = "TCP";
  network["serverWorkloadHost"] = optional_text(event.server_workload_host);
  if (event.server_addr) {
    network["serverWorkloadIP"] = net::ip_address_text(event.server_addr->address());
    network["serverWorkloadPort"] = event.server_addr->port();
  } else {
    network["serverWorkloadIP"] = nullptr;
    network["serverWorkloadPort"] = nullptr;
  }
  network["proxyPort"] = event.proxy_port;
  top["network"] = std::move(network);

  nlohmann::json outcome = nlohmann::json::object();
  outcome["result"] = std::string(event_result_text(event.result));
  top["outcome"] = std::move(outcome);

  if (event.identified_protocol) {
    top["meta"]["identifiedProtocol"] = std::move(*event.identified_protocol);
  }
  if (event.reason) {
    top["outcome"]["reason"] = std::move(*event.reason);
  }
  if (event.resource_set_id) {
    top["meta"]["resourceSetId"] = std::move(*event.resource_set_id);
  }

  for (auto& element : event.extra) {
    if (!element.is_object()) {
      continue;
    }
    for (auto& [key, value] : element.items()) {
      top[key] = std::move(value);
    }
  }
  return top;
}

}  // namespace kestro::controlplane
