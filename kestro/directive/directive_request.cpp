#include "kestro/directive/directive_request.hpp"

#include "kestro/json/writer.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::directive {

namespace {

boost::asio::ip::address plain_address(const boost::asio::ip::address& address) {
  // Only the address itself: an IPv6 scope identifier would make equal requests differ.
  if (address.is_v6()) {
    return boost::asio::ip::address_v6(address.to_v6().to_bytes());
  }
  return address;
}

}  // namespace

DirectiveRequest::DirectiveRequest(const boost::asio::ip::tcp::endpoint& source,
                                   std::string target_host, std::uint16_t target_port,
                                   std::string transport_protocol, std::uint16_t proxy_port)
    : connection_info{proxy_port,    plain_address(source.address()),
                      source.port(), std::move(target_host),
                      target_port,   std::move(transport_protocol)},
      version(kDirectiveRequestVersion) {}

std::string directive_request_to_json(const DirectiveRequest& request) {
  const auto& c = request.connection_info;
  std::string out = "{\"network\":{\"proxyPort\":";
  out += std::to_string(c.proxy_port);
  out += ",\"sourceIP\":";
  json::append_json_string(out, net::ip_address_text(c.source_ip));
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

}  // namespace kestro::directive
