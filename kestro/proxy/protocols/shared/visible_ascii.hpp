#pragma once

// Visible ASCII, the one definition of it that the engine judges bytes by: a header value that
// may be taken as text (in the message, in the copies of its headers that the engine keeps for
// logs and access events, in what a step signs or collects), and a request target's bytes.

#include <string_view>

namespace kestro::proxy::protocols::shared {

// Whether `c` is a visible character (0x21 to 0x7E): what a request target may hold.
constexpr bool is_visible_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7E;
}

// Whether `c` is visible ASCII (0x20 to 0x7E) or a horizontal tab: what a header value may hold
// to be taken as text.
constexpr bool is_visible_ascii_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
}

// Whether every byte of `value` is visible ASCII or a tab.
constexpr bool is_visible_ascii_text(std::string_view value) {
  for (const char c : value) {
    if (!is_visible_ascii_or_tab(c)) return false;
  }
  return true;
}

}  // namespace kestro::proxy::protocols::shared
