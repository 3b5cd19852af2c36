#include "kestro/aws/canonical.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "kestro/core/encoding.hpp"

namespace kestro::aws {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Host characters of a registered name or an IPv4 address (RFC 3986 reg-name without
// percent-encoding); an IPv6 literal is handled apart.
bool is_host_char(unsigned char c) {
  return is_unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
         c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

}  // namespace

core::Result<RequestTarget> split_request_target(std::string_view target) {
  if (target.empty()) {
    return core::fail("the request target is empty");
  }
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    return core::fail("the request target holds a control character");
  }
  if (auto hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }

  RequestTarget parts;
  std::string_view rest = target;
  if (rest.front() != '/') {
    const auto separator = rest.find("://");
    if (separator == std::string_view::npos || !is_scheme(rest.substr(0, separator))) {
      return core::fail(fmt::format("the request target is neither a path nor an absolute URI"));
    }
    parts.scheme = rest.substr(0, separator);
    rest.remove_prefix(separator + 3);
    const auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return core::fail("the URI's IPv6 host is not closed");
      }
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return core::fail("the URI's authority is malformed");
        }
        parts.port = after.substr(1);
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      parts.port = authority.substr(colon + 1);
    }
    if (host.empty()) {
      return core::fail("the URI has no host");
    }
    if (host.front() != '[' && !std::all_of(host.begin(), host.end(), [](char c) {
          return is_host_char(static_cast<unsigned char>(c));
        })) {
      return core::fail("the URI's host holds a character that cannot stand in a host name");
    }
    if (parts.port) {
      std::uint32_t value = 0;
      const auto* begin = parts.port->data();
      const auto* end = begin + parts.port->size();
      auto [ptr, ec] = std::from_chars(begin, end, value);
      if (parts.port->empty()) {
        parts.port.reset();  // "host:" means the default port
      } else if (ec != std::errc() || ptr != end || value > 65535) {
        return core::fail("the URI's port is not a number from 0 to 65535");
      }
    }
    parts.host = host;
  }
  const auto question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
  }
  return parts;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 &&
        core::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 +
                                      core::hex_digit_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string normalize_uri_path(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::string with_slash = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  if (with_slash.find('.') == std::string::npos && with_slash.find("//") == std::string::npos) {
    return with_slash;
  }
  std::vector<std::string_view> segments;
  std::string_view rest = with_slash;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  const std::string_view original = with_slash;
  const bool trailing_slash =
      original.ends_with("/") || original.ends_with("/.") || original.ends_with("/..");
  if (out.empty() || (trailing_slash && out.back() != '/')) {
    out.push_back('/');
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> canonical_query_params(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    params.emplace_back(uri_encode(percent_decode(name, true), false),
                        uri_encode(percent_decode(value, true), false));
  }
  return params;
}

std::string canonical_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (is_white(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
      }
      pending_space = false;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestro::aws
