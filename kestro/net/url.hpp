#pragma once

// URL and host parsing by the WHATWG URL Standard, the form browsers and most HTTP stacks agree
// on: scheme and host lower-cased, default ports dropped, an empty path of an http(s) URL written
// as "/", backslashes read as slashes in special URLs, dot segments removed, IPv4 hosts in every
// numeric form the standard allows (0x7f.1, 2130706433, ...), bracketed IPv6 hosts, and
// international domain names converted to their ASCII form.
//
// Typical use:
//   auto url = net::Url::parse("HTTP://Example.COM:80");      // href() == "http://example.com/"
//   if (!url) log(url.error().message());                      // "relative URL without a base",
//   ... auto host = net::parse_host("100.200.100.100");            // Host::Kind::Ipv4
//
// Failure messages (the text of the returned core::Error):
//   "relative URL without a base", "relative URL with a cannot-be-a-base base", "empty host",
//   "invalid international domain name", "invalid IPv4 address", "invalid IPv6 address",
//   "invalid port number", "invalid domain character".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::net {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  static Ipv4Address from_uint(std::uint32_t value);
  std::uint32_t to_uint() const;
  // Dotted-quad form: "127.0.0.1".
  std::string to_string() const;

  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  // Eight 16-bit pieces, most significant first.
  std::array<std::uint16_t, 8> pieces{};

  std::array<std::uint8_t, 16> octets() const;
  // The standard text form without brackets: lower-case hex, longest zero run as "::" ("::1").
  std::string to_string() const;

  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// A parsed host. Special URLs (http, https, ws, wss, ftp, file) have domain, IPv4 or IPv6 hosts
// (file URLs may have an empty one); other schemes have opaque hosts, kept percent-encoded.
class Host {
 public:
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };

  static Host domain(std::string ascii_domain) { return Host(Domain{std::move(ascii_domain)}); }
  static Host ipv4(Ipv4Address address) { return Host(address); }
  static Host ipv6(Ipv6Address address) { return Host(address); }
  static Host opaque(std::string text) { return Host(Opaque{std::move(text)}); }
  static Host empty() { return Host(Empty{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_domain() const { return kind() == Kind::Domain; }
  bool is_ip() const { return kind() == Kind::Ipv4 || kind() == Kind::Ipv6; }

  // The ASCII domain (Domain) or the encoded text (Opaque); empty for the other kinds.
  std::string_view text() const;
  // Only meaningful for the matching kind.
  Ipv4Address ipv4() const;
  Ipv6Address ipv6() const;

  // The host as a URL writes it: IPv6 addresses in brackets.
  std::string serialize() const;
  // The host as a socket resolver wants it: IPv6 addresses without brackets.
  std::string unbracketed() const;

  friend bool operator==(const Host&, const Host&) = default;

 private:
  struct Domain {
    std::string text;
    friend bool operator==(const Domain&, const Domain&) = default;
  };
  struct Opaque {
    std::string text;
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  using Value = std::variant<Domain, Ipv4Address, Ipv6Address, Opaque, Empty>;
  explicit Host(Value value) : value_(std::move(value)) {}

  Value value_;
};

// The URL Standard's host parser. `special` selects the rules of special schemes (domain, IPv4 or
// IPv6); otherwise the result is an opaque host (or a bracketed IPv6 address). Never returns an
// empty host: an empty input fails with "empty host".
core::Result<Host> parse_host(std::string_view input, bool special = true);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

class Url {
 public:
  // Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
  // Input that is not valid UTF-8 is read with U+FFFD in place of the bad bytes.
  static core::Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialised (normalised) URL.
  const std::string& href() const { return href_; }
  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The serialised host ("" when the URL has none).
  std::string host_str() const { return host_ ? host_->serialize() : std::string(); }
  // The explicit port; never the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path ("/a/b", or the opaque path of a URL such as "mailto:x").
  std::string path() const;
  // Without the leading "?" / "#"; none when the URL has no query / fragment.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The origin-form request target of HTTP: path and "?" + query when present.
  std::string request_target() const;

  bool is_special() const { return is_special_scheme(scheme_); }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Scheme, host and effective port all equal.
  bool same_origin(const Url& other) const;

  // Replaces the query; text is percent-encoded where the query must not hold it raw. None
  // removes the query, "" leaves an empty one ("?").
  void set_query(std::optional<std::string_view> query);
  // Appends name=value in application/x-www-form-urlencoded form, after "&" unless the query is
  // empty; a URL without a query gains one.
  void append_query_pair(std::string_view name, std::string_view value);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void rebuild();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace kestro::net
