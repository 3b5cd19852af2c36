#include "kestro/proxy/protocols/shared/request_target.hpp"

#include <string>

#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"
#include "kestro/proxy/protocols/shared/uri_chars.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

using uri_chars::is;
using uri_chars::kHex;
using uri_chars::kSchemeRest;
using uri_chars::kUnwise;
using uri_chars::kVisible;

bool is_visible_text(std::string_view text) {
  for (const char c : text) {
    if (!is(c, kVisible)) return false;
  }
  return true;
}

// The path and query of `rest`, which must be visible ASCII: the bytes that RFC 3986 leaves out
// of them are the origins' as written.
bool read_path_and_query(std::string_view rest, RequestTarget& out) {
  if (!is_visible_text(rest)) return false;
  const std::size_t question = rest.find('?');
  out.path = rest.substr(0, question);
  if (question != std::string_view::npos) out.query = rest.substr(question + 1);
  return true;
}

// scheme "://" authority path-abempty [ "?" query ]; `colon` ends the scheme.
std::optional<RequestTarget> read_absolute(std::string_view target, std::size_t colon) {
  const std::string_view scheme = target.substr(0, colon);
  if (scheme.empty() ||
      !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (const char c : scheme) {
    if (!is(c, kSchemeRest)) return std::nullopt;
  }
  const std::size_t authority_begin = colon + 3;
  // A path or a query ends the authority. (find_first_of would search the pair for every byte.)
  std::size_t authority_end = authority_begin;
  while (authority_end < target.size() && target[authority_end] != '/' &&
         target[authority_end] != '?') {
    ++authority_end;
  }
  auto authority =
      parse_authority_text(target.substr(authority_begin, authority_end - authority_begin));
  if (!authority) return std::nullopt;
  RequestTarget out{TargetForm::kAbsolute, scheme, *authority, {}, {}};
  if (!read_path_and_query(target.substr(authority_end), out)) return std::nullopt;
  return out;
}

// Whether the byte at `at` of a path or query is written escaped in a URI: one of the unwise
// bytes, or a '%' that begins no escape.
bool is_unwise(std::string_view text, std::size_t at) {
  if (is(text[at], kUnwise)) return true;
  return text[at] == '%' &&
         (at + 2 >= text.size() || !is(text[at + 1], kHex) || !is(text[at + 2], kHex));
}

void append_uri_path(std::string& out, std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (!is_unwise(path, at)) {
      out.push_back(path[at]);
      continue;
    }
    const auto c = static_cast<unsigned char>(path[at]);
    out.push_back('%');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
}

// `scheme` in lower case into `out`.
void assign_lowered(std::string& out, std::string_view scheme) {
  out.assign(scheme);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The kind of a host as split_host_port gives it: an IP address in its standard form (only an
// IPv6 one holds a colon) or a host name.
Destination::HostKind kind_of_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return Destination::HostKind::kIpv6;
  if (net::parse_dotted_quad(host)) return Destination::HostKind::kIpv4;
  return Destination::HostKind::kName;
}

// The host of a successful split, with its kind.
void assign_host(Destination& out, const HostPort& split) {
  out.host.assign(split.host);
  out.kind = kind_of_host(out.host);
}

// The port a scheme takes when none is named; 80 for a scheme other than http and https.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  // A fragment is the client's alone and never part of what is forwarded.
  target = target.substr(0, target.find('#'));
  if (target == "*") return RequestTarget{TargetForm::kAsterisk, {}, {}, target, std::nullopt};
  if (target.starts_with('/')) {
    RequestTarget out;
    if (!read_path_and_query(target, out)) return std::nullopt;
    return out;
  }
  // A scheme holds no ':', so the first one ends it; an authority holds no '/'.
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos && target.substr(colon + 1, 2) == "//") {
    return read_absolute(target, colon);
  }
  auto authority = parse_authority_text(target);
  if (!authority || authority->userinfo || !authority->port) return std::nullopt;
  return RequestTarget{TargetForm::kAuthority, {}, *authority, {}, std::nullopt};
}

std::string origin_form(const RequestTarget& target) {
  std::string out;
  out.reserve(target.path.size() + (target.query ? target.query->size() : 0) + 2);
  if (target.path.empty() || target.path.front() != '/') out.push_back('/');
  out.append(target.path);
  if (target.query) {
    out.push_back('?');
    out.append(*target.query);
  }
  return out;
}

std::string uri_path(const RequestTarget& target) {
  std::string out;
  append_uri_path(out, target.path);
  return out;
}

RecordedUri& RecordedUri::operator=(const boost::urls::url_view_base& uri) {
  text_.assign(uri.buffer().data(), uri.buffer().size());
  const auto path = uri.encoded_path();
  path_at_ = static_cast<std::size_t>(path.data() - uri.buffer().data());
  path_size_ = path.size();
  return *this;
}

void RecordedUri::assign(const std::optional<RequestTarget>& target) {
  text_.clear();
  if (target && target->form == TargetForm::kAbsolute) {
    const std::string_view host_and_port = target->authority.host_and_port();
    text_.reserve(target->scheme.size() + 3 + host_and_port.size() + target->path.size() + 1);
    text_.append(target->scheme).append("://").append(host_and_port);
  }
  path_at_ = text_.size();
  if (!target || target->form == TargetForm::kAuthority || target->path.empty()) {
    text_.push_back('/');
  } else {
    append_uri_path(text_, target->path);
  }
  path_size_ = text_.size() - path_at_;
}

ParsedTarget::State& ParsedTarget::state() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

const std::optional<RequestTarget>& ParsedTarget::of(std::string_view target) {
  State& s = state();
  if (s.read && target == s.text) return s.parsed;
  // The views are dropped before the text they point into is replaced.
  s.parsed.reset();
  s.text.assign(target);
  s.parsed = parse_request_target(s.text);
  s.read = true;
  return s.parsed;
}

const std::optional<RequestTarget>& ParsedTarget::last() const {
  static const std::optional<RequestTarget> kNone;
  return state_ ? state_->parsed : kNone;
}

const core::Result<HostPort>& ParsedTarget::host_of(std::string_view host) {
  State& s = state();
  if (s.host_read && host == s.host_text) return s.host_split;
  s.host_text.assign(host);
  s.host_split = split_host_port(host);
  s.host_read = true;
  return s.host_split;
}

const DestinationDecision& ParsedTarget::decide_destination(
    std::optional<std::string_view> host, std::optional<std::string_view> forwarded_proto) {
  DestinationDecision& out = state().destination;
  out.reset();
  const auto refuse = [&out](std::string_view reason, std::string_view detail) -> auto& {
    out.outcome = DestinationDecision::Outcome::kRefused;
    out.reason = reason;
    out.detail.assign(detail);
    return out;
  };
  if (!host) {
    out.outcome = DestinationDecision::Outcome::kNoHost;
    return out;
  }
  // Such bytes never reach a log line, so the split's error text, which quotes them, is not kept.
  if (!is_visible_ascii_text(*host)) return refuse(kHostNotVisibleAscii, kHostNotVisibleAscii);
  const std::optional<RequestTarget>& target = last();
  const bool absolute = target && target->form == TargetForm::kAbsolute;
  // "http://:8080/" names no host (RFC 9110 4.2.1): the Host field must not stand in for it, or
  // the client would pick the port for another host's credential.
  if (absolute && target->authority.host.empty()) {
    return refuse(kTargetNamesNoHost, kTargetNamesNoHost);
  }
  const core::Result<HostPort>& split = host_of(*host);
  // An IPv6 literal without a port ("[2001:db8::1]") is a host as RFC 3986 writes one, though
  // split_host_port takes a bracket only before a port.
  std::optional<HostPort> bracketed;
  if (!split) {
    if (auto address = ipv6_literal_text(*host)) {
      bracketed.emplace(HostPort{*std::move(address), std::nullopt});
    }
  }
  // A host that is no name or address (a percent escape, a NUL, an underscore, a second port)
  // would be read one way here and another by a resolver, a certificate check or a next hop.
  if (!split && !bracketed) return refuse(kHostFormsNoUri, split.error().message());
  const HostPort& named = bracketed ? *bracketed : *split;

  if (absolute) {
    assign_lowered(out.value.scheme, target->scheme);
  } else if (forwarded_proto == "https") {
    out.value.scheme.assign("https");
  } else {
    out.value.scheme.assign("http");
    out.scheme_defaulted = true;
  }
  assign_host(out.value, named);
  out.host_port = named.port;
  if (named.port) {
    out.value.port = *named.port;
  } else if (const auto port = target ? explicit_port(target->authority) : std::nullopt) {
    out.value.port = *port;
  } else {
    out.value.port = default_port(out.value.scheme);
    out.port_defaulted_for_other_scheme = !out.value.tls() && out.value.scheme != "http";
  }
  out.outcome = DestinationDecision::Outcome::kDecided;
  return out;
}

DestinationDecision& ParsedTarget::destination() { return state().destination; }

const DestinationDecision& ParsedTarget::destination() const {
  static const DestinationDecision kUndecided;
  return state_ ? state_->destination : kUndecided;
}

void ParsedTarget::clear() {
  if (!state_) return;
  state_->read = false;
  state_->parsed.reset();
  state_->host_read = false;
  state_->destination.reset();
}

void decide_tunnel_destination(DestinationDecision& decision, std::string_view host,
                               std::uint16_t port) {
  Destination& value = decision.value;
  value.scheme.assign("https");
  if (value.host != host) {
    value.host.assign(host);
    value.kind = kind_of_host(value.host);
  }
  value.port = port;
  decision.outcome = DestinationDecision::Outcome::kDecided;
  decision.scheme_defaulted = false;
  decision.port_defaulted_for_other_scheme = false;
}

bool destination_of_absolute_target(const RequestTarget& target, bool port_required,
                                    Destination& out) {
  if (target.form != TargetForm::kAbsolute || target.authority.host.empty()) return false;
  const TargetAuthority& authority = target.authority;
  const auto port = explicit_port(authority);
  // A port written out of range names no port; a default in its place would be another one.
  if ((port_required || (authority.port && !authority.port->empty())) && !port) return false;
  std::optional<HostPort> split;
  if (authority.host_type == boost::urls::host_type::ipv6) {
    // The reading has checked the literal: the address comes without its brackets.
    split.emplace(HostPort{*ipv6_literal_text(authority.host), std::nullopt});
  } else if (auto name = split_host_port(authority.host); name && !name->port) {
    split.emplace(*std::move(name));
  } else {
    return false;
  }
  assign_lowered(out.scheme, target.scheme);
  assign_host(out, *split);
  out.port = port ? *port : default_port(out.scheme);
  return true;
}

std::optional<std::uint16_t> explicit_port(const TargetAuthority& authority) {
  if (!authority.port) return std::nullopt;
  return parse_decimal_port(*authority.port);
}

}  // namespace kestro::proxy::protocols::shared
