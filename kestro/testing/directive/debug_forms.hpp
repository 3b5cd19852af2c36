#pragma once

// Test-only debug form of a directive request, for failure output: a structural rendering that
// names every field.

#include <fmt/format.h>

#include <string>

#include "kestro/directive/directive_request.hpp"
#include "kestro/json/writer.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::directive {

inline std::string debug_string(const DirectiveRequest& request) {
  const auto& c = request.connection_info;
  std::string host;
  json::append_json_string(host, c.target_host);
  std::string protocol;
  json::append_json_string(protocol, c.transport_protocol);
  return fmt::format(
      "DirectiveRequest {{ connection_info: ConnectionInfo {{ proxy_port: {}, source_ip: {}, "
      "source_port: {}, target_host: {}, target_port: {}, transport_protocol: {} }}, version: "
      "\"{}\" }}",
      c.proxy_port, net::ip_address_text(c.source_ip), c.source_port, host, c.target_port, protocol,
      request.version);
}

}  // namespace kestro::directive
