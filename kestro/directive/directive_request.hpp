#pragma once

// The directive request: names one client-workload connection and asks the control plane for
// the directive that governs it. Its JSON text must be byte-for-byte the same for equal requests
// (the directive cache keys on a digest of it).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "fmt/format.h"

namespace kestro::directive {

struct ConnectionInfo {
  std::uint16_t proxy_port = 0;        // "proxyPort"
  boost::asio::ip::address source_ip;  // "sourceIP"
  std::uint16_t source_port = 0;       // "sourcePort"
  std::string target_host;             // "targetHost"
  std::uint16_t target_port = 0;       // "targetPort"
  std::string transport_protocol;      // "transportProtocol"
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

inline constexpr const char* kDirectiveRequestVersion = "1.0.0";

struct DirectiveRequest {
  // The source's address (without IPv6 flow information or scope) and port, the target, and the
  // proxy port that received the connection; the version is always "1.0.0".
  DirectiveRequest(const boost::asio::ip::tcp::endpoint& source, std::string target_host,
                   std::uint16_t target_port, std::string transport_protocol,
                   std::uint16_t proxy_port);

  ConnectionInfo connection_info;  // "network"
  std::string version;             // "version"

  friend bool operator==(const DirectiveRequest&, const DirectiveRequest&) = default;
};

// The compact JSON text: {"network":{...},"version":"1.0.0"}.
std::string directive_request_to_json(const DirectiveRequest& request);
// A copy with the source port 0, so that a connection's ephemeral port plays no part in a key.
DirectiveRequest directive_cache_request(const DirectiveRequest& request);

}  // namespace kestro::directive

// The display form of a request is its JSON text.
template <>
struct fmt::formatter<kestro::directive::DirectiveRequest> : fmt::formatter<std::string_view> {
  auto format(const kestro::directive::DirectiveRequest& request, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        kestro::directive::directive_request_to_json(request), ctx);
  }
};
