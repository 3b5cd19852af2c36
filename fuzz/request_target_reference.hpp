#pragma once
// The reference reading of a request target: Boost.URL's RFC 3986 grammar, around the two faults
// of Boost.URL 1.81 (a host name that begins like an IPv4 address, and a path or query with the
// visible bytes that origins serve but RFC 3986 leaves out, read through an escaped copy). The
// engine reads targets with a reader of its own; the fuzz targets hold its reading to this one.

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/url_view_base.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/encoding.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::fuzz::target_reference {

namespace http_headers = kestro::proxy::protocols::http::http_headers;
namespace shared = kestro::proxy::protocols::shared;
using kestro::proxy::protocols::shared::TargetForm;

// `path` and `query` view the target text, valid while that text is. `uri` and `authority` view
// it too, or, when `reread` is set, its copy, valid while this value or a copy of it lives.
struct Reading {
  TargetForm form = TargetForm::kOrigin;
  // The whole target (without a fragment) for the origin, absolute and asterisk forms; empty for
  // the authority form; an escaped copy's where the path or query holds unwise bytes.
  boost::urls::url_view uri;
  // The authority as written, for the absolute and authority forms.
  boost::urls::authority_view authority;
  // The path and query as written.
  std::string_view path;
  std::optional<std::string_view> query;
  std::shared_ptr<const boost::urls::url> reread;
};

// An authority as written, in views of its text.
struct AuthorityText {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::optional<std::string_view> port;
};

// Whether `text` holds only unreserved characters, sub-delims, well-formed percent escapes and
// the characters of `also` (RFC 3986's reg-name, and userinfo with ':').
inline bool all_of_class(std::string_view text, std::string_view also) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (core::hex_digit_value(text[i + 1]) < 0 || core::hex_digit_value(text[i + 2]) < 0) {
        return false;
      }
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

// Boost.URL 1.81 takes a leading dotted quad for the whole host: "http://10.0.0.1.nip.io:80/x"
// reads as host "10.0.0.1", no port and path ".nip.io:80/x", and an authority
// "10.0.0.1.nip.io:443" does not read at all. Such a host is an ordinary reg-name: where
// Boost.URL refuses an authority, it is read here as one with a reg-name host (syntactically an
// IPv4 address is a reg-name too, and an IP literal never meets the fault).
inline std::optional<AuthorityText> read_authority_text(std::string_view text) {
  if (const auto authority = boost::urls::parse_authority(text)) {
    AuthorityText out;
    if (authority->has_userinfo()) out.userinfo = authority->encoded_userinfo();
    out.host = authority->encoded_host();
    if (authority->has_port()) out.port = authority->port();
    return out;
  }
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

// Such an authority is then read as above, the rest by Boost.URL around a host that it reads
// right, and the real host is set in its place as a name (set_encoded_host_name keeps it as
// written).
constexpr std::string_view kStandInHost = "h";

inline std::string stand_in_authority(const AuthorityText& authority) {
  std::string out;
  if (authority.userinfo) {
    out.append(*authority.userinfo);
    out.push_back('@');
  }
  out.append(kStandInHost);
  if (authority.port) {
    out.push_back(':');
    out.append(*authority.port);
  }
  return out;
}

// The stand-in's reading with the real host; none unless its text is exactly `written`.
inline std::shared_ptr<const boost::urls::url> with_host(boost::urls::url_view stand_in,
                                                         std::string_view host,
                                                         std::string_view written) {
  auto uri = std::make_shared<boost::urls::url>(stand_in);
  uri->set_encoded_host_name(host);
  if (uri->buffer() != written) return nullptr;
  return uri;
}

// The `uri` of the authority form. A default-constructed url_view of Boost.URL 1.81 passes its
// copies a pointer to its own parts, which dangles once it is gone; a parsed one does not.
inline boost::urls::url_view no_uri() { return *boost::urls::parse_relative_ref(""); }

// A path after an authority is empty or begins with '/'; any other is Boost.URL's misreading.
inline bool path_fits_authority(const boost::urls::url_view& uri) {
  return uri.encoded_path().empty() || uri.encoded_path().starts_with('/');
}

inline std::optional<Reading> reread_absolute(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t authority_begin = colon + 3;
  const std::size_t authority_end = target.find_first_of("/?", authority_begin);
  const auto authority =
      read_authority_text(target.substr(authority_begin, authority_end - authority_begin));
  if (!authority) return std::nullopt;
  std::string stand_in(target.substr(0, authority_begin));
  stand_in.append(stand_in_authority(*authority));
  if (authority_end != std::string_view::npos) stand_in.append(target.substr(authority_end));
  const auto parsed = boost::urls::parse_absolute_uri(stand_in);
  if (!parsed || !parsed->has_authority() || !path_fits_authority(*parsed)) return std::nullopt;
  auto uri = with_host(*parsed, authority->host, target);
  if (!uri) return std::nullopt;
  return Reading{TargetForm::kAbsolute, *uri, uri->authority(), {}, {}, uri};
}

inline std::optional<Reading> reread_authority(std::string_view target) {
  const auto authority = read_authority_text(target);
  if (!authority || authority->userinfo || !authority->port) return std::nullopt;
  const std::string stand_in = "//" + stand_in_authority(*authority);
  const auto parsed = boost::urls::parse_uri_reference(stand_in);
  if (!parsed) return std::nullopt;
  auto uri = with_host(*parsed, authority->host, "//" + std::string(target));
  if (!uri) return std::nullopt;
  return Reading{TargetForm::kAuthority, no_uri(), uri->authority(), {}, {}, uri};
}

// Boost.URL's reading of a target text without a fragment.
inline std::optional<Reading> read_target(std::string_view target) {
  if (target == "*") {
    auto uri = boost::urls::parse_relative_ref(target);
    if (!uri) return std::nullopt;
    return Reading{TargetForm::kAsterisk, *uri, {}, {}, {}, nullptr};
  }
  if (target.starts_with('/')) {
    auto uri = boost::urls::parse_origin_form(target);
    if (!uri) return std::nullopt;
    return Reading{TargetForm::kOrigin, *uri, {}, {}, {}, nullptr};
  }
  // "h:1" reads as an absolute URI too (scheme "h", path "1"); only one with an authority is the
  // absolute form.
  if (auto uri = boost::urls::parse_absolute_uri(target)) {
    if (uri->has_authority() && path_fits_authority(*uri)) {
      return Reading{TargetForm::kAbsolute, *uri, uri->authority(), {}, {}, nullptr};
    }
  }
  if (auto reread = reread_absolute(target)) return reread;
  if (auto authority = boost::urls::parse_authority(target)) {
    if (authority->has_userinfo() || !authority->has_port()) return std::nullopt;
    return Reading{TargetForm::kAuthority, no_uri(), *authority, {}, {}, nullptr};
  }
  return reread_authority(target);
}

// Where the path of `target` begins: at its start for the origin form, after the authority for a
// text that begins like an absolute URI ("scheme://"), at its end when that has no path; npos for
// any other text. An authority ends at the first '/' or '?', as Boost.URL ends it.
inline std::size_t path_begin(std::string_view target) {
  if (target.starts_with('/') || target == "*") return 0;
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.substr(colon + 1, 2) != "//") {
    return std::string_view::npos;
  }
  return std::min(target.find_first_of("/?", colon + 3), target.size());
}

// Whether the byte at `at` is one that origins take in a path or query but RFC 3986 does not let
// stand there: its "unwise" visible bytes, and a '%' that begins no escape.
inline bool is_unwise(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '"':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    case '%':
      return at + 2 >= text.size() || core::hex_digit_value(text[at + 1]) < 0 ||
             core::hex_digit_value(text[at + 2]) < 0;
    default:
      return false;
  }
}

// `target` with every unwise byte from `begin` on percent-encoded; none when it has none. Every
// other byte stays, so a byte that no URI holds (a space, a control byte) still fails the reading.
inline std::optional<std::string> escape_unwise(std::string_view target, std::size_t begin) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t at = begin;
  while (at < target.size() && !is_unwise(target, at)) ++at;
  if (at == target.size()) return std::nullopt;
  std::string out(target.substr(0, at));
  out.reserve(target.size() + 8);
  for (; at < target.size(); ++at) {
    const auto c = static_cast<unsigned char>(target[at]);
    if (is_unwise(target, at)) {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    } else {
      out.push_back(target[at]);
    }
  }
  return out;
}

// A reading of a text that is about to go, moved onto a copy of its own.
inline Reading kept(const Reading& read) {
  if (read.reread) return read;
  auto uri = std::make_shared<const boost::urls::url>(read.uri);
  const boost::urls::authority_view authority =
      read.form == TargetForm::kOrigin || read.form == TargetForm::kAsterisk
          ? boost::urls::authority_view()
          : uri->authority();
  return Reading{read.form, *uri, authority, {}, {}, uri};
}

inline std::optional<Reading> read(std::string_view target) {
  // A fragment is the client's alone and never part of what is forwarded.
  target = target.substr(0, target.find('#'));
  // Origins serve "?filter[a]=b", "?fields=a|b" and "/{id}"; Boost.URL reads them through a copy
  // in which such bytes are escaped, and the bytes themselves go on as written.
  const std::size_t begin = path_begin(target);
  std::optional<Reading> read;
  if (auto escaped =
          begin == std::string_view::npos ? std::nullopt : escape_unwise(target, begin)) {
    read = read_target(*escaped);
    if (read) read = kept(*read);
  } else {
    read = read_target(target);
  }
  // Every other form has its path where path_begin finds one; should a reading ever disagree,
  // no outside text may make substr throw.
  if (!read || read->form == TargetForm::kAuthority || begin == std::string_view::npos) {
    return read;
  }
  const std::string_view rest = target.substr(begin);
  const std::size_t question = rest.find('?');
  read->path = rest.substr(0, question);
  if (question != std::string_view::npos) read->query = rest.substr(question + 1);
  return read;
}

// The URI's scheme, authority and path, without query or fragment; an empty path becomes "/".
inline boost::urls::url uri_without_query(const boost::urls::url_view_base& uri) {
  boost::urls::url out = uri;
  out.remove_query();
  out.remove_fragment();
  // set_path_absolute, not set_path("/"): Boost.URL 1.81 writes the latter as "/./".
  if (out.encoded_path().empty()) out.set_path_absolute(true);
  return out;
}

// The URI the context records for `reading`, as Boost.URL writes it: without query, fragment and
// user information, "/" for an empty path or the authority form.
inline boost::urls::url recorded_uri(const std::optional<Reading>& reading) {
  if (!reading || reading->form == TargetForm::kAuthority) return boost::urls::url("/");
  auto uri = uri_without_query(reading->uri);
  uri.remove_userinfo();
  return uri;
}

}  // namespace kestro::fuzz::target_reference
