#pragma once

// The reading of a request's target ("/a?b", "http://h:1/p?q", "h:1", "*") that the filters, the
// request service and forwarding share, so that they all see the same host, port and path.

#include <boost/url/authority_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"

namespace kestro::proxy::protocols::http::filters {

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

// `path` and `query` view the target text, valid while that text is. `uri` and `authority` view
// it too, or, when `reread` is set, its copy, valid while this value or a copy of it lives.
struct RequestTarget {
  TargetForm form = TargetForm::kOrigin;
  // The whole target (without a fragment) for the origin, absolute and asterisk forms; empty for
  // the authority form. Its path and query are an equivalent spelling of the client's where the
  // target holds bytes that RFC 3986 does not let stand there (see `reread`): the bytes that
  // go on are `path` and `query`.
  boost::urls::url_view uri;
  // The authority as written, for the absolute and authority forms.
  boost::urls::authority_view authority;
  // The path as written: everything before the query, after the authority of the absolute form;
  // "*" for the asterisk form, empty for the authority form.
  std::string_view path;
  // The query as written, without its '?'; none when the target has no '?'.
  std::optional<std::string_view> query;
  // A copy of the target that Boost.URL 1.81 reads right, made only when it does not read the
  // target itself: for a host name that begins like an IPv4 address ("10.0.0.1.nip.io"), whose
  // text is the target's; and for a path or query with visible bytes that origins serve but
  // RFC 3986 leaves out ("|[]{}^`\<>, a '%' that begins no escape), which the copy escapes.
  std::shared_ptr<const boost::urls::url> reread;
};

// Reads `target` up to a '#', if any: a fragment is dropped. None for a text that is none of the
// four forms (an authority with user information counts as none: a request target never carries
// one in authority form). A path and query may hold any visible ASCII byte; a space, a control
// byte or a byte above 0x7E makes the target none.
std::optional<RequestTarget> parse_request_target(std::string_view target);

// What a server is sent for `target`: its path and query exactly as written, with "/" for an
// empty path ("http://h?q" asks for "/?q").
std::string origin_form(const RequestTarget& target);

// One request's target as last read, kept beside the text it views, so that the filters of a
// request read the target once between two changes of it; and its Host as last split, so that
// the steps that need the Host's host and port split it once. The readings live in storage of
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
  // The bytes of the readings' storage (a reading that Boost.URL needed a copy of holds that
  // too).
  std::size_t storage_bytes() const;
  // The reading of the last call of of(); none before it.
  const std::optional<RequestTarget>& last() const;
  // http_headers::split_host_port(host), split again only when `host` differs from the text
  // split last. The split owns its text: it is valid until the next call, whatever becomes of
  // `host`.
  const core::Result<http_headers::HostPort>& host_of(std::string_view host);
  // Forgets the texts; their storage is kept for the next reading.
  void clear();

 private:
  // Where the readings stay while their ParsedTarget moves: the views point into `text`.
  struct State {
    std::string text;
    bool read = false;
    std::optional<RequestTarget> parsed;
    std::string host_text;
    bool host_read = false;
    core::Result<http_headers::HostPort> host_split;
  };
  State& state();

  std::unique_ptr<State> state_;
};

// The authority's port when it is written as a decimal number of at most 65535; none when it is
// absent, empty or out of range.
std::optional<std::uint16_t> explicit_port(const boost::urls::authority_view& authority);

}  // namespace kestro::proxy::protocols::http::filters
