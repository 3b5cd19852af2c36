#pragma once

// The classes of bytes that RFC 3986 writes request targets and authorities with, one bit each,
// so that the target, authority and host readers judge a byte alike, with one table look-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::shared::uri_chars {

enum : std::uint8_t {
  kUnreserved = 1,
  kSubDelim = 2,
  kHex = 4,
  // What a scheme may hold after its first letter.
  kSchemeRest = 8,
  // Visible ASCII: what a path and query may hold.
  kVisible = 16,
  // Bytes that origins take in a path or query but RFC 3986 does not let stand there.
  kUnwise = 32,
};

inline constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (is_visible_char(static_cast<char>(c))) classes[c] |= kVisible;
  }
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kUnreserved | kSchemeRest;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kUnreserved | kSchemeRest;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kUnreserved | kSchemeRest | kHex;
  for (int c = 'a'; c <= 'f'; ++c) classes[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) classes[c] |= kHex;
  for (const char c : std::string_view("-._~")) {
    classes[static_cast<unsigned char>(c)] |= kUnreserved;
  }
  for (const char c : std::string_view("+-.")) {
    classes[static_cast<unsigned char>(c)] |= kSchemeRest;
  }
  for (const char c : std::string_view("!$&'()*+,;=")) {
    classes[static_cast<unsigned char>(c)] |= kSubDelim;
  }
  for (const char c : std::string_view("\"<>[\\]^`{|}")) {
    classes[static_cast<unsigned char>(c)] |= kUnwise;
  }
  return classes;
}();

// Whether `c` is in any of `classes`.
constexpr bool is(char c, std::uint8_t classes) {
  return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Whether `text` holds only unreserved bytes, sub-delims, well-formed percent escapes and, with
// `colon`, ':' (RFC 3986's reg-name, and its userinfo with ':').
constexpr bool is_escaped_text(std::string_view text, bool colon) {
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

// Whether `text` is decimal digits only (none counts).
constexpr bool is_decimal_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace kestro::proxy::protocols::shared::uri_chars
