// Differential: RequestHeadReader, which the served connection reads heads with, against a
// reference reading (fuzz/served_head_reading.hpp: Beast's own request parser through
// read_message_head, then the checks the serving made of the stored head), on the same bytes,
// in memory.
//
// Run it with inputs longer than the head limit and with its dictionary (one command line):
//
//   build-fuzz/fuzz/proxy_request_head_fuzz -max_len=70000 -dict=fuzz/proxy_request_head_fuzz.dict
//     /tmp/scratch-proxy_request_head_fuzz fuzz/corpus/proxy_request_head_fuzz
//
// Input: the bytes a client has sent so far.
//
// Checked, for the bytes read at once and for the same bytes arriving in pieces (each read seeing
// all that came so far, in a buffer that moves): both readings accept the same heads and refuse
// the same ones with the same answer (400 or none) and reason; for an accepted head, the same
// method, target and version, every field's name and value in order (in Beast's order, which
// keeps the fields of one name together where the first of them came; the reader keeps the order
// received), the bytes the head takes, the body's framing and length, whether the connection may
// be kept, and the head that the steps get (the hop-by-hop fields gone, framing written
// anew where it was not the engine's spelling, an absolute-form target's authority as Host); the
// target read once reads as Boost.URL's grammar reads the text (fuzz/request_target_reference.hpp:
// the same form, scheme, authority, user information, host and its type, port, path and query,
// the path as a URI writes it, and the URI the context records), in views of the reading's own
// copy; a reading in pieces ends as the reading at once does; the destination the reader decides
// is the one an independent reading of the steps' head gives (below). Nothing escapes as an
// exception.
//
// The destination, from the head the steps get: none without a Host; refused for a Host outside
// visible ASCII, for an absolute-form target with an empty host, and for a Host that is no
// host[:port] (the host a name of letters, digits and '-' in labels, or a dotted quad, or an IPv6
// address, bracketed beside a port); else the scheme of an absolute-form target, or https for a
// first X-Forwarded-Proto of exactly "https", or http; the Host's host (a name in lower case) and
// port, or the target's own port, or the scheme's default.
//
// Where they may differ, on a head whose end is not within the first kHeaderLimit bytes only:
// the reference parses whatever its first read of the connection brought, and so refuses some
// heads as soon as a fault shows in them, where the reader waits for the end of the head (or the
// limit) before it parses; and it asks may_begin_request only about its first read, where the
// reader asks about all the bytes so far. Such a pair must agree once the head is ended ("\r\n\r\n"
// appended, when that keeps it within the limit); beyond the limit one may name the limit where
// the other names the fault.

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/request_target_reference.hpp"
#include "fuzz/served_head_reading.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"

namespace {

namespace http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace served = kestro::fuzz::served_head;
using Progress = engine::RequestHeadReader::Progress;
using Kind = served::Reading::Kind;

constexpr std::string_view kLimitText = "message head exceeds 65536 bytes";

[[noreturn]] void finding(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "proxy_request_head_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A reading in values that outlive the bytes.
struct Judged {
  Kind kind = Kind::kNeedMore;
  unsigned status = 0;
  std::string reason;
  std::string method;
  std::string target;
  unsigned version = 0;
  Fields received;
  Fields taken;
  std::size_t size = 0;
  engine::BodyFraming framing = engine::BodyFraming::kNone;
  std::uint64_t length = 0;
  bool keep_alive = false;
  // "no host", "refused <reason>" or scheme "://" host ":" port (an IPv6 address in brackets).
  std::string destination;

  bool same_answer(const Judged& other) const {
    return kind == other.kind && status == other.status && reason == other.reason;
  }
  bool operator==(const Judged&) const = default;
};

Fields fields_of(const http::request_header<>& head) {
  Fields out;
  for (const auto& field : head) out.emplace_back(field.name_string(), field.value());
  return out;
}

// A decimal port of digits alone (after a '+' where `sign`), at most 65535.
std::optional<std::uint16_t> decimal_port(std::string_view text, bool sign) {
  if (sign && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An IPv6 address as Asio writes it; none for anything else (a zone included).
std::optional<std::string> ipv6_text(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char last = '.';
  for (const char c : name) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c == '-' && label > 0);
      if (!ok || ++label > 63) return false;
    }
    last = c;
  }
  return label > 0 && last != '-';
}

// host[:port] as the destination takes it: the host written for the destination's text.
bool read_host(std::string_view text, std::string& host, std::optional<std::uint16_t>& port) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const auto address = ipv6_text(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!address) return false;
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = decimal_port(rest.substr(1), false);
      if (!port) return false;
    }
    host = "[" + *address + "]";
    return true;
  }
  if (std::count(text.begin(), text.end(), ':') >= 2) {
    const auto address = ipv6_text(text);
    if (!address) return false;
    host = "[" + *address + "]";
    return true;
  }
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  if (!is_host_name(name)) return false;
  host.assign(name);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (colon != std::string_view::npos) port = decimal_port(text.substr(colon + 1), true);
  return true;
}

std::string expected_destination(const Fields& taken, std::string_view target_text) {
  const std::string* host_field = nullptr;
  const std::string* forwarded_proto = nullptr;
  for (const auto& [name, value] : taken) {
    if (host_field == nullptr && boost::beast::iequals(name, "host")) host_field = &value;
    if (forwarded_proto == nullptr && boost::beast::iequals(name, "x-forwarded-proto")) {
      forwarded_proto = &value;
    }
  }
  if (host_field == nullptr) return "no host";
  for (const char c : *host_field) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7e) || u == '\t')) {
      return "refused Host header value is not visible ASCII";
    }
  }
  const auto target = kestro::fuzz::target_reference::read(target_text);
  const bool absolute =
      target && target->form == kestro::proxy::protocols::shared::TargetForm::kAbsolute;
  if (absolute && target->authority.encoded_host().empty()) {
    return "refused request target names an empty host";
  }
  std::string host;
  std::optional<std::uint16_t> port;
  if (!read_host(*host_field, host, port)) return "refused Host header value does not form a URI";
  std::string scheme = "http";
  if (absolute) {
    scheme = std::string(target->uri.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (forwarded_proto != nullptr && *forwarded_proto == "https") {
    scheme = "https";
  }
  if (!port && target && target->authority.has_port()) {
    const auto written = target->authority.port();
    port = decimal_port(std::string_view(written.data(), written.size()), false);
  }
  if (!port) port = scheme == "https" ? 443 : 80;
  return scheme + "://" + host + ":" + std::to_string(*port);
}

std::string destination_of(const engine::RequestHeadReader& reader) {
  using Outcome = kestro::proxy::protocols::shared::DestinationDecision::Outcome;
  using Kind = kestro::proxy::protocols::shared::Destination::HostKind;
  const auto& decision = reader.destination();
  switch (decision.outcome) {
    case Outcome::kUndecided:
      return "undecided";
    case Outcome::kNoHost:
      return "no host";
    case Outcome::kRefused:
      return "refused " + std::string(decision.reason);
    case Outcome::kDecided:
      break;
  }
  const auto& value = decision.value;
  std::string host = value.host;
  if (value.kind == Kind::kIpv6) {
    const auto address = ipv6_text(value.host);
    host = "[" + address.value_or("(not an IPv6 address: " + value.host + ")") + "]";
  }
  return value.scheme + "://" + host + ":" + std::to_string(value.port);
}

Judged judge_reference(std::string_view bytes) {
  served::Reading reading;
  served::read(bytes, reading);
  Judged out;
  out.kind = reading.kind;
  out.status = reading.status;
  out.reason = reading.reason;
  if (reading.kind != Kind::kComplete) return out;
  const auto& parser = *reading.parser;
  out.method = reading.received.method_string();
  out.target = reading.received.target();
  out.version = reading.received.version();
  out.received = fields_of(reading.received);
  out.taken = fields_of(*reading.taken);
  out.size = reading.consumed;
  if (parser.chunked()) {
    out.framing = engine::BodyFraming::kChunked;
  } else if (const auto length = parser.content_length()) {
    out.framing = engine::BodyFraming::kContentLength;
    out.length = *length;
  }
  out.keep_alive = parser.keep_alive();
  out.destination = expected_destination(out.taken, out.target);
  return out;
}

// Beast keeps the fields of one name together: a field joins the last one of its name, if any.
// The reader keeps the order received; what a writer makes of it is compared in Beast's order.
void add_in_beast_order(Fields& fields, std::string_view name, std::string_view value) {
  for (std::size_t at = fields.size(); at > 0; --at) {
    if (boost::beast::iequals(fields[at - 1].first, name)) {
      fields.emplace(fields.begin() + static_cast<std::ptrdiff_t>(at), name, value);
      return;
    }
  }
  fields.emplace_back(name, value);
}

bool within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const std::less_equal<const char*> at_or_before;
  return at_or_before(whole.data(), part.data()) &&
         at_or_before(part.data() + part.size(), whole.data() + whole.size());
}

std::optional<std::string_view> part(bool present, boost::core::string_view text) {
  if (!present) return std::nullopt;
  return std::string_view(text.data(), text.size());
}

// The target read once must read as Boost.URL's grammar reads the text, in views of the reader's
// copy of the text.
void check_target_parts(const engine::RequestHeadReader& reader) {
  const auto& head = reader.head();
  const auto expected = kestro::fuzz::target_reference::read(head.target);
  const auto& parts = reader.target();
  if (parts.has_value() != expected.has_value()) {
    finding("the target reads differently", std::string(head.target));
  }
  if (!parts) return;
  const auto& authority = parts->authority;
  const auto& expected_authority = expected->authority;
  const bool has_authority =
      parts->form == kestro::proxy::protocols::shared::TargetForm::kAbsolute ||
      parts->form == kestro::proxy::protocols::shared::TargetForm::kAuthority;
  if (parts->form != expected->form || parts->scheme != expected->uri.scheme() ||
      authority.text != expected_authority.buffer() ||
      authority.userinfo !=
          part(expected_authority.has_userinfo(), expected_authority.encoded_userinfo()) ||
      authority.host != expected_authority.encoded_host() ||
      (has_authority && authority.host_type != expected_authority.host_type()) ||
      authority.port != part(expected_authority.has_port(), expected_authority.port()) ||
      parts->path != expected->path || parts->query != expected->query ||
      kestro::proxy::protocols::shared::uri_path(*parts) != expected->uri.encoded_path()) {
    finding("the target's parts differ", std::string(head.target));
  }
  const auto recorded = kestro::proxy::protocols::shared::RecordedUri::of(parts);
  const auto expected_recorded = kestro::fuzz::target_reference::recorded_uri(expected);
  if (recorded.buffer() != expected_recorded.buffer() ||
      recorded.encoded_path() != expected_recorded.encoded_path()) {
    finding("the recorded URI differs", std::string(head.target));
  }
  // The reading outlives the bytes: it is handed on to the steps once the head is taken.
  const auto views_bytes = [&](std::string_view part) {
    return !part.empty() && within(part, head.target);
  };
  if (views_bytes(parts->path) || (parts->query && views_bytes(*parts->query))) {
    finding("the target's path or query views the bytes, not the reading's copy");
  }
}

Judged judge_new(engine::RequestHeadReader& reader, Progress progress, std::string_view bytes) {
  Judged out;
  if (progress == Progress::kNeedMore) return out;
  if (progress == Progress::kRefused) {
    out.kind = Kind::kRefused;
    out.status = reader.refusal().status;
    out.reason = reader.refusal().reason;
    return out;
  }
  out.kind = Kind::kComplete;
  const auto& head = reader.head();
  out.method = head.method_text;
  out.target = head.target;
  out.version = head.version;
  out.size = head.size;
  out.framing = head.framing;
  out.length = head.content_length;
  out.keep_alive = head.keep_alive;
  if (!within(head.method_text, bytes) || !within(head.target, bytes)) {
    finding("the method or target is no view of the bytes");
  }
  for (const auto& field : head.fields) {
    if (!within(field.name, bytes)) finding("a field name is no view of the bytes");
    if (field.id != http::string_to_field(field.name)) finding("a field's id is not its name's");
    add_in_beast_order(out.received, field.name, field.value);
  }
  // The head that the steps get, made from the reading. It keeps the order received; the
  // reference keeps Beast's, where a field joins the last one of its name, so both are compared
  // in that order: the order among fields of one name is what must hold.
  engine::MessageHead taken;
  taken.assign_request(head);
  for (const auto& field : taken) add_in_beast_order(out.taken, field.name_string(), field.value());
  out.destination = destination_of(reader);
  check_target_parts(reader);
  return out;
}

Judged read_new(std::string_view bytes) {
  engine::RequestHeadReader reader;
  const auto progress = reader.read(bytes);
  return judge_new(reader, progress, bytes);
}

// The same bytes in at most a dozen pieces cut where the bytes say (small ones first, where a
// head's first line is judged), each read seeing all that came so far in a buffer that moves as
// it grows.
Judged read_new_in_pieces(std::string_view bytes) {
  engine::RequestHeadReader reader;
  std::string received;
  Progress progress = Progress::kNeedMore;
  std::uint32_t state = 2166136261u;
  for (const char c : bytes.substr(0, 64)) {
    state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  std::size_t at = 0;
  for (int cut = 0; progress == Progress::kNeedMore && at < bytes.size(); ++cut) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = cut == 11 ? bytes.size() - at
                              : cut < 4 ? 1 + (state >> 8) % 8
                                        : 1 + (state >> 8) % (bytes.size() / 4 + 1);
    std::string moved;
    moved.reserve(received.size() + piece);
    moved.append(received).append(bytes.substr(at, piece));
    received.swap(moved);
    at += std::min(piece, bytes.size() - at);
    progress = reader.read(received);
  }
  return judge_new(reader, progress, received);
}

std::string fields_text(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += "[" + name + ": " + value + "]";
  return out;
}

// Where two complete readings part.
std::string difference(const Judged& a, const Judged& b) {
  if (a.method != b.method || a.target != b.target || a.version != b.version) return "start line";
  if (a.received != b.received)
    return "received " + fields_text(a.received) + " vs " + fields_text(b.received);
  if (a.taken != b.taken) return "taken " + fields_text(a.taken) + " vs " + fields_text(b.taken);
  if (a.size != b.size) return "size " + std::to_string(a.size) + " vs " + std::to_string(b.size);
  if (a.framing != b.framing || a.length != b.length) return "framing";
  if (a.keep_alive != b.keep_alive) return "keep-alive";
  if (a.destination != b.destination)
    return "destination " + a.destination + " vs " + b.destination;
  return "answer";
}

std::string describe(const Judged& j) {
  return "kind " + std::to_string(static_cast<int>(j.kind)) + " status " +
         std::to_string(j.status) + " reason '" + j.reason + "' target '" + j.target + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Judged reference = judge_reference(input);
  const Judged fresh = read_new(input);
  if (const Judged pieces = read_new_in_pieces(input); !(pieces == fresh)) {
    finding("a reading in pieces ends differently",
            "at once: " + describe(fresh) + "; in pieces: " + describe(pieces));
  }

  if (reference == fresh) return 0;
  const bool ended = std::string_view(input).substr(0, engine::kHeaderLimit).find("\r\n\r\n") !=
                     std::string_view::npos;
  // A start line whose version runs on past what looked like the end of the head can hold no
  // version: the new reader waits for the version's eight bytes and refuses them as a version,
  // while the reference, which reads on, may first meet a bare line end among the bytes after.
  if (ended && reference.kind == Kind::kRefused && reference.reason == "bad line ending" &&
      fresh.kind == Kind::kNeedMore &&
      served::line_ended_otherwise_at(input) == std::string_view::npos) {
    return 0;
  }
  if (ended || reference.kind == Kind::kComplete || fresh.kind == Kind::kComplete) {
    finding("the readers judge the head differently", "reference: " + describe(reference) +
                                                          "; new: " + describe(fresh) + "; " +
                                                          difference(reference, fresh));
  }
  // A head without end: one may have refused it before the other. A last CR is the first half
  // of a line end, not a bare CR of its own.
  const std::string completed = input + (input.ends_with('\r') ? "\n\r\n" : "\r\n\r\n");
  const bool completes = completed.size() <= engine::kHeaderLimit;
  if (reference.kind == Kind::kRefused && fresh.kind == Kind::kNeedMore) {
    if (completes && !read_new(completed).same_answer(reference)) {
      finding("the reference's early refusal is not the new reader's once the head ends",
              describe(reference));
    }
    return 0;
  }
  if (reference.kind == Kind::kNeedMore && fresh.kind == Kind::kRefused) {
    if (fresh.reason != "bad method") finding("the new reader refuses early", describe(fresh));
    if (completes && !judge_reference(completed).same_answer(fresh)) {
      finding("the new reader's early refusal is not the reference's once the head ends",
              describe(fresh));
    }
    return 0;
  }
  if (reference.kind == Kind::kRefused && fresh.kind == Kind::kRefused &&
      (fresh.reason == kLimitText ||
       (reference.reason == kLimitText && fresh.reason == "bad method"))) {
    return 0;
  }
  finding("the readers refuse differently",
          "reference: " + describe(reference) + "; new: " + describe(fresh));
}
