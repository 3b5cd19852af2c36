// The Host header of a client workload's request, as DestinationSetter turns it (with the
// request's target) into the absolute URI that forwarding sends to, and as
// target_from_host_header reads it for the directive request; and the reading of the target
// itself that the filters, forwarding and requested_host share.
//
// Input: one flag byte, then the request target, a newline and the Host value (which may hold
// further newlines). Flags: bits 0-2 the method (GET, POST, CONNECT, OPTIONS, HEAD, DELETE);
// bit 3 a directive with a service endpoint on port 8443, bit 4 that endpoint speaking TLS; bit 5
// no Host header at all; bit 6 "x-forwarded-proto: https"; bit 7 a request read from a decrypted
// tunnel to nx.test:9443.
//
// Checked, for DestinationSetter: the request either goes on with a target that reads as an
// absolute URI with a lower-case scheme, the host that split_host_port reads (the tunnel's from a
// tunnel), a port (the endpoint's when the directive has one, else the tunnel's from a tunnel,
// over https), no user information, the original path and query, and the Host header unchanged,
// and the destination the later steps read from it names that same scheme, host and port; or it is
// answered 400 with one of the fixed "Invalid destination: " reasons, which never carry the
// header's bytes. A Host that split_host_port refuses (an escape, a NUL, an underscore), but for an
// IPv6 literal in brackets without a port, and an absolute-form target with an empty host are
// always refused. Outside a tunnel and without an endpoint, the scheme is the absolute-form
// target's, else https for "x-forwarded-proto: https", else http; the port the Host's, else the
// target's own, else the scheme's default. For target_from_host_header: a failure is a missing
// header or split_host_port's failure, and a success agrees with split_host_port, with 443 for a
// forwarded-proto of https and 80 otherwise when no port is given. For parse_request_target (the
// target and the rewritten one): it reads as Boost.URL's grammar reads the text
// (fuzz/request_target_reference.hpp: form, scheme, authority and its parts, the path as a URI
// writes it); the path and query it gives are the text as written (without a fragment), byte for
// byte, and the reference's URI reading names the same path and query (the same bytes, or for
// unwise ones such as "|[]{}^ their escapes); an absolute URI's authority is all that lies between
// "://" and the first '/' or '?' (a host name that begins like an IPv4 address, "10.0.0.1.nip.io",
// is not cut short at the address), and requested_host names its host (a name in lower case, an
// IPv6 address in standard form without brackets).

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/request_target_reference.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/http/request_service_helpers.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace filters = kestro::proxy::protocols::http::filters;
namespace shared = kestro::proxy::protocols::shared;

constexpr beast_http::verb kMethods[] = {beast_http::verb::get,     beast_http::verb::post,
                                         beast_http::verb::connect, beast_http::verb::options,
                                         beast_http::verb::head,    beast_http::verb::delete_};
constexpr std::uint16_t kEndpointPort = 8443;
constexpr std::string_view kTunnelHost = "nx.test";
constexpr std::uint16_t kTunnelPort = 9443;

constexpr std::string_view kReasons[] = {
    "Invalid destination: no Host header",
    "Invalid destination: Host header value is not visible ASCII",
    "Invalid destination: request target is not a URI",
    "Invalid destination: request target in authority form has no path",
    "Invalid destination: request target in asterisk form has no path",
    "Invalid destination: Host header value does not form a URI",
    "Invalid destination: request target names an empty host",
};

// The line of a failed check goes to stderr, so that a finding says which one it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

kestro::directive::AgentProxyDirective directive_with_endpoint(bool tls) {
  kestro::directive::AgentProxyDirective directive;
  kestro::directive::AgentProxyDirectiveServerWorkloadServiceEndpoint endpoint;
  endpoint.host = "ignored.example";
  endpoint.port = kEndpointPort;
  endpoint.tls = tls;
  directive.server_workload.service_endpoint = endpoint;
  return directive;
}

void check_refusal(const shared::BaseContext& context, const engine::WorkloadMessage& message) {
  check(!message.request.has_value());
  check(message.response.has_value() && message.response->head.result_int() == 400);
  check(context.error_message.has_value());
  bool known = false;
  for (const auto reason : kReasons) known |= *context.error_message == reason;
  check(known);
}

// The host that the request service names for an authority: as written with its letters in lower
// case (an escape's digits as written), but an IPv6 literal as the address in standard form
// without its brackets.
std::string host_as_named(const boost::urls::authority_view& authority) {
  if (authority.host_type() != boost::urls::host_type::ipv6) {
    std::string host(authority.encoded_host());
    if (authority.host_type() == boost::urls::host_type::ipvfuture) return host;
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        i += 2;
      } else if (host[i] >= 'A' && host[i] <= 'Z') {
        host[i] = static_cast<char>(host[i] - 'A' + 'a');
      }
    }
    return host;
  }
  return kestro::net::ip_address_text(asio::ip::address_v6(
      asio::ip::address_v6::bytes_type(authority.host_ipv6_address().to_bytes())));
}

// `text` with each "%XX" escape decoded and every other byte as it is.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() ? kestro::core::hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? kestro::core::hex_digit_value(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace reference = kestro::fuzz::target_reference;

// The path and query of a reading as written: what forwarding sends, less the "/" it puts in for
// an empty path.
template <typename Reading>
std::string path_and_query(const Reading& target) {
  std::string out(target.path);
  if (target.query) out += "?" + std::string(*target.query);
  return out;
}

std::optional<std::string_view> part(bool present, boost::core::string_view text) {
  if (!present) return std::nullopt;
  return std::string_view(text.data(), text.size());
}

// The engine's reading of `text` agrees with the reference's, its parts are the text's own, and
// the request service names the same host. Returns the reference's reading.
std::optional<reference::Reading> check_reading(std::string_view text, beast_http::verb method) {
  const auto engine_reading = shared::parse_request_target(text);
  auto target = reference::read(text);
  check(engine_reading.has_value() == target.has_value());
  if (target) {
    const auto& parts = engine_reading->authority;
    check(engine_reading->form == target->form);
    check(engine_reading->scheme == target->uri.scheme());
    check(parts.text == target->authority.buffer());
    check(parts.userinfo ==
          part(target->authority.has_userinfo(), target->authority.encoded_userinfo()));
    check(parts.host == target->authority.encoded_host());
    check(parts.port == part(target->authority.has_port(), target->authority.port()));
    check(engine_reading->path == target->path && engine_reading->query == target->query);
    check(shared::uri_path(*engine_reading) == target->uri.encoded_path());
    check(shared::origin_form(*engine_reading) ==
          (target->path.starts_with('/') ? "" : "/") + path_and_query(*target));
    if (target->form == shared::TargetForm::kAbsolute ||
        target->form == shared::TargetForm::kAuthority) {
      check(parts.host_type == target->authority.host_type());
    }
  }
  const std::string_view written = text.substr(0, text.find('#'));
  engine::HttpRequest request;
  request.head.method(method);
  request.head.target(text);
  const engine::ConnectionValues values;
  const auto host = engine::requested_host(request, values);
  if (method != beast_http::verb::connect) {
    check(host == (target && target->form == shared::TargetForm::kAbsolute
                       ? std::optional<std::string>(host_as_named(target->authority))
                       : std::nullopt));
  }
  if (!target) return target;
  const auto& uri = target->uri;
  const auto& authority = target->authority;
  if (target->form != shared::TargetForm::kAuthority) {
    // The URI reading names the same path and query: the very bytes unless it reads a copy.
    check(uri.has_query() == target->query.has_value());
    if (target->reread) {
      check(decoded(uri.encoded_path()) == decoded(target->path));
      if (target->query) check(decoded(uri.encoded_query()) == decoded(*target->query));
    } else {
      check(uri.buffer() == written);
      check(uri.encoded_path() == target->path);
      if (target->query) check(uri.encoded_query() == *target->query);
    }
  }
  switch (target->form) {
    case shared::TargetForm::kOrigin:
    case shared::TargetForm::kAsterisk:
      check(path_and_query(*target) == written && !uri.has_authority());
      break;
    case shared::TargetForm::kAuthority:
      check(uri.buffer().empty() && authority.buffer() == written);
      check(!authority.has_userinfo() && authority.has_port());
      break;
    case shared::TargetForm::kAbsolute: {
      check(uri.has_authority());
      const std::size_t begin = written.find("://") + 3;
      const std::size_t end = written.find_first_of("/?", begin);
      check(authority.buffer() == written.substr(begin, end - begin));
      check(uri.encoded_authority() == authority.buffer());
      check(uri.encoded_host() == authority.encoded_host());
      check(uri.host_type() == authority.host_type());
      check(std::string(uri.scheme()) + "://" + std::string(authority.buffer()) +
                path_and_query(*target) ==
            written);
      break;
    }
  }
  return target;
}

// The scheme and port a request names by itself, outside a tunnel and without an endpoint.
struct Named {
  std::string scheme;
  std::optional<std::uint16_t> target_port;
};

void check_destination(std::uint8_t flags, std::string_view host,
                       const shared::BaseContext& context, const engine::WorkloadMessage& message,
                       std::optional<std::string_view> original_path,
                       const std::optional<reference::Reading>& original, bool forwarded_https) {
  if (!message.request) {
    check_refusal(context, message);
    return;
  }
  check(!context.error_message.has_value());
  // What names no host never goes on: a host[:port] as split_host_port reads it, or an IPv6
  // literal in brackets without a port.
  auto split = shared::split_host_port(host);
  if (!split && host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (const auto ip = kestro::net::parse_ip_text(host.substr(1, host.size() - 2));
        ip && ip->is_v6()) {
      split = shared::HostPort{kestro::net::ip_address_text(*ip), std::nullopt};
    }
  }
  check(split.has_value());
  check(!(original && original->form == shared::TargetForm::kAbsolute &&
          original->authority.encoded_host().empty()));
  const auto& head = message.request->head;
  check(head[beast_http::field::host] == host);
  const std::string rewritten(head.target());
  const auto target = check_reading(rewritten, head.method());
  check(target.has_value() && target->form == shared::TargetForm::kAbsolute);
  const auto& uri = target->uri;
  // Any scheme goes on, in lower case; the endpoint decides between "http" and "https".
  check(!uri.scheme().empty() &&
        uri.scheme().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos);
  check(!uri.has_userinfo() && !uri.encoded_host().empty());
  check(uri.has_port() && !uri.port().empty());
  if (flags & 0x08) {
    check(uri.port_number() == kEndpointPort);
    check(uri.scheme() == ((flags & 0x10) ? "https" : "http"));
  }
  if (flags & 0x80) {
    // Never out of TLS, never to another host or port than the tunnel's unless the endpoint
    // says so.
    check(uri.encoded_host() == kTunnelHost);
    if (!(flags & 0x08)) check(uri.scheme() == "https" && uri.port_number() == kTunnelPort);
  } else {
    const bool ipv6 = split->host.find(':') != std::string::npos;
    check(std::string_view(uri.encoded_host()) == (ipv6 ? "[" + split->host + "]" : split->host));
    if (!(flags & 0x08)) {
      std::string scheme = "http";
      if (original && original->form == shared::TargetForm::kAbsolute) {
        scheme = std::string(original->uri.scheme());
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (forwarded_https) {
        scheme = "https";
      }
      check(uri.scheme() == scheme);
      std::optional<std::uint16_t> target_port;
      if (original && original->authority.has_port()) {
        const std::string_view digits(original->authority.port().data(),
                                      original->authority.port().size());
        target_port = shared::parse_decimal_port(digits);
      }
      check(uri.port_number() ==
            split->port.value_or(target_port.value_or(scheme == "https" ? 443 : 80)));
    }
  }
  // The destination the later steps read from the URI (no head reader decided one here) is the
  // one the URI names.
  const auto reading = shared::parse_request_target(rewritten);
  shared::Destination destination;
  check(reading && shared::destination_of_absolute_target(*reading, true, destination));
  check(uri.scheme() == destination.scheme && uri.port_number() == destination.port);
  const bool ipv6 = destination.kind == shared::Destination::HostKind::kIpv6;
  check(std::string_view(uri.encoded_host()) ==
        (ipv6 ? "[" + destination.host + "]" : destination.host));
  // The path and query go on as received, byte for byte.
  if (original_path) {
    check(path_and_query(*target) == *original_path);
  } else {
    check(target->path.empty() && !target->query);
  }
}

void check_host_header_target(std::optional<std::string_view> host, bool forwarded_https) {
  shared::BaseContext context;
  if (host) context.request_headers.emplace_back("host", std::string(*host));
  if (forwarded_https) context.request_headers.emplace_back("x-forwarded-proto", "https");
  const auto target = engine::target_from_host_header(context);
  if (!host) {
    check(!target && target.error().message() == "Missing host Header!");
    return;
  }
  const auto split = shared::split_host_port(*host);
  check(target.has_value() == split.has_value());
  if (!split) {
    check(target.error().message() == split.error().message());
    return;
  }
  check(target->host == split->host);
  check(target->port == split->port.value_or(forwarded_https ? 443 : 80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t newline = rest.find('\n');
  const std::string_view target = rest.substr(0, newline);
  std::string host(newline == std::string_view::npos ? std::string_view()
                                                     : rest.substr(newline + 1));
  const bool with_host = (flags & 0x20) == 0;
  const bool forwarded_https = (flags & 0x40) != 0;

  engine::HttpRequest request;
  request.head.method(kMethods[(flags & 0x07) % std::size(kMethods)]);
  request.head.version(11);
  try {
    request.head.target(target);
    if (with_host) {
      request.head.insert(beast_http::field::host, host);
      // Beast drops the value's leading and trailing blanks, as a parser of the head would.
      host = std::string(request.head[beast_http::field::host]);
    }
    if (forwarded_https) request.head.insert("X-Forwarded-Proto", "https");
  } catch (const std::exception&) {
    // Bytes that Beast refuses to hold never reach the filter.
    return 0;
  }

  // What the filter keeps of the target: the origin, absolute and asterisk forms' path and query.
  std::optional<std::string> original_path;
  const auto original = check_reading(target, request.head.method());
  if (original && original->form != shared::TargetForm::kAuthority) {
    original_path = path_and_query(*original);
  }

  shared::BaseContext context;
  if (flags & 0x08) context.directive = directive_with_endpoint((flags & 0x10) != 0);
  if (flags & 0x80) {
    context.server_workload_host = std::string(kTunnelHost);
    context.tunnel_port = kTunnelPort;
  }
  engine::WorkloadMessage message;
  message.request = std::move(request);
  // The step never waits.
  (void)filters::DestinationSetter::shared_instance().process(context, message);

  check_destination(flags, host, context, message, original_path, original, forwarded_https);
  check_host_header_target(with_host ? std::optional<std::string_view>(host) : std::nullopt,
                           forwarded_https);
  return 0;
}
