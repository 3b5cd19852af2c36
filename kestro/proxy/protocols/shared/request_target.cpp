#include "kestro/proxy/protocols/shared/request_target.hpp"

#include <array>
#include <string>

#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

using boost::urls::host_type;

// The classes of bytes that RFC 3986 writes a target with, one bit each.
enum : std::uint8_t {
  kUnreserved = 1,
  kSubDelim = 2,
  kHex = 4,
  kSchemeRest = 8,
  // Visible ASCII: what a path and query may hold.
  kVisible = 16,
  // Bytes that origins take in a path or query but RFC 3986 does not let stand there.
  kUnwise = 32,
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7e; ++c) classes[c] |= kVisible;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kUnreserved | kSchemeRest;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kUnreserved | kSchemeRest;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kUnreserved | kSchemeRest | kHex;
  for (int c = 'a'; c <= 'f'; ++c) classes[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) classes[c] |= kHex;
  for (const char c : std::string_view("-._~"))
    classes[static_cast<unsigned char>(c)] |= kUnreserved;
  for (const char c : std::string_view("+-."))
    classes[static_cast<unsigned char>(c)] |= kSchemeRest;
  for (const char c : std::string_view("!$&'()*+,;=")) {
    classes[static_cast<unsigned char>(c)] |= kSubDelim;
  }
  for (const char c : std::string_view("\"<>[\\]^`{|}")) {
    classes[static_cast<unsigned char>(c)] |= kUnwise;
  }
  return classes;
}();

bool is(char c, std::uint8_t classes) {
  return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Whether `text` holds only unreserved bytes, sub-delims, well-formed percent escapes and, with
// `colon`, ':' (RFC 3986's reg-name, and its userinfo with ':').
bool is_escaped_text(std::string_view text, bool colon) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is(c, kUnreserved | kSubDelim) || (colon && c == ':')) continue;
    if (c != '%' || i + 2 >= text.size() || !is(text[i + 1], kHex) || !is(text[i + 2], kHex)) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool is_visible_text(std::string_view text) {
  for (const char c : text) {
    if (!is(c, kVisible)) return false;
  }
  return true;
}

bool is_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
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

// [ userinfo "@" ] host [ ":" port ], the whole of `text`.
std::optional<TargetAuthority> read_authority(std::string_view text) {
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
    // Exactly a dotted quad is an address; a name may begin like one ("10.0.0.1.nip.io").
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
    if (rest.front() != ':' || !is_digits(rest.substr(1))) return std::nullopt;
    out.port = rest.substr(1);
  }
  return out;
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
  auto authority = read_authority(target.substr(authority_begin, authority_end - authority_begin));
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

// The host of a successful split, with its kind: split_host_port gives an IP address in its
// standard form (only an IPv6 one holds a colon) or a host name in lower case.
void assign_host(Destination& out, const HostPort& split) {
  out.host.assign(split.host);
  if (out.host.find(':') != std::string::npos) {
    out.kind = Destination::HostKind::kIpv6;
  } else if (net::parse_dotted_quad(out.host)) {
    out.kind = Destination::HostKind::kIpv4;
  } else {
    out.kind = Destination::HostKind::kName;
  }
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
  auto authority = read_authority(target);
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
  if (!split && host->size() > 2 && host->front() == '[' && host->back() == ']') {
    if (const auto ip = net::parse_ip_text(host->substr(1, host->size() - 2)); ip && ip->is_v6()) {
      bracketed.emplace(HostPort{net::ip_address_text(*ip), std::nullopt});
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
    // Only an IPv6 address holds a colon.
    value.kind = value.host.find(':') != std::string::npos ? Destination::HostKind::kIpv6
                 : net::parse_dotted_quad(value.host)      ? Destination::HostKind::kIpv4
                                                           : Destination::HostKind::kName;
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
    split.emplace(HostPort{net::ip_address_text(*net::parse_ip_text(
                               authority.host.substr(1, authority.host.size() - 2))),
                           std::nullopt});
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
