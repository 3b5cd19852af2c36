#include "kestro/directive/directive_request.hpp"

#include "kestro/json/writer.hpp"

namespace kestro::directive {

namespace {

boost::asio::ip::address plain_address(const boost::asio::ip::address& address) {
  // Only the address itself: an IPv6 scope identifier would make equal requests differ.
  if (address.is_v6()) {
    return boost::asio::ip::address_v6(address.to_v6().to_bytes());
  }
  return address;
}

std::string format_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

DirectiveRequest::DirectiveRequest(const boost::asio::ip::tcp::endpoint& source,
                                   std::string target_host, std::uint16_t target_port,
                                   std::string transport_protocol, std::uint16_t proxy_port)
    : connection_info{proxy_port,    plain_address(source.address()),
                      source.port(), std::move(target_host),
                      target_port,   std::move(transport_protocol)},
      version(kDirectiveRequestVersion) {}

std::string format_ip_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return format_v4(address.to_v4().to_bytes());
  }
  // Written here rather than with inet_ntop, which prints IPv4-compatible addresses
  // (::1.2.3.4) in dotted form; only IPv4-mapped addresses take that form.
  const auto bytes = address.to_v6().to_bytes();
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    return "::ffff:" + format_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) {
    best_start = -1;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string directive_request_to_json(const DirectiveRequest& request) {
  const auto& c = request.connection_info;
  std::string out = "{\"network\":{\"proxyPort\":";
  out += std::to_string(c.proxy_port);
  out += ",\"sourceIP\":";
  json::append_json_string(out, format_ip_address(c.source_ip));
  out += ",\"sourcePort\":";
  out += std::to_string(c.source_port);
  out += ",\"targetHost\":";
  json::append_json_string(out, c.target_host);
  out += ",\"targetPort\":";
  out += std::to_string(c.target_port);
  out += ",\"transportProtocol\":";
  json::append_json_string(out, c.transport_protocol);
  out += "},\"version\":";
  json::append_json_string(out, request.version);
  out += '}';
  return out;
}

DirectiveRequest directive_cache_request(const DirectiveRequest& request) {
  DirectiveRequest copy = request;
  copy.connection_info.source_port = 0;
  return copy;
}

std::string debug_string(const DirectiveRequest& request) {
  const auto& c = request.connection_info;
  std::string host;
  json::append_json_string(host, c.target_host);
  std::string protocol;
  json::append_json_string(protocol, c.transport_protocol);
  return fmt::format(
      "DirectiveRequest {{ connection_info: ConnectionInfo {{ proxy_port: {}, source_ip: {}, "
      "source_port: {}, target_host: {}, target_port: {}, transport_protocol: {} }}, version: "
      "\"{}\" }}",
      c.proxy_port, format_ip_address(c.source_ip), c.source_port, host, c.target_port, protocol,
      request.version);
}

}  // namespace kestro::directive
