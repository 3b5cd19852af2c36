#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

// The two characters outside ASCII whose lower case is an ASCII letter: KELVIN SIGN (U+212A) is
// "k", and LATIN CAPITAL LETTER I WITH DOT ABOVE (U+0130) is "i" under the simple case mapping
// (the full one adds a combining dot). Both count, so a name matches under either reading. Every
// other character lower-cases to one that no listed name contains.
struct AsciiLowerCase {
  std::string_view utf8;
  char lower;
};
constexpr AsciiLowerCase kNonAsciiToAscii[] = {{"\xE2\x84\xAA", 'k'}, {"\xC4\xB0", 'i'}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the Unicode lower case of `name` with `listed` (lower-case ASCII) without building it.
bool lower_equals(std::string_view name, std::string_view listed) {
  std::size_t at = 0;
  for (const char expected : listed) {
    if (at == name.size()) return false;
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      if (ascii_lower(name[at]) != expected) return false;
      ++at;
    } else {
      std::size_t width = 0;
      for (const auto& [utf8, lower] : kNonAsciiToAscii) {
        if (lower == expected && name.substr(at, utf8.size()) == utf8) width = utf8.size();
      }
      if (width == 0) return false;
      at += width;
    }
  }
  return at == name.size();
}

}  // namespace

bool is_listed_header_name(std::string_view name, std::span<const std::string_view> names) {
  for (const std::string_view listed : names) {
    if (lower_equals(name, listed)) return true;
  }
  return false;
}

HeaderEntry redact_request_header(std::string_view name, std::string_view value) {
  if (is_listed_header_name(name, kRequestRedactionList)) {
    return {std::string(name), std::string(kRedactedValue)};
  }
  return {std::string(name), std::string(value)};
}

}  // namespace kestro::proxy::protocols::shared
