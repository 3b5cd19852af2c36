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

// Views into the target text, valid while that text is; or, when `reread` is set, views into it,
// valid while this value or a copy of it lives.
struct RequestTarget {
  TargetForm form = TargetForm::kOrigin;
  // The whole target (without a fragment) for the origin, absolute and asterisk forms; empty for
  // the authority form.
  boost::urls::url_view uri;
  // The authority as written, for the absolute and authority forms.
  boost::urls::authority_view authority;
  // A copy of the target, made only for a host name that begins like an IPv4 address
  // ("10.0.0.1.nip.io"), which Boost.URL 1.81 misreads; its text is the target's.
  std::shared_ptr<const boost::urls::url> reread;
};

// Reads `target` up to a '#', if any: a fragment is dropped. None for a text that is none of the
// four forms (an authority with user information counts as none: a request target never carries
// one in authority form).
std::optional<RequestTarget> parse_request_target(std::string_view target);

// One request's target as last read, kept beside the text it views, so that the filters of a
// request read the target once between two changes of it. A copy or a move starts empty: the
// views point into this object's own text.
class ParsedTarget {
 public:
  ParsedTarget() = default;
  ParsedTarget(const ParsedTarget&) {}
  ParsedTarget& operator=(const ParsedTarget&) {
    clear();
    return *this;
  }

  // parse_request_target(target), read again only when `target` differs from the text read last.
  // The reading is valid until the next call.
  const std::optional<RequestTarget>& of(std::string_view target);
  // Forgets the text; its buffer is kept for the next reading.
  void clear() {
    read_ = false;
    parsed_.reset();
  }

 private:
  std::string text_;
  bool read_ = false;
  std::optional<RequestTarget> parsed_;
};

// The authority's port when it is written as a decimal number of at most 65535; none when it is
// absent, empty or out of range.
std::optional<std::uint16_t> explicit_port(const boost::urls::authority_view& authority);

}  // namespace kestro::proxy::protocols::http::filters
