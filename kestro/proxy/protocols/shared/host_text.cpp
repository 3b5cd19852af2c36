#include "kestro/proxy/protocols/shared/host_text.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "kestro/net/host_name.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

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

// Whether `text` holds only unreserved characters, sub-delims, well-formed percent escapes and
// the characters of `also` (RFC 3986's reg-name, and userinfo with ':').
bool all_of_class(std::string_view text, std::string_view also) {
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    const bool sub_delim = std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!unreserved && !sub_delim && also.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An optional '+', then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_port(text);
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
    port = parse_port(port_text);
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
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return !parse_decimal_port(port).has_value();
}

std::optional<AuthorityText> parse_authority_text(std::string_view text) {
  if (const auto authority = boost::urls::parse_authority(text)) {
    AuthorityText out;
    if (authority->has_userinfo()) out.userinfo = authority->encoded_userinfo();
    out.host = authority->encoded_host();
    if (authority->has_port()) out.port = authority->port();
    return out;
  }
  // Boost.URL 1.81 takes a leading dotted quad for the whole host and then fails on the rest, so a
  // host name that begins like one ("10.0.0.1.nip.io", "1.2.3.4x") is read here. Syntactically
  // an IPv4 address is a reg-name too, and an IP literal never meets the fault.
  AuthorityText out;
  std::string_view rest = text;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    out.userinfo = rest.substr(0, at);
    if (!all_of_class(*out.userinfo, ":")) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  const std::size_t colon = rest.find(':');
  out.host = rest.substr(0, colon);
  if (out.host.empty() || !all_of_class(out.host, "")) return std::nullopt;
  if (colon != std::string_view::npos) {
    out.port = rest.substr(colon + 1);
    for (const char c : *out.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return out;
}

std::string host_of_authority(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() > 2 && host.back() == ']') {
      if (const auto ip = net::parse_ip_text(host.substr(1, host.size() - 2)); ip && ip->is_v6()) {
        return net::ip_address_text(*ip);
      }
    }
    return std::string(host);
  }
  std::string name(host);
  lower_host_in_place(name);
  return name;
}

}  // namespace kestro::proxy::protocols::shared
