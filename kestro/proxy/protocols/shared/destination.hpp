#pragma once

// Where a request goes: its scheme, host and port, decided once when its head is read, and read
// by every step that needs them (the directive request, the loop check, the connection, the TLS
// name check, the access event), so that no two of them can disagree about the destination.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::proxy::protocols::shared {

struct Destination {
  enum class HostKind : std::uint8_t { kName, kIpv4, kIpv6 };

  // In lower case: "http", "https", or the other scheme an absolute-form target named (which
  // forwarding refuses).
  std::string scheme;
  // A host name in lower case (letters, digits, '-' and '.', no escapes), a dotted quad, or an
  // IPv6 address in its standard text form without brackets.
  std::string host;
  HostKind kind = HostKind::kName;
  std::uint16_t port = 0;

  bool tls() const { return scheme == "https"; }
  bool is_ip() const { return kind != HostKind::kName; }

  friend bool operator==(const Destination&, const Destination&) = default;
};

// A request's destination as its head decided it.
struct DestinationDecision {
  enum class Outcome : std::uint8_t {
    // Nothing decided it: a request that no head reader read (one made in place).
    kUndecided,
    kDecided,
    // The request has no Host, so it names no destination; the Host check answers it.
    kNoHost,
    // The request names no destination a connection could go to; `reason` says why.
    kRefused,
  };

  Outcome outcome = Outcome::kUndecided;
  // For kDecided.
  Destination value;
  // The request named no scheme (origin or authority form without "X-Forwarded-Proto: https"):
  // http was taken.
  bool scheme_defaulted = false;
  // The scheme is neither http nor https and no port was named: 80 was taken.
  bool port_defaulted_for_other_scheme = false;
  // The port the Host named, if it named one.
  std::optional<std::uint16_t> host_port;
  // For kRefused: a fixed text, never bytes of the request.
  std::string_view reason;
  // For kRefused: what was wrong with the host, as split_host_port words it ("Invalid hostname:
  // …"), or `reason` where no split was made.
  std::string detail;

  const Destination* decided() const { return outcome == Outcome::kDecided ? &value : nullptr; }
  Destination* decided() { return outcome == Outcome::kDecided ? &value : nullptr; }

  // Undecided again; the texts keep their storage for the next request.
  void reset() {
    outcome = Outcome::kUndecided;
    value.scheme.clear();
    value.host.clear();
    value.kind = Destination::HostKind::kName;
    value.port = 0;
    scheme_defaulted = false;
    port_defaulted_for_other_scheme = false;
    host_port.reset();
    reason = {};
    detail.clear();
  }
};

// Why a destination is refused; the texts of DestinationDecision::reason.
inline constexpr std::string_view kHostNotVisibleAscii = "Host header value is not visible ASCII";
inline constexpr std::string_view kHostFormsNoUri = "Host header value does not form a URI";
inline constexpr std::string_view kTargetNamesNoHost = "request target names an empty host";

}  // namespace kestro::proxy::protocols::shared
