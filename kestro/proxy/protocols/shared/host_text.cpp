#include "kestro/proxy/protocols/shared/host_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestro/net/host_name.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"
#include "kestro/proxy/protocols/shared/uri_chars.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

using boost::urls::host_type;
using uri_chars::is;
using uri_chars::is_decimal_digits;
using uri_chars::is_escaped_text;
using uri_chars::kHex;
using uri_chars::kSubDelim;
using uri_chars::kUnreserved;

// "192.0.2.1:8080" or "[2001:db8::1]:443".
std::optional<HostPort> parse_socket_address(std::string_view text) {
  const auto split = split_socket_text(text);
  if (!split) return std::nullopt;
  // A dotted quad is its own standard form.
  if (!split->bracketed && net::parse_dotted_quad(split->host)) {
    return HostPort{std::string(split->host), split->port};
  }
  const auto ip = net::parse_ip_text(split->host);
  if (!ip || ip->is_v6() != split->bracketed) return std::nullopt;
  return HostPort{net::ip_address_text(*ip), split->port};
}

// A port as split_host_port reads it: its digits after an optional '+'.
std::string_view port_digits(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  return port;
}

// Lower-cases the ASCII letters of a host in place, as names compare (RFC 3986 3.2.2), and leaves
// a percent escape's digits as written.
void lower_host_in_place(std::string& host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      i += 2;
      continue;
    }
    if (host[i] >= 'A' && host[i] <= 'Z') host[i] = static_cast<char>(host[i] - 'A' + 'a');
  }
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), the 'v' in lower case only.
bool is_ipvfuture(std::string_view text) {
  if (!text.starts_with('v')) return false;
  std::size_t at = 1;
  while (at < text.size() && is(text[at], kHex)) ++at;
  if (at == 1 || at == text.size() || text[at] != '.' || at + 1 == text.size()) return false;
  for (++at; at < text.size(); ++at) {
    if (!is(text[at], kUnreserved | kSubDelim) && text[at] != ':') return false;
  }
  return true;
}

}  // namespace

core::Result<HostPort> split_host_port(std::string_view text) {
  if (auto socket_address = parse_socket_address(text)) return *std::move(socket_address);
  if (const auto ip = net::parse_ip_text(text)) {
    return HostPort{net::ip_address_text(*ip), std::nullopt};
  }

  const auto first_colon = text.find(':');
  const std::string_view host = text.substr(0, first_colon);
  if (!net::is_valid_host_name(host)) {
    return core::fail(fmt::format("Invalid hostname: {}", host));
  }
  std::optional<std::uint16_t> port;
  if (first_colon != std::string_view::npos) {
    const std::string_view port_text = text.substr(first_colon + 1);
    if (port_text.find(':') != std::string_view::npos) {
      return core::fail(fmt::format("Invalid host: {}", host));
    }
    port = parse_decimal_port(port_digits(port_text));
  }
  HostPort split{std::string(host), port};
  lower_host_in_place(split.host);
  return split;
}

bool has_out_of_range_port(std::string_view host_port) {
  std::string_view port;
  if (host_port.starts_with('[')) {
    // The port is what follows the last "]:": a text such as "[::1]:1]:99999" names no host a
    // next hop could agree on, and one that reads its last colon would take 99999 for the port.
    const std::size_t close = host_port.rfind("]:");
    if (close == std::string_view::npos) return false;
    port = host_port.substr(close + 2);
  } else {
    // A bare IPv6 address holds several colons and no port.
    const std::size_t colon = host_port.find(':');
    if (colon == std::string_view::npos ||
        host_port.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    port = host_port.substr(colon + 1);
  }
  return is_out_of_range_port(port);
}

bool is_out_of_range_port(std::string_view port) {
  // split_host_port reads "+8080" as 8080, so "+99999" is out of range too.
  const std::string_view digits = port_digits(port);
  return !digits.empty() && is_decimal_digits(digits) && !parse_decimal_port(digits).has_value();
}

std::optional<TargetAuthority> parse_authority_text(std::string_view text) {
  TargetAuthority out;
  out.text = text;
  std::string_view rest = text;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    out.userinfo = rest.substr(0, at);
    if (!is_escaped_text(*out.userinfo, true)) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  std::size_t host_end = 0;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = rest.substr(1, close - 1);
    if (literal.starts_with('v')) {
      if (!is_ipvfuture(literal)) return std::nullopt;
      out.host_type = host_type::ipvfuture;
    } else {
      const auto address = net::parse_ip_text(literal);
      if (!address || !address->is_v6()) return std::nullopt;
      out.host_type = host_type::ipv6;
    }
    host_end = close + 1;
  } else {
    host_end = std::min(rest.find(':'), rest.size());
    const std::string_view host = rest.substr(0, host_end);
    // Exactly a dotted quad is an address; a name may begin like one ("10.0.0.1.nip.io"), which
    // Boost.URL 1.81 misreads, so no authority goes through it.
    if (net::parse_dotted_quad(host)) {
      out.host_type = host_type::ipv4;
    } else if (is_escaped_text(host, false)) {
      out.host_type = host_type::name;
    } else {
      return std::nullopt;
    }
  }
  out.host = rest.substr(0, host_end);
  rest.remove_prefix(host_end);
  if (!rest.empty()) {
    if (rest.front() != ':' || !is_decimal_digits(rest.substr(1))) return std::nullopt;
    out.port = rest.substr(1);
  }
  return out;
}

std::string host_of_authority(std::string_view host) {
  if (host.starts_with('[')) {
    if (auto address = ipv6_literal_text(host)) return *std::move(address);
    return std::string(host);
  }
  std::string name(host);
  lower_host_in_place(name);
  return name;
}

std::optional<std::string> ipv6_literal_text(std::string_view host) {
  if (host.size() <= 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  const auto ip = net::parse_ip_text(host.substr(1, host.size() - 2));
  if (!ip || !ip->is_v6()) return std::nullopt;
  return net::ip_address_text(*ip);
}

}  // namespace kestro::proxy::protocols::shared
