#pragma once

// The reading of a request's target ("/a?b", "http://h:1/p?q", "h:1", "*") that the filters, the
// request service and forwarding share, so that they all see the same host, port and path.

#include <boost/url/url_view_base.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/destination.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"

namespace kestro::proxy::protocols::shared {

enum class TargetForm {
  // "/path?query"
  kOrigin,
  // "scheme://authority/path?query"
  kAbsolute,
  // "host:port", nothing else: CONNECT's form
  kAuthority,
  // "*"
  kAsterisk,
};

// Every view is into the text that was read, valid while that text is.
struct RequestTarget {
  TargetForm form = TargetForm::kOrigin;
  // The scheme as written, for the absolute form.
  std::string_view scheme;
  // The authority, for the absolute and authority forms.
  TargetAuthority authority;
  // The path as written: everything before the query, after the authority of the absolute form;
  // "*" for the asterisk form, empty for the authority form.
  std::string_view path;
  // The query as written, without its '?'; none when the target has no '?'.
  std::optional<std::string_view> query;
};

// Reads `target` up to a '#', if any: a fragment is dropped. None for a text that is none of the
// four forms as RFC 3986 writes them (an authority with user information counts as none: a
// request target never carries one in authority form). A path and query may hold any visible
// ASCII byte, also those RFC 3986 leaves out ("|[]{}^`\<>, a '%' that begins no escape), which
// origins serve; a space, a control byte or a byte above 0x7E makes the target none.
std::optional<RequestTarget> parse_request_target(std::string_view target);

// What a server is sent for `target`: its path and query exactly as written, with "/" for an
// empty path ("http://h?q" asks for "/?q").
std::string origin_form(const RequestTarget& target);

// The path of `target` as a URI writes it: the bytes RFC 3986 leaves out of a path
// percent-encoded, every other byte (an escape too) as written.
std::string uri_path(const RequestTarget& target);

// The request's URI as it is recorded and logged: scheme and host (with the port as written) of
// the absolute form, then the path as a URI writes it ("/" for none); never the query, the
// fragment or user information, which may carry credentials. "/" for the authority form.
class RecordedUri {
 public:
  RecordedUri() : text_("/") {}
  // A URI made elsewhere, as it is written.
  RecordedUri& operator=(const boost::urls::url_view_base& uri);

  // The reading of the request's target; "/" for none.
  void assign(const std::optional<RequestTarget>& target);
  static RecordedUri of(const std::optional<RequestTarget>& target) {
    RecordedUri uri;
    uri.assign(target);
    return uri;
  }

  std::string_view buffer() const { return text_; }
  std::string_view encoded_path() const {
    return std::string_view(text_).substr(path_at_, path_size_);
  }

 private:
  // Kept between requests, so that its storage serves the next.
  std::string text_;
  std::size_t path_at_ = 0;
  std::size_t path_size_ = 1;
};

// One request's target as last read, kept beside the text it views, so that the filters of a
// request read the target once between two changes of it; its Host as last split, so that
// the steps that need the Host's host and port split it once; and the request's destination,
// decided once from both. The readings live in storage of
// their own, made on first use: a move hands them over in place (every view stays valid) and
// leaves the reading moved from with the other's storage, emptied, so that handing a reading to
// a request and back costs neither a copy nor an allocation. A copy starts empty.
class ParsedTarget {
 public:
  ParsedTarget() = default;
  ParsedTarget(const ParsedTarget&) {}
  ParsedTarget& operator=(const ParsedTarget&) {
    clear();
    return *this;
  }
  ParsedTarget(ParsedTarget&& other) noexcept : state_(std::move(other.state_)) {}
  ParsedTarget& operator=(ParsedTarget&& other) noexcept {
    if (this != &other) {
      state_.swap(other.state_);
      other.clear();
    }
    return *this;
  }

  // parse_request_target(target), read again only when `target` differs from the text read last.
  // The reading is valid until the next call.
  const std::optional<RequestTarget>& of(std::string_view target);
  // The reading of the last call of of(); none before it.
  const std::optional<RequestTarget>& last() const;
  // split_host_port(host), split again only when `host` differs from the text
  // split last. The split owns its text: it is valid until the next call, whatever becomes of
  // `host`.
  const core::Result<HostPort>& host_of(std::string_view host);

  // Decides the request's destination from the reading of the last call of of() and `host`, the
  // Host the request names (an absolute-form target's authority where it takes the Host field's
  // place; none without one), and `forwarded_proto`, its first X-Forwarded-Proto value:
  //   - scheme: an absolute-form target's (in lower case); else "https" when `forwarded_proto` is
  //     exactly "https"; else "http";
  //   - host: the Host's, as split_host_port reads it (so a name of letters, digits, '-' and '.'
  //     in lower case, or an IP address): a Host it refuses (an escape, a NUL, an underscore, a
  //     second colon), one outside visible ASCII, and an absolute-form target with an empty host
  //     are refused;
  //   - port: the Host's; else the target's own decimal port; else the scheme's default (80 for
  //     a scheme other than http and https).
  const DestinationDecision& decide_destination(std::optional<std::string_view> host,
                                                std::optional<std::string_view> forwarded_proto);
  // The decision of the last call of decide_destination(), as the steps that follow it may have
  // changed it (a directive that names where its service listens); undecided before.
  DestinationDecision& destination();
  const DestinationDecision& destination() const;

  // Forgets the texts and the decision; their storage is kept for the next reading.
  void clear();

 private:
  // Where the readings stay while their ParsedTarget moves: the views point into `text`.
  struct State {
    std::string text;
    bool read = false;
    std::optional<RequestTarget> parsed;
    std::string host_text;
    bool host_read = false;
    core::Result<HostPort> host_split;
    DestinationDecision destination;
  };
  State& state();

  std::unique_ptr<State> state_;
};

// The authority's port when it is written as a decimal number of at most 65535; none when it is
// absent, empty or out of range.
std::optional<std::uint16_t> explicit_port(const TargetAuthority& authority);

// Makes `decision` the destination of a request read from a decrypted tunnel to `host` (a name or
// an IP address, IPv6 without brackets) and `port`: https to that host and port, whatever the
// request itself named, since the client believes it speaks TLS to where it opened the tunnel.
void decide_tunnel_destination(DestinationDecision& decision, std::string_view host,
                               std::uint16_t port);

// The destination that an absolute-form `target` names by itself, its host read as a Host is
// read (no escapes; a host name or an IP address), the port its own or, unless `port_required`,
// the scheme's default; false when it names none. Only for a step that runs on a request whose
// head no reader decided (a request made in place): every served request has its decision.
bool destination_of_absolute_target(const RequestTarget& target, bool port_required,
                                    Destination& out);

}  // namespace kestro::proxy::protocols::shared
